// The text operations of the port search.
#include <gtest/gtest.h>

#include "platform/NumberText.h"
#include "serial/Text.h"

namespace {

using namespace serial_text;

TEST(SerialText, UpperCasesLikeTheWindowsTables) {
    struct Case {
        std::u16string in, out;
    };
    // Each case pairs an input with the UpperCase result it should give. The cases cover ASCII,
    // Latin-1 letters, letters with no one-unit capital, ÿ going to Ÿ outside Latin-1, Latin
    // Extended-A, Greek with its final sigma, and Cyrillic.
    const Case cases[] = {
        {u"usb\\vid_04d8&pid_c9b5\\6&2f3a", u"USB\\VID_04D8&PID_C9B5\\6&2F3A"},
        {u"azAZ09{}`@[]", u"AZAZ09{}`@[]"},
        {u"\u00E0\u00E9\u00F6\u00FE", u"\u00C0\u00C9\u00D6\u00DE"},
        {u"\u00F7\u00B5\u00DF", u"\u00F7\u00B5\u00DF"},  // ÷, µ and ß stay
        {u"\u00FF", u"\u0178"},
        {u"\u0101\u0148\u017E\u0131", u"\u0100\u0147\u017D\u0131"},
        {u"\u03B1\u03C2\u03C9\u0430\u044F\u0451", u"\u0391\u03A3\u03A9\u0410\u042F\u0401"},
        {u"\xD83D\xDE00", u"\xD83D\xDE00"},  // a surrogate pair is left alone
    };
    for (const Case& c : cases) EXPECT_EQ(UpperCase(c.in), c.out);
}

TEST(SerialText, TrimsCodes32AndBelowAtBothEnds) {
    EXPECT_EQ(Trim(u" \t\r\n\x01\\Device\\VCP0 \x1F"), u"\\Device\\VCP0");
    // The explicit length keeps the embedded NUL characters, which are code 0 and are trimmed too.
    EXPECT_EQ(Trim(std::u16string(u"\0 a b \0", 7)), u"a b");
    EXPECT_EQ(Trim(u"\x21x\x21"), u"\x21x\x21");
    EXPECT_EQ(Trim(u" \t "), u"");
    // No-break space is code 160, above 32, so it stays.
    EXPECT_EQ(Trim(u"\u00A0x\u00A0"), u"\u00A0x\u00A0");
}

TEST(SerialText, PositionsAreOneBasedWithZeroForAbsent) {
    EXPECT_EQ(Pos(u"USB\\", u"USB\\VID"), 1u);
    EXPECT_EQ(Pos(u"+", u"VID_0403+PID_6001+A"), 9u);
    EXPECT_EQ(Pos(u"VCP", u"\\Device\\VCP0"), 9u);
    EXPECT_EQ(Pos(u"vcp", u"\\Device\\VCP0"), 0u);
    // An empty needle gives 0, not 1.
    EXPECT_EQ(Pos(u"", u"abc"), 0u);
    EXPECT_EQ(Pos(u"abcd", u"abc"), 0u);
}

TEST(SerialText, DecimalTexts) {
    EXPECT_EQ(platform::IntToStr(0), u"0");
    EXPECT_EQ(platform::IntToStr(2147483647), u"2147483647");
    // The LL suffix makes the literal's type explicit, since 2147483648 alone does not fit a
    // 32-bit int.
    EXPECT_EQ(platform::IntToStr(-2147483648LL), u"-2147483648");
    std::int32_t v = -1;
    EXPECT_TRUE(CanonicalDecimal(u"0", v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(CanonicalDecimal(u"2147483647", v));
    EXPECT_EQ(v, 2147483647);
    // Rejected inputs: empty text, a leading zero, any sign, trailing letters, a non-number, and
    // values past the int32 maximum (2147483648 is one above it).
    for (const std::u16string bad : {u"", u"01", u"-1", u"+1", u"1a", u"2147483648", u"99999999999", u"Count"})
        EXPECT_FALSE(CanonicalDecimal(bad, v)) << std::string(bad.begin(), bad.end());
}

}  // namespace
