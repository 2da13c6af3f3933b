/*
 * Converts between UTF-8 and UTF-16 in two modes: the strict functions answer false at the first
 * malformed input, while WidenUtf8 and NarrowUtf16 never fail and put U+FFFD where input is
 * malformed. Decoding takes one sequence at a time through DecodeOne into PutUtf16; encoding joins
 * surrogate pairs in Encode and writes each code point with PutUtf8.
 */
#include "platform/Utf8.h"

#include <cstdint>

namespace platform {
namespace {

// Decodes one sequence at in[i]; len is its length, 0 when malformed.
std::uint32_t DecodeOne(std::string_view in, std::size_t i, std::size_t& len) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    std::uint32_t cp = 0;
    len = 0;
    if (c < 0x80) { len = 1; return c; }
    if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
    else return 0;
    // A sequence cut off by the end of the input is malformed.
    if (i + len > in.size()) { len = 0; return 0; }
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char cc = static_cast<unsigned char>(in[i + k]);
        if ((cc & 0xC0) != 0x80) { len = 0; return 0; }
        cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // The minimum for each length refuses overlong forms: C0 80 decodes to 0, which is below 0x80,
    // so it fails. Surrogates and values past U+10FFFF fail too.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { len = 0; return 0; }
    return cp;
}

void PutUtf16(std::uint32_t cp, std::u16string& out) {
    if (cp >= 0x10000) {
        // U+1F600 leaves 0xF600 and becomes 0xD83D 0xDE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

void PutUtf8(std::uint32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Encodes in; a lone surrogate becomes U+FFFD when lenient, else ends it with false.
bool Encode(std::u16string_view in, std::string& out, bool lenient) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        std::uint32_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            // A high surrogate followed by a low one makes one code point, and the index steps
            // past the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            if (!lenient) return false;
            c = 0xFFFD;
        }
        PutUtf8(c, out);
    }
    return true;
}

}  // namespace

bool Utf8ToUtf16(std::string_view in, std::u16string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size();) {
        std::size_t len = 0;
        const std::uint32_t cp = DecodeOne(in, i, len);
        // On failure, out keeps only what was decoded before the bad sequence.
        if (len == 0) return false;
        PutUtf16(cp, out);
        i += len;
    }
    return true;
}

std::u16string WidenUtf8(std::string_view in) {
    std::u16string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        std::size_t len = 0;
        const std::uint32_t cp = DecodeOne(in, i, len);
        if (len == 0) {
            out.push_back(u'\uFFFD');
            // Only the lead byte is replaced, so decoding picks up again at the next byte:
            // "\xE2\x28" gives U+FFFD, then "(".
            ++i;
            continue;
        }
        PutUtf16(cp, out);
        i += len;
    }
    return out;
}

bool Utf16ToUtf8(std::u16string_view in, std::string& out) { return Encode(in, out, false); }

std::string NarrowUtf16(std::u16string_view in) {
    std::string out;
    // Lenient encoding never answers false, so the result is not checked.
    Encode(in, out, true);
    return out;
}

}  // namespace platform
