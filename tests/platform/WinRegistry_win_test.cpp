// The Win32 registry backend against values the test writes under a key of its own in
// HKEY_LOCAL_MACHINE: data of every shape the registry can hold, since a value is outside input.
#include "platform/win/WinHeaders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/win/WinRegistry.h"
#include "tests/win/RegistryKeys.h"

namespace {

using platform::Registry;
using platform::WinRegistry;

// The process id in the key keeps tests running side by side in separate processes apart. Its
// digits are ASCII, so copying each char into a char16_t keeps them.
std::u16string TestKey() {
    const std::string pid = std::to_string(::GetCurrentProcessId());
    return u"SOFTWARE\\CorvaneTest\\Registry" + std::u16string(pid.begin(), pid.end());
}

// UTF-16 little-endian, low byte first, with no terminating NUL. The two-argument form appends raw
// bytes after the text, such as {0, 0} for a NUL or a single odd byte.
std::vector<BYTE> Bytes(const std::u16string& s) {
    std::vector<BYTE> b;
    for (char16_t c : s) {
        b.push_back(static_cast<BYTE>(c & 0xFF));
        b.push_back(static_cast<BYTE>(c >> 8));
    }
    return b;
}
std::vector<BYTE> Bytes(const std::u16string& s, std::vector<BYTE> tail) {
    std::vector<BYTE> b = Bytes(s);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// type and data are written as they stand. isText and text give what ReadString must return, and
// isInteger and integer what ReadInteger must return.
struct ValueCase {
    const char* name;
    DWORD type;
    std::vector<BYTE> data;
    bool isText;
    std::u16string text;
    bool isInteger;
    std::int32_t integer;
};
// gtest prints a case by its name alone.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

// With its two-byte NUL, kLongest takes 2*(kMaxValueBytes/2 - 1) + 2 bytes, which is exactly
// kMaxValueBytes for an even bound. TextOverTheBound adds a 'y' before the NUL and goes two bytes
// past it.
const std::u16string kLongest(WinRegistry::kMaxValueBytes / 2 - 1, u'x');

// Only REG_SZ and REG_EXPAND_SZ read as text. The text stops at the first NUL, a trailing odd byte
// is dropped, and a missing NUL is accepted. Only a REG_DWORD of exactly four bytes reads as an
// integer, little-endian, so all bits set gives -1.
const ValueCase kValueCases[] = {
    {"Text", REG_SZ, Bytes(u"COM5", {0, 0}), true, u"COM5", false, 0},
    {"ExpandTextIsNotExpanded", REG_EXPAND_SZ, Bytes(u"%SystemRoot%\\x", {0, 0}), true, u"%SystemRoot%\\x", false, 0},
    {"TextWithoutNul", REG_SZ, Bytes(u"COM7"), true, u"COM7", false, 0},
    {"TextOfOddLength", REG_SZ, Bytes(u"COM8", {'X'}), true, u"COM8", false, 0},
    {"TextOfOneByte", REG_SZ, {'X'}, true, u"", false, 0},
    {"TextWithoutData", REG_SZ, {}, true, u"", false, 0},
    {"TextEndsAtItsFirstNul", REG_SZ, Bytes(u"AB", {0, 0, 'C', 0, 'D', 0, 0, 0}), true, u"AB", false, 0},
    {"TextBeyondAscii", REG_SZ, Bytes(u"Gr\u00e4ns \u0416\u20ac", {0, 0}), true, u"Gr\u00e4ns \u0416\u20ac", false, 0},
    {"LongestText", REG_SZ, Bytes(kLongest, {0, 0}), true, kLongest, false, 0},
    {"TextOverTheBound", REG_SZ, Bytes(kLongest, {'y', 0, 0, 0}), false, u"", false, 0},
    {"MultiText", REG_MULTI_SZ, Bytes(u"A", {0, 0, 'B', 0, 0, 0, 0, 0}), false, u"", false, 0},
    {"Binary", REG_BINARY, {1, 2, 3, 4}, false, u"", false, 0},
    {"Integer", REG_DWORD, {10, 0, 0, 0}, false, u"", true, 10},
    {"IntegerWithAllBits", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, false, u"", true, -1},
    {"IntegerOfTwoBytes", REG_DWORD, {10, 0}, false, u"", false, 0},
    {"IntegerOfEightBytes", REG_DWORD, {10, 0, 0, 0, 0, 0, 0, 0}, false, u"", false, 0},
    {"BigEndianInteger", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 10}, false, u"", false, 0},
    {"Qword", REG_QWORD, {10, 0, 0, 0, 0, 0, 0, 0}, false, u"", false, 0},
};

class WinRegistryValues : public ::testing::TestWithParam<ValueCase> {};

// The value is written through the test helper and read back through WinRegistry rooted at
// HKEY_LOCAL_MACHINE.
TEST_P(WinRegistryValues, ReadAsTheirTypeOrAsMissing) {
    const ValueCase& c = GetParam();
    wintest::RegistryKeys keys;
    const std::u16string name(c.name, c.name + std::char_traits<char>::length(c.name));
    ASSERT_TRUE(keys.SetValue(TestKey(), name, c.type, c.data.data(), static_cast<DWORD>(c.data.size())));

    WinRegistry factory;
    std::unique_ptr<Registry> reg = factory.Create();
    reg->SetRootKey(platform::RootKey::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg->OpenKeyReadOnly(u"\\" + TestKey()));
    EXPECT_TRUE(reg->ValueExists(name));

    // text starts stale and the expected text is empty on failure, so a failed ReadString must
    // clear it. integer starts at 77, so a failed ReadInteger must leave it as it was.
    std::u16string text = u"stale";
    EXPECT_EQ(reg->ReadString(name, text), c.isText);
    EXPECT_EQ(text, c.text);
    std::int32_t integer = 77;
    EXPECT_EQ(reg->ReadInteger(name, integer), c.isInteger);
    EXPECT_EQ(integer, c.isInteger ? c.integer : 77);

    // Value names ignore case, as the registry's do.
    std::u16string lower = name;
    // Lowering ASCII letters is enough because every case name is ASCII.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char16_t ch) {
        return ch >= u'A' && ch <= u'Z' ? static_cast<char16_t>(ch + 32) : ch;
    });
    EXPECT_TRUE(reg->ValueExists(lower));
}

INSTANTIATE_TEST_SUITE_P(Cases, WinRegistryValues, ::testing::ValuesIn(kValueCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two sibling keys, each with one value. As the last test shows, keys written through a
// RegistryKeys are gone once it is destroyed.
class WinRegistryKeys : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(keys.SetString(TestKey() + u"\\Ports", u"PortName", u"COM5"));
        ASSERT_TRUE(keys.SetString(TestKey() + u"\\Other", u"Name", u"other"));
        reg = factory.Create();
        reg->SetRootKey(platform::RootKey::HKEY_LOCAL_MACHINE);
    }
    wintest::RegistryKeys keys;
    WinRegistry factory;
    std::unique_ptr<Registry> reg;
};

TEST_F(WinRegistryKeys, PathsAreTakenFromTheRootWithOrWithoutTheLeadingBackslash) {
    EXPECT_TRUE(reg->OpenKeyReadOnly(u"\\" + TestKey() + u"\\Ports"));
    EXPECT_TRUE(reg->ValueExists(u"PortName"));
    // Absolute again, not below the key now current.
    EXPECT_TRUE(reg->OpenKeyReadOnly(TestKey() + u"\\Other"));
    EXPECT_TRUE(reg->ValueExists(u"Name"));
    EXPECT_FALSE(reg->ValueExists(u"PortName"));
    EXPECT_TRUE(reg->OpenKeyReadOnly(u"\\" + TestKey() + u"\\PORTS\\"));
    EXPECT_TRUE(reg->ValueExists(u"PortName"));
}

TEST_F(WinRegistryKeys, AKeyThatDoesNotOpenLeavesTheCurrentKeyAsItWas) {
    ASSERT_TRUE(reg->OpenKeyReadOnly(u"\\" + TestKey() + u"\\Ports"));
    // The paths are a missing key, a doubled inner backslash, a doubled leading backslash and an
    // embedded NUL. Each must fail and leave Ports current.
    for (const std::u16string& path : {u"\\" + TestKey() + u"\\Missing", u"\\" + TestKey() + u"\\\\Ports",
                                       u"\\\\" + TestKey() + u"\\Ports", u"\\" + TestKey() + std::u16string(1, u'\0') +
                                                                              u"\\Ports"}) {
        EXPECT_FALSE(reg->OpenKeyReadOnly(path));
        EXPECT_TRUE(reg->ValueExists(u"PortName"));
    }
}

TEST_F(WinRegistryKeys, NothingIsReadWithoutACurrentKey) {
    ASSERT_TRUE(reg->OpenKeyReadOnly(u"\\" + TestKey() + u"\\Ports"));
    reg->CloseKey();
    std::u16string text;
    std::int32_t integer = 0;
    std::vector<std::u16string> names{u"stale"};
    EXPECT_FALSE(reg->ValueExists(u"PortName"));
    EXPECT_FALSE(reg->ReadString(u"PortName", text));
    EXPECT_FALSE(reg->ReadInteger(u"PortName", integer));
    // names starts with a stale entry, so the empty result shows the list is cleared, not just
    // left unfilled.
    reg->GetValueNames(names);
    EXPECT_TRUE(names.empty());
    names = {u"stale"};
    reg->GetKeyNames(names);
    EXPECT_TRUE(names.empty());

    ASSERT_TRUE(reg->OpenKeyReadOnly(u"\\" + TestKey() + u"\\Ports"));
    // Setting the root also drops the key that was open.
    reg->SetRootKey(platform::RootKey::HKEY_LOCAL_MACHINE);
    EXPECT_FALSE(reg->ValueExists(u"PortName"));
}

TEST_F(WinRegistryKeys, NamesOfSubkeysAndValuesComeWhole) {
    // 255 characters is the longest key name the registry takes. The 2000-character value name and
    // the empty name of the default value must both come back whole.
    const std::u16string longestKey(255, u'k');
    const std::u16string longValue(2000, u'v');
    ASSERT_TRUE(keys.AddKey(TestKey() + u"\\Names\\" + longestKey));
    ASSERT_TRUE(keys.AddKey(TestKey() + u"\\Names\\VID_0403+PID_6001+A50285BIA"));
    ASSERT_TRUE(keys.SetString(TestKey() + u"\\Names", u"\\Device\\VCP0", u"COM6"));
    ASSERT_TRUE(keys.SetString(TestKey() + u"\\Names", longValue, u"x"));
    ASSERT_TRUE(keys.SetString(TestKey() + u"\\Names", u"", u"default"));

    ASSERT_TRUE(reg->OpenKeyReadOnly(TestKey() + u"\\Names"));
    std::vector<std::u16string> names;
    reg->GetKeyNames(names);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"VID_0403+PID_6001+A50285BIA", longestKey}));
    reg->GetValueNames(names);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"", u"\\Device\\VCP0", longValue}));
    std::u16string text;
    EXPECT_TRUE(reg->ReadString(u"", text));
    EXPECT_EQ(text, u"default");
}

TEST_F(WinRegistryKeys, AMissingValueReadsAsMissing) {
    ASSERT_TRUE(reg->OpenKeyReadOnly(TestKey() + u"\\Ports"));
    std::u16string text = u"stale";
    std::int32_t integer = 5;
    // A failed ReadString empties text, while a failed ReadInteger leaves integer at 5.
    EXPECT_FALSE(reg->ValueExists(u"Count"));
    EXPECT_FALSE(reg->ReadString(u"Count", text));
    EXPECT_EQ(text, u"");
    EXPECT_FALSE(reg->ReadInteger(u"Count", integer));
    EXPECT_EQ(integer, 5);
    // A name cut short at a NUL would be another name.
    EXPECT_FALSE(reg->ValueExists(u"PortName" + std::u16string(1, u'\0') + u"x"));
    EXPECT_FALSE(reg->ReadString(u"PortName" + std::u16string(1, u'\0') + u"x", text));
}

// Tests run side by side, each in a process of its own, with their keys below one parent: the
// one that made the parent takes out its own keys only, not the others' with the parent.
TEST(WinRegistryTestKeys, ATestTakesOutOnlyTheKeysItMade) {
    // first writes before second, so it is the one that creates Shared.
    const std::u16string parent = TestKey() + u"\\Shared";
    WinRegistry factory;
    std::unique_ptr<Registry> reg = factory.Create();
    reg->SetRootKey(platform::RootKey::HKEY_LOCAL_MACHINE);
    {
        wintest::RegistryKeys second;
        {
            wintest::RegistryKeys first;
            ASSERT_TRUE(first.SetString(parent + u"\\First", u"Name", u"first"));
            ASSERT_TRUE(second.SetString(parent + u"\\Second", u"Name", u"second"));
        }
        // first is destroyed by now: its key is gone, and second's must remain.
        EXPECT_FALSE(reg->OpenKeyReadOnly(parent + u"\\First"));
        ASSERT_TRUE(reg->OpenKeyReadOnly(parent + u"\\Second")) << "the other test's key went too";
        std::u16string text;
        EXPECT_TRUE(reg->ReadString(u"Name", text));
        EXPECT_EQ(text, u"second");
        reg->CloseKey();
    }
    // Once second is destroyed, its key is gone too.
    EXPECT_FALSE(reg->OpenKeyReadOnly(parent + u"\\Second"));
    // The parent that neither could take out.
    ::RegDeleteKeyW(platform::win::LocalMachineKey(), wintest::Wide(parent));
    ::RegDeleteKeyW(platform::win::LocalMachineKey(), wintest::Wide(TestKey()));
}

}  // namespace
