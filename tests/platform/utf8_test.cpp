/*
 * Checks that the strict converters Utf8ToUtf16 and Utf16ToUtf8 return false on malformed input,
 * while WidenUtf8 and NarrowUtf16 put U+FFFD in place of the bad units. Valid text passes through
 * both.
 */
#include <gtest/gtest.h>

#include "platform/Utf8.h"

using namespace platform;

TEST(Utf8, StrictFormsRefuseWhatLenientOnesReplace) {
    struct Case {
        std::string utf8;
        bool valid;
        std::u16string lenient;
    };
    // The number of U+FFFD follows the bad bytes: the overlong C0 AF gives two and the encoded
    // surrogate gives three.
    const Case cases[] = {
        {"COM3", true, u"COM3"},
        {"\xC3\xA5", true, u"å"},
        {"\xF0\x9F\x98\x80", true, u"\U0001F600"},
        {"\xC0\xAF", false, u"\uFFFD\uFFFD"},      // overlong '/'
        {"\xED\xA0\x80", false, u"\uFFFD\uFFFD\uFFFD"},  // a surrogate
        {"a\xC3", false, u"a\uFFFD"},              // cut short
    };
    for (const Case& c : cases) {
        std::u16string strict;
        EXPECT_EQ(Utf8ToUtf16(c.utf8, strict), c.valid) << c.utf8;
        EXPECT_EQ(WidenUtf8(c.utf8), c.lenient) << c.utf8;
    }
    std::string out;
    EXPECT_FALSE(Utf16ToUtf8(std::u16string(1, u'\xD800'), out));
    // EF BF BD is U+FFFD in UTF-8, the replacement for the lone high surrogate.
    EXPECT_EQ(NarrowUtf16(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
    EXPECT_TRUE(Utf16ToUtf8(u"Inget svar från enhet", out));
    EXPECT_EQ(out, "Inget svar fr\xC3\xA5n enhet");
}
