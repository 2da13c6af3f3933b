/*
 * Keeps an in-memory registry tree with case-insensitive names, loaded from .reg text or set
 * directly, and read through Registry sessions. Each Node owns its values and children in
 * insertion order; FindNode, MakeNode and RemoveNode walk a path after SplitPath breaks it into
 * names. RegTextParser joins continued hex lines, checks the header, then applies key lines and
 * value lines in order, keeping a current key. LoadRegText runs the parser on a deep copy before
 * the live tree. Each reader from Create refers to its owner, points at one current node and adds
 * to the owner's open count.
 */
#include "platform/MemoryRegistry.h"
#include "platform/Utf8.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

namespace platform {

namespace {

// Registry names compare by upper-casing each code unit, as the registry does. ASCII,
// Latin-1, Latin Extended-A, Greek and Cyrillic cover every name a serial driver writes.
char16_t FoldChar(char16_t c) {
    // For example 'q' (0x71) folds to 'Q' (0x51); all other ASCII passes unchanged.
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
    if (c < 0x80) return c;
    // This block shifts down by 0x20, leaving 0xF7 as it is.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 0x20);
    if (c == 0xFF) return 0x178;
    // Here the two forms of a letter are neighbours, and only the member of each pair with the
    // given parity moves down by one: 0x101 folds to 0x100, and in the next range 0x13A folds to
    // 0x139.
    if (c >= 0x100 && c <= 0x137 && (c & 1)) return static_cast<char16_t>(c - 1);
    if (c >= 0x139 && c <= 0x148 && !(c & 1)) return static_cast<char16_t>(c - 1);
    if (c >= 0x14A && c <= 0x177 && (c & 1)) return static_cast<char16_t>(c - 1);
    if ((c == 0x17A || c == 0x17C || c == 0x17E)) return static_cast<char16_t>(c - 1);
    // 0x3B1 folds to 0x391; 0x3C2 is left unchanged.
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
    // This range moves down by 0x50, unlike the one above: 0x451 folds to 0x401.
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
    return c;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
    // Folding never changes length, so names of different lengths can never match, and equal
    // lengths are compared unit by unit.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldChar(a[i]) != FoldChar(b[i])) return false;
    }
    return true;
}

}  // namespace

// Children are held by unique_ptr, so a Node pointer stays valid while the vector grows. Values
// and children keep insertion order, which the name listings report.
struct MemoryRegistry::Node {
    std::u16string name;
    bool unopenable = false;
    std::vector<std::pair<std::u16string, Value>> values;
    std::vector<std::unique_ptr<Node>> children;

    Node* Child(std::u16string_view n) const {
        for (const auto& c : children) {
            if (SameName(c->name, n)) return c.get();
        }
        return nullptr;
    }
    // An existing child of any case is reused and keeps its first spelling: adding "FOO" after
    // "foo" returns the "foo" node.
    Node* ChildOrAdd(std::u16string_view n) {
        if (Node* c = Child(n)) return c;
        children.push_back(std::make_unique<Node>());
        children.back()->name = std::u16string(n);
        return children.back().get();
    }
    // Removes every case variant, and with it each removed child's whole owned subtree.
    void RemoveChild(std::u16string_view n) {
        std::erase_if(children, [&](const std::unique_ptr<Node>& c) { return SameName(c->name, n); });
    }
    const Value* FindValue(std::u16string_view n) const {
        for (const auto& v : values) {
            if (SameName(v.first, n)) return &v.second;
        }
        return nullptr;
    }
    // Replacing a value keeps the stored name's spelling and position; only a new name is
    // appended.
    void PutValue(std::u16string_view n, Value v) {
        for (auto& e : values) {
            if (SameName(e.first, n)) {
                e.second = std::move(v);
                return;
            }
        }
        values.emplace_back(std::u16string(n), std::move(v));
    }
    void RemoveValue(std::u16string_view n) {
        std::erase_if(values, [&](const auto& e) { return SameName(e.first, n); });
    }
};

namespace {

using Node = MemoryRegistry::Node;

// Splits a path below the root into its key names. One leading and one trailing backslash
// are allowed; an empty name inside the path makes it invalid, as the registry refuses it.
bool SplitPath(std::u16string_view path, std::vector<std::u16string_view>& parts) {
    // For example "\A\B\" gives {A, B}. "A\\B" fails on its empty middle name. "" and "\" succeed
    // with no parts, which stands for the root.
    parts.clear();
    if (!path.empty() && path.front() == u'\\') path.remove_prefix(1);
    if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
    if (path.empty()) return true;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find(u'\\', start);
        const std::u16string_view part = path.substr(start, end == std::u16string_view::npos ? end : end - start);
        if (part.empty()) return false;
        parts.push_back(part);
        if (end == std::u16string_view::npos) return true;
        start = end + 1;
    }
}

// No parts yields the root itself; an invalid path or any missing key yields null.
Node* FindNode(Node* root, std::u16string_view path) {
    std::vector<std::u16string_view> parts;
    if (!SplitPath(path, parts)) return nullptr;
    Node* n = root;
    for (auto p : parts) {
        n = n->Child(p);
        if (!n) return nullptr;
    }
    return n;
}

// Creates every missing key along the path. It returns null only for an invalid path, and the root
// for an empty one.
Node* MakeNode(Node* root, std::u16string_view path) {
    std::vector<std::u16string_view> parts;
    if (!SplitPath(path, parts)) return nullptr;
    Node* n = root;
    for (auto p : parts) n = n->ChildOrAdd(p);
    return n;
}

// Refuses the root and invalid paths. A missing parent or child counts as success, so removing an
// absent key is no error.
bool RemoveNode(Node* root, std::u16string_view path) {
    std::vector<std::u16string_view> parts;
    if (!SplitPath(path, parts) || parts.empty()) return false;
    Node* n = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        n = n->Child(parts[i]);
        if (!n) return true;  // nothing to remove
    }
    n->RemoveChild(parts.back());
    return true;
}

// ---- .reg text parsing ----

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Folds only ASCII letters, which is all the .reg keywords and root names need.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = s[i];
        char b = prefix[i];
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
        if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
        if (a != b) return false;
    }
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A quoted text starting at s[pos] == '"'; pos ends past the closing quote.
bool ParseQuoted(std::string_view s, std::size_t& pos, std::string& out) {
    out.clear();
    if (pos >= s.size() || s[pos] != '"') return false;
    ++pos;
    while (pos < s.size()) {
        const char c = s[pos++];
        if (c == '"') return true;
        if (c == '\\') {
            if (pos >= s.size()) return false;
            const char e = s[pos++];
            if (e != '\\' && e != '"') return false;
            out.push_back(e);
        } else {
            out.push_back(c);
        }
    }
    return false;
}

// Each byte needs exactly two hex digits, with commas between bytes and optional blanks around
// them: "01, ff,0A" gives {0x01, 0xFF, 0x0A}, "1,2" fails, and empty text gives no bytes.
bool ParseHexBytes(std::string_view s, std::vector<std::uint8_t>& out) {
    out.clear();
    s = TrimBlanks(s);
    if (s.empty()) return true;
    std::size_t pos = 0;
    while (true) {
        while (pos < s.size() && IsBlank(s[pos])) ++pos;
        if (pos + 2 > s.size()) return false;
        const int hi = HexDigit(s[pos]);
        const int lo = HexDigit(s[pos + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        pos += 2;
        while (pos < s.size() && IsBlank(s[pos])) ++pos;
        if (pos == s.size()) return true;
        if (s[pos] != ',') return false;
        ++pos;
        while (pos < s.size() && IsBlank(s[pos])) ++pos;
        if (pos == s.size()) return true;  // a trailing comma is tolerated
    }
}

class RegTextParser {
public:
    // error may be null; LoadRegText's second pass passes nullptr.
    RegTextParser(Node* root, std::string* error) : root_(root), error_(error) {}

    bool Parse(std::string_view text) {
        if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        // Split into lines, joining hex continuations ('\' at the end of a line).
        std::vector<std::pair<std::string, int>> lines;
        std::string pending;
        int pendingLine = 0;
        bool continuing = false;
        int lineNo = 0;
        std::size_t start = 0;
        // A text ending in '\n' still produces a final empty line, and the loop then stops at the
        // end check.
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            ++lineNo;
            std::string_view raw = text.substr(start, end - start);
            if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
            // Leading blanks of a continuation line are dropped; a first line keeps them until
            // TrimBlanks in the second loop.
            std::string_view line = continuing ? TrimBlanks(raw) : raw;
            if (!continuing) pendingLine = lineNo;
            std::string_view trimmedEnd = TrimBlanks(line);
            // Only a line that could be a value (not blank, not a key, not a comment), or one
            // already continuing, may carry on onto the next line.
            const bool opensValue = continuing || (!trimmedEnd.empty() && trimmedEnd.front() != '[' &&
                                                   trimmedEnd.front() != ';');
            if (opensValue && !trimmedEnd.empty() && trimmedEnd.back() == '\\' && IsHexContinuation(pending, line)) {
                trimmedEnd.remove_suffix(1);
                pending.append(trimmedEnd);
                continuing = true;
            } else {
                pending.append(continuing ? trimmedEnd : line);
                lines.emplace_back(std::move(pending), pendingLine);
                pending.clear();
                continuing = false;
            }
            if (end == text.size()) break;
            start = end + 1;
        }
        // Text that ends in the middle of a continuation still yields what was gathered.
        if (continuing) lines.emplace_back(std::move(pending), pendingLine);

        bool headerSeen = false;
        for (const auto& [line, no] : lines) {
            lineNo_ = no;
            const std::string_view l = TrimBlanks(line);
            if (l.empty() || l.front() == ';') continue;
            // The first line that is not blank or a comment must be a header; REGEDIT4 makes
            // hex(1) and hex(2) data one byte per character.
            if (!headerSeen) {
                if (l == "Windows Registry Editor Version 5.00") {
                    unicode_ = true;
                } else if (l == "REGEDIT4") {
                    unicode_ = false;
                } else {
                    return Fail("missing header \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"");
                }
                headerSeen = true;
                continue;
            }
            if (l.front() == '[') {
                if (!KeyLine(l)) return false;
            } else if (!ValueLine(l)) {
                return false;
            }
        }
        // Text holding only blanks and comments is refused.
        if (!headerSeen) return Fail("empty registry text");
        return true;
    }

private:
    // A line ending in '\' continues only inside hex data; a quoted text may end in a backslash.
    static bool IsHexContinuation(const std::string& pending, std::string_view line) {
        // The whole joined statement is checked, since the value name may lie on an earlier line.
        // Only the name, the '=' and the "hex" prefix are checked here; ValueLine checks the rest
        // later.
        const std::string joined = pending + std::string(line);
        std::size_t pos = 0;
        std::string_view s = TrimBlanks(joined);
        if (s.empty()) return false;
        if (s.front() == '@') {
            pos = 1;
        } else {
            std::string name;
            if (!ParseQuoted(s, pos, name)) return false;
        }
        while (pos < s.size() && IsBlank(s[pos])) ++pos;
        if (pos >= s.size() || s[pos] != '=') return false;
        ++pos;
        while (pos < s.size() && IsBlank(s[pos])) ++pos;
        return StartsWithNoCase(s.substr(pos), "hex");
    }

    bool Fail(const std::string& what) {
        // The message carries the number of the line on which the statement began.
        if (error_) *error_ = "line " + std::to_string(lineNo_) + ": " + what;
        return false;
    }

    // "[HKLM\A\B]" leaves rest "\A\B", "[HKEY_LOCAL_MACHINE]" selects the root itself, and a path
    // with no root prefix is taken as it is, below the root.
    bool KeyLine(std::string_view l) {
        if (l.back() != ']') return Fail("key line without closing ']'");
        std::string_view path = l.substr(1, l.size() - 2);
        bool remove = false;
        if (!path.empty() && path.front() == '-') {
            remove = true;
            path.remove_prefix(1);
        }
        std::string_view rest;
        // HKEY_LOCAL_MACHINE is tested before the general "HKEY_" refusal, which rejects every
        // other root.
        if (StartsWithNoCase(path, "HKEY_LOCAL_MACHINE")) {
            rest = path.substr(18);
        } else if (StartsWithNoCase(path, "HKLM")) {
            rest = path.substr(4);
        } else if (StartsWithNoCase(path, "HKEY_")) {
            return Fail("only HKEY_LOCAL_MACHINE is supported");
        } else {
            rest = path;
            if (rest.empty()) return Fail("empty key path");
        }
        // A different size means a root prefix was stripped, and it must be followed by a
        // backslash: "[HKLMX]" fails here.
        if (rest.size() != path.size() && !rest.empty() && rest.front() != '\\') {
            return Fail("unknown root key");
        }
        std::u16string wpath;
        if (!Utf8ToUtf16(rest, wpath)) return Fail("invalid UTF-8 in key path");
        if (remove) {
            // After a removal, values have no key to go to until the next key line, so they fail
            // with "value outside a key".
            key_ = nullptr;
            if (!RemoveNode(root_, wpath)) return Fail("invalid key path");
            return true;
        }
        key_ = MakeNode(root_, wpath);
        if (!key_) return Fail("invalid key path");
        return true;
    }

    bool ValueLine(std::string_view l) {
        if (!key_) return Fail("value outside a key");
        std::size_t pos = 0;
        std::string name;
        // '@' leaves the name empty, which names the key's default value.
        if (l.front() == '@') {
            pos = 1;
        } else if (!ParseQuoted(l, pos, name)) {
            return Fail("malformed value name");
        }
        std::u16string wname;
        if (!Utf8ToUtf16(name, wname)) return Fail("invalid UTF-8 in value name");
        while (pos < l.size() && IsBlank(l[pos])) ++pos;
        if (pos >= l.size() || l[pos] != '=') return Fail("expected '=' after the value name");
        ++pos;
        while (pos < l.size() && IsBlank(l[pos])) ++pos;
        const std::string_view data = l.substr(pos);

        // "-" deletes the value; deleting one that does not exist is no error.
        if (data == "-") {
            key_->RemoveValue(wname);
            return true;
        }
        if (!data.empty() && data.front() == '"') {
            std::size_t p = 0;
            std::string text;
            if (!ParseQuoted(data, p, text)) return Fail("malformed text value");
            if (!TrimBlanks(data.substr(p)).empty()) return Fail("text after the closing quote");
            std::u16string wtext;
            if (!Utf8ToUtf16(text, wtext)) return Fail("invalid UTF-8 in text value");
            key_->PutValue(wname, wtext);
            return true;
        }
        if (StartsWithNoCase(data, "dword:")) {
            const std::string_view digits = TrimBlanks(data.substr(6));
            // One to eight hex digits, so the value fits in 32 bits: "dword:0000ffff" gives 65535,
            // and nine digits fail.
            if (digits.empty() || digits.size() > 8) return Fail("malformed dword");
            std::uint32_t v = 0;
            for (char c : digits) {
                const int d = HexDigit(c);
                if (d < 0) return Fail("malformed dword");
                v = v * 16 + static_cast<std::uint32_t>(d);
            }
            key_->PutValue(wname, v);
            return true;
        }
        if (StartsWithNoCase(data, "hex")) {
            std::string_view rest = data.substr(3);
            int type = 3;  // REG_BINARY
            if (!rest.empty() && rest.front() == '(') {
                const std::size_t close = rest.find(')');
                // The type takes one to eight hex digits: "hex(7):" gives type 7, "hex():" fails,
                // and close above 9 means more than eight digits.
                if (close == std::string_view::npos || close == 1 || close > 9) return Fail("malformed hex type");
                std::uint32_t t = 0;
                for (char c : rest.substr(1, close - 1)) {
                    const int d = HexDigit(c);
                    if (d < 0) return Fail("malformed hex type");
                    t = t * 16 + static_cast<std::uint32_t>(d);
                }
                // Types above 0xFFFF collapse to 0x10000, which HexValue keeps as bytes.
                type = t > 0xFFFF ? 0x10000 : static_cast<int>(t);
                rest = rest.substr(close + 1);
            }
            if (rest.empty() || rest.front() != ':') return Fail("expected ':' after hex");
            std::vector<std::uint8_t> bytes;
            if (!ParseHexBytes(rest.substr(1), bytes)) return Fail("malformed hex data");
            key_->PutValue(wname, HexValue(type, std::move(bytes)));
            return true;
        }
        return Fail("unknown value data");
    }

    // Typed hex data becomes the value type the reader knows: REG_SZ and REG_EXPAND_SZ as text,
    // a four-byte REG_DWORD as an integer, anything else as bytes.
    MemoryRegistry::Value HexValue(int type, std::vector<std::uint8_t> bytes) const {
        if (type == 1 || type == 2) {
            std::u16string s;
            if (unicode_) {
                // Pairs are read low byte first, and an odd last byte is dropped: 41,00,00,00
                // gives one unit 0x41 once the trailing zeros are stripped.
                for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
                    s.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
                }
            } else {
                for (auto b : bytes) s.push_back(static_cast<char16_t>(b));
            }
            while (!s.empty() && s.back() == 0) s.pop_back();
            return s;
        }
        // A REG_DWORD of any length other than four bytes stays as bytes.
        if (type == 4 && bytes.size() == 4) {
            return static_cast<std::uint32_t>(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) |
                                              (static_cast<std::uint32_t>(bytes[3]) << 24));
        }
        return bytes;
    }

    Node* root_;
    std::string* error_;
    // The key that value lines write to; null before any key line and after a removal.
    Node* key_ = nullptr;
    // Set by the header line; HexValue reads it for hex(1) and hex(2) data.
    bool unicode_ = true;
    int lineNo_ = 0;
};

}  // namespace

// One registry session: the reader keeps one current key, as TRegistry does.
class MemoryRegistryReader : public Registry {
public:
    // The reader keeps a reference to its owner and pointers into the owner's tree, so the owner
    // must outlive it.
    explicit MemoryRegistryReader(MemoryRegistry& owner) : owner_(owner) {}

    // The tree has one root, so the root key chosen is ignored and only the current key is reset.
    void SetRootKey(RootKey) override { current_ = nullptr; }

    bool OpenKeyReadOnly(const std::u16string& path) override {
        // Counted on every attempt, whether it succeeds or not.
        ++owner_.openCount_;
        Node* n = FindNode(owner_.root_.get(), path);
        // An unopenable key exists and is listed, but it refuses opening; a failed open leaves the
        // current key as it was.
        if (!n || n->unopenable) return false;
        current_ = n;
        return true;
    }

    void CloseKey() override { current_ = nullptr; }

    bool ValueExists(const std::u16string& name) override {
        return current_ && current_->FindValue(name) != nullptr;
    }

    bool ReadInteger(const std::u16string& name, std::int32_t& value) override {
        const MemoryRegistry::Value* v = current_ ? current_->FindValue(name) : nullptr;
        const auto* d = v ? std::get_if<std::uint32_t>(v) : nullptr;
        if (!d) return false;
        // Only a stored integer qualifies, not text or bytes; values above 0x7FFFFFFF wrap, so
        // 0xFFFFFFFF reads as -1.
        value = static_cast<std::int32_t>(*d);
        return true;
    }

    bool ReadString(const std::u16string& name, std::u16string& value) override {
        // Cleared first, so a failed read leaves an empty string.
        value.clear();
        const MemoryRegistry::Value* v = current_ ? current_->FindValue(name) : nullptr;
        const auto* s = v ? std::get_if<std::u16string>(v) : nullptr;
        if (!s) return false;
        value = *s;
        return true;
    }

    void GetKeyNames(std::vector<std::u16string>& names) override {
        names.clear();
        if (!current_) return;
        // Names come in insertion order and with their stored spelling.
        for (const auto& c : current_->children) names.push_back(c->name);
    }

    void GetValueNames(std::vector<std::u16string>& names) override {
        names.clear();
        if (!current_) return;
        for (const auto& v : current_->values) names.push_back(v.first);
    }

private:
    MemoryRegistry& owner_;
    Node* current_ = nullptr;
};

// The root exists from construction on, so root_ is never null.
MemoryRegistry::MemoryRegistry() : root_(std::make_unique<Node>()) {}
MemoryRegistry::~MemoryRegistry() = default;

bool MemoryRegistry::LoadRegText(const std::string& text, std::string* error) {
    // Check the whole text on a copy first, so malformed text leaves the registry as it was;
    // then apply it in place, so keys that readers hold stay where they are.
    struct Copier {
        // Each child is recreated, so the scratch tree owns its own nodes and the parse cannot
        // touch the live tree.
        static void Copy(const Node& from, Node& to) {
            to.name = from.name;
            to.unopenable = from.unopenable;
            to.values = from.values;
            for (const auto& c : from.children) {
                to.children.push_back(std::make_unique<Node>());
                Copy(*c, *to.children.back());
            }
        }
    };
    Node scratch;
    Copier::Copy(*root_, scratch);
    if (!RegTextParser(&scratch, error).Parse(text)) return false;
    // Error text comes only from the first pass. The scratch copy holds the same keys and values,
    // so the second pass meets the same tree.
    return RegTextParser(root_.get(), nullptr).Parse(text);
}

// The setters silently ignore an invalid path, because MakeNode then returns null.
void MemoryRegistry::AddKey(const std::u16string& path) { MakeNode(root_.get(), path); }

void MemoryRegistry::SetString(const std::u16string& path, const std::u16string& name, const std::u16string& value) {
    if (Node* n = MakeNode(root_.get(), path)) n->PutValue(name, value);
}

void MemoryRegistry::SetDword(const std::u16string& path, const std::u16string& name, std::uint32_t value) {
    if (Node* n = MakeNode(root_.get(), path)) n->PutValue(name, value);
}

void MemoryRegistry::SetBinary(const std::u16string& path, const std::u16string& name,
                               std::vector<std::uint8_t> value) {
    if (Node* n = MakeNode(root_.get(), path)) n->PutValue(name, std::move(value));
}

// Creates the key if it is missing, then marks it.
void MemoryRegistry::SetUnopenable(const std::u16string& path) {
    if (Node* n = MakeNode(root_.get(), path)) n->unopenable = true;
}

// Counts the OpenKeyReadOnly calls of every reader made from this registry.
int MemoryRegistry::OpenCount() const { return openCount_; }

// Each call gives a separate reader with no current key, over the same live tree.
std::unique_ptr<Registry> MemoryRegistry::Create() { return std::make_unique<MemoryRegistryReader>(*this); }

}  // namespace platform
