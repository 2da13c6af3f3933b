/*
 * Exercises MemoryRegistry, an in-memory registry that is filled either from .reg export text or
 * by direct setters, and read through sessions made by Create. Each session holds its own current
 * key: OpenKeyReadOnly sets it, CloseKey clears it, and every read and listing acts on it. The
 * tests show that loading is all or nothing, that key and value names match without regard to case
 * but keep their first spelling and insertion order, that reads check the value type, and that
 * refused opens leave the current key unchanged.
 */
#include "platform/MemoryRegistry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using platform::MemoryRegistry;
using platform::Registry;

namespace {

// Both helpers wrap the out-parameter getters so results can be compared directly. They read the
// session's current key.
std::vector<std::u16string> KeyNames(Registry& r) {
    std::vector<std::u16string> n;
    r.GetKeyNames(n);
    return n;
}

std::vector<std::u16string> ValueNames(Registry& r) {
    std::vector<std::u16string> n;
    r.GetValueNames(n);
    return n;
}

// Covers the harder parts of the format: a UTF-8 BOM, a version 5 header, CRLF endings, a comment
// line, @ for the default value, escaped quotes and backslashes, a hex line continued after a
// trailing backslash, and the hex(2) and hex(4) typed forms.
const char kExport[] =
    "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; a comment line\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum]\r\n"
    "\"Count\"=dword:00000002\r\n"
    "\"0\"=\"USB\\\\VID_04D8&PID_C9B5\\\\5&1A2B\"\r\n"
    "\"1\"=\"say \\\"hi\\\"\"\r\n"
    "@=\"default\"\r\n"
    "\"Bin\"=hex:01,02,\\\r\n"
    "  0a,ff\r\n"
    "\"Big\"=dword:FFFFFFFF\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n"
    "\"\\\\Device\\\\VCP0\"=\"COM7\"\r\n"
    "\"Ut\"=\"Fel p\xC3\xA5 enhet\"\r\n"
    "\"Exp\"=hex(2):43,00,4f,00,4d,00,33,00,00,00\r\n"
    "\"D4\"=hex(4):0a,00,00,00\r\n";

}  // namespace

TEST(MemoryRegistry, LoadsAnExportWithEveryValueForm) {
    MemoryRegistry reg;
    std::string err;
    ASSERT_TRUE(reg.LoadRegText(kExport, &err)) << err;
    auto r = reg.Create();
    // Every key in the export is under HKEY_LOCAL_MACHINE; another root is refused when loading.
    r->SetRootKey(platform::RootKey::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(r->OpenKeyReadOnly(u"\\SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum"));
    std::int32_t n = 0;
    EXPECT_TRUE(r->ReadInteger(u"Count", n));
    EXPECT_EQ(n, 2);
    std::u16string s;
    EXPECT_TRUE(r->ReadString(u"0", s));
    // The doubled backslash in the .reg string reads back as one backslash.
    EXPECT_EQ(s, u"USB\\VID_04D8&PID_C9B5\\5&1A2B");
    EXPECT_TRUE(r->ReadString(u"1", s));
    EXPECT_EQ(s, u"say \"hi\"");
    // The @ value is read with the empty name.
    EXPECT_TRUE(r->ReadString(u"", s));
    EXPECT_EQ(s, u"default");
    EXPECT_TRUE(r->ValueExists(u"Bin"));
    EXPECT_TRUE(r->ReadInteger(u"Big", n));
    // dword FFFFFFFF keeps its bits in a signed 32-bit integer, which gives -1.
    EXPECT_EQ(n, -1);
    // Value names keep their file order, and the default value's empty name is listed in its
    // place.
    EXPECT_EQ(ValueNames(*r), (std::vector<std::u16string>{u"Count", u"0", u"1", u"", u"Bin", u"Big"}));

    // The current key here has no HARDWARE subkey, so a path without a leading backslash is
    // resolved from the root.
    ASSERT_TRUE(r->OpenKeyReadOnly(u"HARDWARE\\DEVICEMAP\\SERIALCOMM"));
    EXPECT_TRUE(r->ReadString(u"\\Device\\VCP0", s));
    EXPECT_EQ(s, u"COM7");
    EXPECT_TRUE(r->ReadString(u"Ut", s));
    EXPECT_EQ(s, u"Fel p\u00e5 enhet");
    EXPECT_TRUE(r->ReadString(u"Exp", s));  // REG_EXPAND_SZ reads as text
    EXPECT_EQ(s, u"COM3");
    // The hex(4) bytes are read as a dword, lowest byte first.
    EXPECT_TRUE(r->ReadInteger(u"D4", n));
    EXPECT_EQ(n, 10);
}

TEST(MemoryRegistry, Regedit4HeaderAndKeyRemoval) {
    MemoryRegistry reg;
    // REGEDIT4 with LF endings is accepted. A [-key] line deletes the key and its values even when
    // the same text created it earlier, and its sibling C is kept.
    ASSERT_TRUE(reg.LoadRegText("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A\\B]\n\"x\"=\"1\"\n[HKEY_LOCAL_MACHINE\\A\\C]\n"
                                "[-HKEY_LOCAL_MACHINE\\A\\B]\n"));
    auto r = reg.Create();
    EXPECT_FALSE(r->OpenKeyReadOnly(u"\\A\\B"));
    ASSERT_TRUE(r->OpenKeyReadOnly(u"\\A"));
    EXPECT_EQ(KeyNames(*r), std::vector<std::u16string>{u"C"});
}

TEST(MemoryRegistry, MalformedTextIsRefusedAndChangesNothing) {
    struct Case {
        const char* text;
    } cases[] = {
        {""},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"1\"\n"},                   // no header
        {"REGEDIT5\n"},                                                // unknown header
        {"REGEDIT4\n\"x\"=\"1\"\n"},                                  // value outside a key
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\n"},                        // no closing bracket
        {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n"},                        // other root
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"open\n"},         // unterminated text
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"a\\q\"\n"},       // unknown escape
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=dword:123456789\n"},  // nine digits
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=dword:12g4\n"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=hex:1,02\n"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=hex(zz):01\n"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=text\n"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"\"1\"\n"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\\\\B]\n"},                  // empty key name
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"\xC3\"\n"},       // broken UTF-8
    };
    // Each case gets a fresh registry that already holds Keep\v. A refused load must return false,
    // give a reason, add no key A even when the A line was valid, and keep Keep intact. Rejected
    // forms also include single-digit hex bytes, non-hex dword digits, a bad hex type, an unquoted
    // value and a missing "=".
    for (const auto& c : cases) {
        MemoryRegistry reg;
        reg.SetString(u"Keep", u"v", u"1");
        std::string err;
        EXPECT_FALSE(reg.LoadRegText(c.text, &err)) << c.text;
        EXPECT_FALSE(err.empty()) << c.text;
        auto r = reg.Create();
        EXPECT_FALSE(r->OpenKeyReadOnly(u"A")) << c.text;
        ASSERT_TRUE(r->OpenKeyReadOnly(u"Keep"));
        EXPECT_EQ(ValueNames(*r), std::vector<std::u16string>{u"v"});
    }
}

TEST(MemoryRegistry, NamesIgnoreCaseAndKeepTheirOrderAndSpelling) {
    MemoryRegistry reg;
    // AddKey takes paths with or without a leading backslash and in any case. The spelling given
    // first, Zeta, is the one that is kept.
    reg.AddKey(u"\\SYSTEM\\Enum\\Zeta");
    reg.AddKey(u"SYSTEM\\ENUM\\alpha");
    reg.SetString(u"system\\enum\\ZETA", u"PortName", u"ttyACM0");
    // A value name written in another case replaces the existing value. The value keeps its place
    // and its first spelling, PortName.
    reg.SetString(u"SYSTEM\\Enum\\Zeta", u"portname", u"ttyACM1");  // replaces in place
    reg.SetDword(u"SYSTEM\\Enum\\Zeta", u"B", 1);
    reg.SetString(u"SYSTEM\\Enum\\\u00c5ngstr\u00f6m", u"x", u"y");
    auto r = reg.Create();
    ASSERT_TRUE(r->OpenKeyReadOnly(u"\\system\\enum"));
    // Subkeys are listed in insertion order, not sorted.
    EXPECT_EQ(KeyNames(*r), (std::vector<std::u16string>{u"Zeta", u"alpha", u"\u00c5ngstr\u00f6m"}));
    // A trailing backslash is accepted when opening.
    ASSERT_TRUE(r->OpenKeyReadOnly(u"\\SYSTEM\\ENUM\\zeta\\"));
    EXPECT_EQ(ValueNames(*r), (std::vector<std::u16string>{u"PortName", u"B"}));
    std::u16string s;
    EXPECT_TRUE(r->ReadString(u"PORTNAME", s));
    EXPECT_EQ(s, u"ttyACM1");
    // The case-blind match also covers non-ASCII letters such as the Å in this name.
    EXPECT_TRUE(r->OpenKeyReadOnly(u"\\SYSTEM\\ENUM\\\u00e5NGSTR\u00d6M"));
    // A doubled backslash gives an empty path part, so the open fails.
    EXPECT_FALSE(r->OpenKeyReadOnly(u"\\SYSTEM\\\\ENUM"));
    EXPECT_FALSE(r->OpenKeyReadOnly(u"\\SYSTEM\\Enum\\Zeta\\Device Parameters"));
}

TEST(MemoryRegistry, AValueOfAnotherTypeReadsAsMissing) {
    MemoryRegistry reg;
    reg.SetString(u"K", u"Text", u"12");
    reg.SetDword(u"K", u"Num", 12);
    reg.SetBinary(u"K", u"Bin", {1, 2, 3, 4});
    auto r = reg.Create();
    ASSERT_TRUE(r->OpenKeyReadOnly(u"\\K"));
    // Reads check the type. A failed ReadInteger leaves n unchanged at 77, while a failed
    // ReadString clears s, as the lines below show. ValueExists ignores the type.
    std::int32_t n = 77;
    std::u16string s = u"stale";
    EXPECT_FALSE(r->ReadInteger(u"Text", n));
    EXPECT_FALSE(r->ReadInteger(u"Bin", n));
    EXPECT_FALSE(r->ReadInteger(u"None", n));
    EXPECT_EQ(n, 77);
    EXPECT_FALSE(r->ReadString(u"Num", s));
    EXPECT_TRUE(s.empty());
    s = u"stale";
    EXPECT_FALSE(r->ReadString(u"Bin", s));
    EXPECT_TRUE(s.empty());
    EXPECT_FALSE(r->ReadString(u"None", s));
    for (auto name : {u"Text", u"Num", u"Bin"}) EXPECT_TRUE(r->ValueExists(name));
    EXPECT_FALSE(r->ValueExists(u"None"));
}

TEST(MemoryRegistry, SessionsHaveOneCurrentKey) {
    MemoryRegistry reg;
    reg.SetString(u"A", u"a", u"1");
    reg.SetString(u"B", u"b", u"2");
    // SetUnopenable leaves the key listed under its parent but makes every open of it fail.
    reg.SetUnopenable(u"A\\Locked");
    auto r1 = reg.Create();
    auto r2 = reg.Create();
    // No key is current at first and after CloseKey.
    EXPECT_TRUE(KeyNames(*r1).empty());
    EXPECT_FALSE(r1->ValueExists(u"a"));
    ASSERT_TRUE(r1->OpenKeyReadOnly(u"\\A"));
    ASSERT_TRUE(r2->OpenKeyReadOnly(u"\\B"));
    EXPECT_TRUE(r1->ValueExists(u"a"));
    EXPECT_FALSE(r1->ValueExists(u"b"));
    // An unopenable key is listed by its parent but does not open; the current key stays.
    EXPECT_EQ(KeyNames(*r1), std::vector<std::u16string>{u"Locked"});
    EXPECT_FALSE(r1->OpenKeyReadOnly(u"\\A\\Locked"));
    EXPECT_TRUE(r1->ValueExists(u"a"));
    r1->CloseKey();
    EXPECT_FALSE(r1->ValueExists(u"a"));
    EXPECT_TRUE(ValueNames(*r1).empty());
    EXPECT_TRUE(r2->ValueExists(u"b"));
    // Three opens were attempted: \A, \B and the refused \A\Locked. The refused one is counted
    // too.
    EXPECT_EQ(reg.OpenCount(), 3);
}
