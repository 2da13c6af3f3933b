/*
 * Simulates COM start-up and the WMI calls of a locator, services, enumerator and class object
 * over classes and rows kept in memory, answering only "Select * From C", optionally followed by
 * "Where P Like 'pattern'". Every object made here holds the same shared State, so one table of
 * classes, fault settings, call counts and logs covers the whole chain. Each simulated call first
 * passes through State::Enter, which counts it and may return a scripted HRESULT. A caller must
 * run CoInitialize (or meet a foreign apartment) before CoCreateInstanceWbemLocator; then
 * ConnectServer yields services, ExecQuery an enumerator, and Next one object per row.
 */
#include "platform/MemoryWmi.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

namespace platform {

namespace {

// Uppercases ASCII letters and the Latin-1 letters 0xE0..0xFE except 0xF7, so u'é' (0xE9) folds to
// u'É' (0xC9); 0xFF and all other characters pass through unchanged.
char16_t Fold(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    return c;
}

// Case-insensitive equality under Fold; strings of different length are never equal.
bool SameText(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return Fold(x) == Fold(y); });
}

// The live array has four slots, so every Kind value must map to 0..3.
constexpr int KindIndex(MemoryWmi::Kind k) { return static_cast<int>(k); }

// ---- WQL ----

struct Token {
    enum Type { Word, Star, Text } type;
    std::u16string text;
};

bool IsWordChar(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Splits a query into words, '*' and quoted text; any other character, such as '=' or ',', fails
// the whole query. Inside quotes only \\, \" and \' are escapes, so 'a\'b' yields a'b, while an
// unknown escape or a missing closing quote fails.
bool Tokenize(std::u16string_view q, std::vector<Token>& out) {
    std::size_t i = 0;
    while (i < q.size()) {
        const char16_t c = q[i];
        if (IsSpace(c)) {
            ++i;
        } else if (c == u'*') {
            out.push_back({Token::Star, u"*"});
            ++i;
        } else if (IsWordChar(c)) {
            std::size_t j = i;
            while (j < q.size() && IsWordChar(q[j])) ++j;
            out.push_back({Token::Word, std::u16string(q.substr(i, j - i))});
            i = j;
        } else if (c == u'"' || c == u'\'') {
            std::u16string text;
            ++i;
            bool closed = false;
            while (i < q.size()) {
                const char16_t d = q[i++];
                if (d == c) {
                    closed = true;
                    break;
                }
                if (d == u'\\') {
                    if (i >= q.size()) return false;
                    const char16_t e = q[i++];
                    if (e != u'\\' && e != u'"' && e != u'\'') return false;
                    text.push_back(e);
                } else {
                    text.push_back(d);
                }
            }
            if (!closed) return false;
            out.push_back({Token::Text, std::move(text)});
        } else {
            return false;
        }
    }
    return true;
}

struct Query {
    std::u16string cls;
    std::optional<std::pair<std::u16string, std::u16string>> like;  // property, pattern
};

bool IsWord(const Token& t, std::u16string_view w) { return t.type == Token::Word && SameText(t.text, w); }

// Accepts exactly 4 or 8 tokens, with keywords matched case-insensitively. "SELECT * FROM
// Win32_PnPEntity WHERE Name LIKE '%(COM%'" gives cls Win32_PnPEntity and like (Name, %(COM%). The
// class name keeps its spelling; the later lookup ignores case.
bool ParseQuery(std::u16string_view text, Query& q) {
    std::vector<Token> t;
    if (!Tokenize(text, t)) return false;
    if (t.size() != 4 && t.size() != 8) return false;
    if (!IsWord(t[0], u"Select") || t[1].type != Token::Star || !IsWord(t[2], u"From") || t[3].type != Token::Word) {
        return false;
    }
    q.cls = t[3].text;
    if (t.size() == 8) {
        if (!IsWord(t[4], u"Where") || t[5].type != Token::Word || !IsWord(t[6], u"Like") ||
            t[7].type != Token::Text) {
            return false;
        }
        q.like.emplace(t[5].text, t[7].text);
    }
    return true;
}

// A LIKE pattern as elements: % any run, _ any one character, [..] a set, else a literal.
struct PatternItem {
    enum Type { AnyRun, AnyOne, Set, Literal };
    explicit PatternItem(Type t) : type(t) {}
    Type type;
    // Literal character, already folded.
    char16_t ch = 0;
    bool negate = false;
    // Inclusive folded character ranges; a single character is stored as a range from itself to
    // itself.
    std::vector<std::pair<char16_t, char16_t>> ranges;
};

// A ']' directly after '[' or '[^' is a literal member, and a '-' just before ']' is literal too.
// Reversed ranges are swapped, so [z-a] covers a..z, and "[^0-9]" gives a negated Set with the
// range '0'..'9'. An unclosed '[' fails.
bool ParsePattern(std::u16string_view p, std::vector<PatternItem>& out) {
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char16_t c = p[i];
        if (c == u'%') {
            out.emplace_back(PatternItem::AnyRun);
        } else if (c == u'_') {
            out.emplace_back(PatternItem::AnyOne);
        } else if (c == u'[') {
            PatternItem item(PatternItem::Set);
            std::size_t j = i + 1;
            if (j < p.size() && p[j] == u'^') {
                item.negate = true;
                ++j;
            }
            bool closed = false;
            bool first = true;
            while (j < p.size()) {
                if (p[j] == u']' && !first) {
                    closed = true;
                    break;
                }
                first = false;
                char16_t lo = Fold(p[j]);
                char16_t hi = lo;
                if (j + 2 < p.size() && p[j + 1] == u'-' && p[j + 2] != u']') {
                    hi = Fold(p[j + 2]);
                    j += 2;
                }
                item.ranges.emplace_back(std::min(lo, hi), std::max(lo, hi));
                ++j;
            }
            if (!closed) return false;
            out.push_back(std::move(item));
            i = j;
        } else {
            PatternItem item(PatternItem::Literal);
            item.ch = Fold(c);
            out.push_back(std::move(item));
        }
    }
    return true;
}

// Folds the text character, so the match ignores case on both sides. Like never passes AnyRun
// here; it handles that case itself.
bool ItemMatches(const PatternItem& item, char16_t c) {
    c = Fold(c);
    switch (item.type) {
        case PatternItem::AnyOne: return true;
        case PatternItem::Literal: return item.ch == c;
        case PatternItem::Set: {
            bool in = false;
            for (auto [lo, hi] : item.ranges) in = in || (c >= lo && c <= hi);
            return in != item.negate;
        }
        case PatternItem::AnyRun: return true;
    }
    return false;
}

// Dynamic programming over the text: no backtracking, so no pattern can make it slow.
bool Like(std::u16string_view text, const std::vector<PatternItem>& pattern) {
    // cur[j] is 1 when the items consumed so far can match exactly the first j characters of the
    // text. The cost is pattern length times text length. Example: text "AB", pattern "%B": start
    // [1,0,0]; % gives [1,1,1]; B sets next[2] from cur[1] and text[1]=='B', so the result is
    // true.
    std::vector<char> cur(text.size() + 1, 0), next(text.size() + 1, 0);
    cur[0] = 1;
    for (const auto& item : pattern) {
        std::fill(next.begin(), next.end(), 0);
        if (item.type == PatternItem::AnyRun) {
            // A run may cover zero or more characters, so every position at or after a reachable
            // one becomes reachable.
            char reach = 0;
            for (std::size_t j = 0; j <= text.size(); ++j) {
                reach = static_cast<char>(reach | cur[j]);
                next[j] = reach;
            }
        } else {
            for (std::size_t j = 0; j < text.size(); ++j) {
                if (cur[j] && ItemMatches(item, text[j])) next[j + 1] = 1;
            }
        }
        cur.swap(next);
    }
    return cur[text.size()] != 0;
}

}  // namespace

struct MemoryWmi::State {
    struct Class {
        std::u16string name;
        std::vector<Row> rows;
        // Row index (within the rows of one query) from which Next starts failing, and the HRESULT
        // it returns.
        std::optional<std::pair<std::size_t, HRESULT>> nextError;
    };

    // References into this vector, such as the one ClassOrAdd returns, stay valid only until
    // another class is added.
    std::vector<Class> classes;
    std::map<Step, HRESULT> stepResult;
    // Keyed by step and 1-based call number; the count is per step across all objects, so (Next,
    // 3) hits the third Next call on any enumerator.
    std::map<std::pair<Step, int>, HRESULT> callResult;
    // Matched against the exact query text, case-sensitively.
    std::vector<std::pair<std::u16string, HRESULT>> queryResult;
    std::map<Step, int> calls;
    int live[4] = {0, 0, 0, 0};
    int initDepth = 0;
    // CoUninitialize calls made while initDepth was already zero.
    int unbalanced = 0;
    bool foreignApartment = false;
    bool securitySet = false;
    std::vector<QueryCall> queries;
    std::vector<std::u16string> resources;
    SecurityArgs security;
    BlanketArgs blanket;
    // Services objects still alive; CoSetProxyBlanket rejects any other pointer, including one
    // from another MemoryWmi.
    std::set<const WbemServices*> liveServices;

    bool ComUsable() const { return initDepth > 0 || foreignApartment; }

    Class* FindClass(std::u16string_view name) {
        for (auto& c : classes) {
            if (SameText(c.name, name)) return &c;
        }
        return nullptr;
    }

    Class& ClassOrAdd(const std::u16string& name) {
        if (Class* c = FindClass(name)) return *c;
        classes.push_back(Class{name, {}, std::nullopt});
        return classes.back();
    }

    // Counts the call and tells whether a fault was set up for it.
    std::optional<HRESULT> Enter(Step step, const std::u16string* query = nullptr) {
        // Counting comes first, so a call is counted even when it then fails. Precedence:
        // call-number fault, then query-text fault, then step-wide fault. The result may be a
        // success code, and each caller decides what a success fault means.
        const int n = ++calls[step];
        if (auto it = callResult.find({step, n}); it != callResult.end()) return it->second;
        if (query) {
            for (const auto& [q, hr] : queryResult) {
                if (q == *query) return hr;
            }
        }
        if (auto it = stepResult.find(step); it != stepResult.end()) return it->second;
        return std::nullopt;
    }
};

namespace {

using State = MemoryWmi::State;
using Kind = MemoryWmi::Kind;

// Keeps the live count of one kind of interface object.
class Tracked {
public:
    // Holding the shared State keeps it alive for as long as any object exists, even after the
    // MemoryWmi is gone. Copying is deleted so that one object is never counted twice.
    Tracked(std::shared_ptr<State> s, Kind k) : state_(std::move(s)), kind_(k) { ++state_->live[KindIndex(kind_)]; }
    ~Tracked() { --state_->live[KindIndex(kind_)]; }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;

protected:
    std::shared_ptr<State> state_;

private:
    Kind kind_;
};

class MemObject : public WbemClassObject, Tracked {
public:
    MemObject(std::shared_ptr<State> s, MemoryWmi::Row row) : Tracked(std::move(s), Kind::Object), row_(std::move(row)) {}

    HRESULT Get(const std::u16string& name, std::int32_t, Variant& value) override {
        // Cleared first, so every failure leaves an empty value.
        value = std::monostate{};
        const auto fault = state_->Enter(MemoryWmi::Step::Get);
        // Any scripted code other than WBEM_S_NO_ERROR is returned, success codes too, without
        // looking up the property.
        if (fault && *fault != WBEM_S_NO_ERROR) return *fault;
        // A row added with AddRowFailingGet fails every Get on that row.
        if (row_.getResult != WBEM_S_NO_ERROR) return row_.getResult;
        for (const auto& [n, v] : row_.properties) {
            if (SameText(n, name)) {
                value = v;
                return WBEM_S_NO_ERROR;
            }
        }
        return WBEM_E_NOT_FOUND;
    }

private:
    MemoryWmi::Row row_;
};

class MemEnumerator : public WbemEnumerator, Tracked {
public:
    // The rows are a copy taken at query time, so rows or errors added to the class later do not
    // reach this enumerator.
    MemEnumerator(std::shared_ptr<State> s, std::vector<MemoryWmi::Row> rows,
                  std::optional<std::pair<std::size_t, HRESULT>> error)
        : Tracked(std::move(s), Kind::Enumerator), rows_(std::move(rows)), error_(error) {}

    HRESULT Next(std::int32_t, std::uint32_t count, WbemClassObject** object, std::uint32_t* returned) override {
        if (object) *object = nullptr;
        if (returned) *returned = 0;
        // Outputs are cleared and the call is counted before the argument check, so a call with
        // bad arguments still shows in Calls(Next). Only count 1 is accepted; the timeout is
        // ignored.
        const auto fault = state_->Enter(MemoryWmi::Step::Next);
        if (!object || !returned || count != 1) return WBEM_E_INVALID_PARAMETER;
        if (fault && *fault != WBEM_S_NO_ERROR) return *fault;
        // Once the position reaches the error index, every later call returns the error even if
        // rows remain: with afterRows 2 and five rows, two objects come back, then the error
        // repeats.
        if (error_ && pos_ >= error_->first) return error_->second;
        if (pos_ >= rows_.size()) return WBEM_S_FALSE;
        *object = new MemObject(state_, rows_[pos_++]);
        *returned = 1;
        return WBEM_S_NO_ERROR;
    }

private:
    std::vector<MemoryWmi::Row> rows_;
    std::optional<std::pair<std::size_t, HRESULT>> error_;
    std::size_t pos_ = 0;
};

class MemServices : public WbemServices, Tracked {
public:
    explicit MemServices(std::shared_ptr<State> s) : Tracked(std::move(s), Kind::Services) {
        state_->liveServices.insert(this);
    }
    ~MemServices() override { state_->liveServices.erase(this); }

    HRESULT ExecQuery(const std::u16string& language, const std::u16string& query, std::int32_t flags,
                      WbemEnumerator** enumerator) override {
        if (enumerator) *enumerator = nullptr;
        // Logged before any check, so invalid queries also appear in Queries().
        state_->queries.push_back({language, query, flags});
        const auto fault = state_->Enter(MemoryWmi::Step::ExecQuery, &query);
        if (!enumerator) return WBEM_E_INVALID_PARAMETER;
        // A failing fault stops here; a success fault lets the query run and is returned with the
        // enumerator.
        if (fault && FAILED(*fault)) return *fault;
        if (!SameText(language, u"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
        Query q;
        std::vector<PatternItem> pattern;
        if (!ParseQuery(query, q)) return WBEM_E_INVALID_QUERY;
        if (q.like && !ParsePattern(q.like->second, pattern)) return WBEM_E_INVALID_QUERY;
        const State::Class* cls = state_->FindClass(q.cls);
        if (!cls) return WBEM_E_INVALID_CLASS;
        std::vector<MemoryWmi::Row> rows;
        for (const auto& row : cls->rows) {
            if (q.like) {
                const auto it = std::find_if(row.properties.begin(), row.properties.end(),
                                             [&](const auto& p) { return SameText(p.first, q.like->first); });
                const auto* text = it == row.properties.end() ? nullptr : std::get_if<std::u16string>(&it->second);
                // A row whose filtered property is missing or not a string never matches.
                if (!text || !Like(*text, pattern)) continue;
            }
            rows.push_back(row);
        }
        *enumerator = new MemEnumerator(state_, std::move(rows), cls->nextError);
        return fault ? *fault : WBEM_S_NO_ERROR;
    }
};

class MemLocator : public WbemLocator, Tracked {
public:
    explicit MemLocator(std::shared_ptr<State> s) : Tracked(std::move(s), Kind::Locator) {}

    HRESULT ConnectServer(const std::u16string& networkResource, WbemServices** services) override {
        if (services) *services = nullptr;
        state_->resources.push_back(networkResource);
        const auto fault = state_->Enter(MemoryWmi::Step::ConnectServer);
        if (!services) return E_POINTER;
        if (fault && FAILED(*fault)) return *fault;
        // Only "root\CIMV2" and "\\.\root\CIMV2" are accepted, ignoring case.
        if (!SameText(networkResource, u"root\\CIMV2") && !SameText(networkResource, u"\\\\.\\root\\CIMV2")) {
            return WBEM_E_INVALID_NAMESPACE;
        }
        *services = new MemServices(state_);
        return fault ? *fault : WBEM_S_NO_ERROR;
    }
};

}  // namespace

MemoryWmi::MemoryWmi() : state_(std::make_shared<State>()) {}
MemoryWmi::~MemoryWmi() = default;

void MemoryWmi::AddClass(const std::u16string& cls) { state_->ClassOrAdd(cls); }

// Returns the row's index within its class.
std::size_t MemoryWmi::AddRow(const std::u16string& cls, std::vector<std::pair<std::u16string, Variant>> properties) {
    return AddRowFailingGet(cls, std::move(properties), WBEM_S_NO_ERROR);
}

std::size_t MemoryWmi::AddRowFailingGet(const std::u16string& cls,
                                        std::vector<std::pair<std::u16string, Variant>> properties, HRESULT hr) {
    auto& c = state_->ClassOrAdd(cls);
    c.rows.push_back(Row{std::move(properties), hr});
    return c.rows.size() - 1;
}

// Replaces any earlier setting for the class, and only reaches enumerators created by later
// queries.
void MemoryWmi::SetNextError(const std::u16string& cls, std::size_t afterRows, HRESULT hr) {
    state_->ClassOrAdd(cls).nextError.emplace(afterRows, hr);
}

void MemoryWmi::SetResult(Step step, HRESULT hr) { state_->stepResult[step] = hr; }

// n counts calls already made before this setting, since the counters are never reset.
void MemoryWmi::SetResultForCall(Step step, int n, HRESULT hr) { state_->callResult[{step, n}] = hr; }

// Updates an existing entry for the same text rather than adding a second.
void MemoryWmi::SetQueryResult(const std::u16string& query, HRESULT hr) {
    for (auto& e : state_->queryResult) {
        if (e.first == query) {
            e.second = hr;
            return;
        }
    }
    state_->queryResult.emplace_back(query, hr);
}

// Call counts, logs, live counts and per-class next errors are kept.
void MemoryWmi::ClearFaults() {
    state_->stepResult.clear();
    state_->callResult.clear();
    state_->queryResult.clear();
}

int MemoryWmi::Calls(Step step) const {
    const auto it = state_->calls.find(step);
    return it == state_->calls.end() ? 0 : it->second;
}

int MemoryWmi::LiveObjects() const {
    return state_->live[0] + state_->live[1] + state_->live[2] + state_->live[3];
}

int MemoryWmi::LiveObjects(Kind kind) const { return state_->live[KindIndex(kind)]; }

int MemoryWmi::ComInitDepth() const { return state_->initDepth; }

int MemoryWmi::UnbalancedUninitialize() const { return state_->unbalanced; }

const std::vector<MemoryWmi::QueryCall>& MemoryWmi::Queries() const { return state_->queries; }

const std::vector<std::u16string>& MemoryWmi::ConnectResources() const { return state_->resources; }

const MemoryWmi::SecurityArgs& MemoryWmi::LastSecurityArgs() const { return state_->security; }

const MemoryWmi::BlanketArgs& MemoryWmi::LastBlanketArgs() const { return state_->blanket; }

HRESULT MemoryWmi::CoInitialize() {
    State& s = *state_;
    const auto fault = s.Enter(Step::CoInitialize);
    HRESULT hr;
    // A scripted fault wins; if it is a success code the depth still grows. With a foreign
    // apartment and depth zero, every call gets RPC_E_CHANGED_MODE. Otherwise the first call gives
    // S_OK and nested calls S_FALSE, each needing its own CoUninitialize.
    if (fault) {
        hr = *fault;
    } else if (s.foreignApartment && s.initDepth == 0) {
        hr = RPC_E_CHANGED_MODE;
    } else {
        hr = s.initDepth > 0 ? S_FALSE : S_OK;
    }
    if (SUCCEEDED(hr)) ++s.initDepth;
    if (hr == RPC_E_CHANGED_MODE) s.foreignApartment = true;
    return hr;
}

HRESULT MemoryWmi::CoInitializeSecurity(std::int32_t authServiceCount, std::int32_t authnLevel, std::int32_t impLevel,
                                        std::int32_t capabilities) {
    State& s = *state_;
    // The arguments are recorded before any fault, so failed calls are also visible in
    // LastSecurityArgs.
    s.security = {authServiceCount, authnLevel, impLevel, capabilities};
    const auto fault = s.Enter(Step::CoInitializeSecurity);
    HRESULT hr;
    if (fault) {
        hr = *fault;
    } else if (!s.ComUsable()) {
        hr = CO_E_NOTINITIALIZED;
    } else {
        // Only the first successful call succeeds; a success fault also marks security as set, so
        // the next call gets RPC_E_TOO_LATE.
        hr = s.securitySet ? RPC_E_TOO_LATE : S_OK;
    }
    if (SUCCEEDED(hr)) s.securitySet = true;
    return hr;
}

HRESULT MemoryWmi::CoCreateInstanceWbemLocator(WbemLocator** locator) {
    if (locator) *locator = nullptr;
    const auto fault = state_->Enter(Step::CoCreateInstance);
    if (!locator) return E_POINTER;
    if (fault && FAILED(*fault)) return *fault;
    if (!state_->ComUsable()) return CO_E_NOTINITIALIZED;
    *locator = new MemLocator(state_);
    return fault ? *fault : S_OK;
}

HRESULT MemoryWmi::CoSetProxyBlanket(WbemServices* proxy, std::int32_t authnService, std::int32_t authzService,
                                     std::int32_t authnLevel, std::int32_t impLevel, std::int32_t capabilities) {
    // Arguments are recorded first. Unlike the other calls, a failing fault is returned before the
    // null-proxy check.
    state_->blanket = {authnService, authzService, authnLevel, impLevel, capabilities};
    const auto fault = state_->Enter(Step::CoSetProxyBlanket);
    if (fault && FAILED(*fault)) return *fault;
    if (!proxy) return E_POINTER;
    if (!state_->liveServices.count(proxy)) return E_INVALIDARG;
    return fault ? *fault : S_OK;
}

void MemoryWmi::CoUninitialize() {
    // Counted directly rather than through Enter, so no fault can be scripted for it; calls past
    // zero depth go to the unbalanced count.
    ++state_->calls[Step::CoUninitialize];
    if (state_->initDepth > 0) {
        --state_->initDepth;
    } else {
        ++state_->unbalanced;
    }
}

}  // namespace platform
