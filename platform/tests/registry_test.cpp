/*
 * Exercises the registry API against a scratch root, where live changes are kept in
 * Registry/live.reg and survive a boot only if they were saved. The tests write values through
 * small helpers, read them back through the API, and in places look at the file text itself.
 * SaveToFlash followed by Boot forces the data through the file format, and handles opened before
 * the boot go on being used after it. Other tests cover deletion, damaged input, two processes
 * writing at once and the separation of roots.
 */
#include "plat/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plat/text.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Gives the UTF-16 bytes with the low byte first, as the registry stores text: u"abc" becomes 61
// 00 62 00 63 00. No terminator is added, so callers append u'\0' themselves when the case needs
// one.
Bytes wide(const std::u16string& s) {
    Bytes b;
    for (char16_t c : s) {
        b.push_back(static_cast<uint8_t>(c & 0xFF));
        b.push_back(static_cast<uint8_t>(c >> 8));
    }
    return b;
}

// Opens the key if it already exists, and also makes the missing keys along the path. The caller
// closes the handle.
HKEY create(HKEY root, const char16_t* path) {
    HKEY k = nullptr;
    DWORD disp = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp));
    return k;
}

// The size passed on is in bytes, not characters. Empty data goes in as a null pointer with size
// 0, which is a valid value and not an error.
LONG set(HKEY k, const char16_t* name, DWORD type, const Bytes& data) {
    return RegSetValueExW(k, name, 0, type, data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size()));
}

// Value as stored: its type and bytes, read with the size query first.
bool get(HKEY k, const char16_t* name, DWORD* type, Bytes* data) {
    DWORD size = 0;
    if (RegQueryValueExW(k, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS) return false;
    // The filler 0xEE makes bytes that the second query failed to write stand out in a comparison.
    // The final size check also catches a value whose two queries disagree about its length.
    data->assign(size, 0xEE);
    return RegQueryValueExW(k, name, nullptr, type, data->data(), &size) == ERROR_SUCCESS && size == data->size();
}

// A null name reads the unnamed value of the key. The type is checked as well, since four bytes of
// another type would also fit into v.
DWORD dwordOf(HKEY k, const char16_t* name) {
    DWORD v = 0, type = 0, size = 4;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    return v;
}

// Separates what is handed to RegSetValueExW from what must come back, because text types may gain
// terminators on the way.
struct ValueCase {
    const char* what;
    const char16_t* name;
    DWORD type;
    Bytes given;
    Bytes stored;
};

// Texts with inner nulls need an explicit length, or the string would end at the first one: 8 + 1
// + 8 + 2 = 19 characters for the two addresses. Their literal is split in two because "\010"
// would be read as a single octal escape. An empty multi_sz is the exception to the two-terminator
// rule and stays at one null, while binary, odd-sized dword and unknown types keep their exact
// bytes.
std::vector<ValueCase> valueCases() {
    return {
        {"dword", u"Baud", REG_DWORD, {0x40, 0x02, 0, 0}, {0x40, 0x02, 0, 0}},
        {"sz with terminator", u"Port", REG_SZ, wide(std::u16string(u"COM1:") + u'\0'),
         wide(std::u16string(u"COM1:") + u'\0')},
        {"sz without terminator gets one", u"Bare", REG_SZ, wide(u"abc"), wide(std::u16string(u"abc") + u'\0')},
        {"empty sz", u"Empty", REG_SZ, {}, {0, 0}},
        {"expand_sz", u"Exp", REG_EXPAND_SZ, wide(std::u16string(u"%X%\\y") + u'\0'),
         wide(std::u16string(u"%X%\\y") + u'\0')},
        {"multi_sz", u"IPAddress", REG_MULTI_SZ, wide(std::u16string(u"10.0.0.1\0" u"10.0.0.2\0\0", 19)),
         wide(std::u16string(u"10.0.0.1\0" u"10.0.0.2\0\0", 19))},
        {"multi_sz with one terminator gets two", u"Mask", REG_MULTI_SZ,
         wide(std::u16string(u"255.0.0.0\0", 10)), wide(std::u16string(u"255.0.0.0\0\0", 11))},
        {"empty multi_sz", u"None", REG_MULTI_SZ, wide(std::u16string(1, u'\0')), wide(std::u16string(1, u'\0'))},
        {"binary", u"Blob", REG_BINARY, {0x00, 0xFF, 0x7E}, {0x00, 0xFF, 0x7E}},
        {"empty binary", u"Nothing", REG_BINARY, {}, {}},
        {"dword of odd size kept raw", u"Odd", REG_DWORD, {1, 2}, {1, 2}},
        {"other type kept raw", u"Type9", 9, {9, 8, 7}, {9, 8, 7}},
        {"unnamed value", u"", REG_DWORD, {1, 0, 0, 0}, {1, 0, 0, 0}},
    };
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own scratch
// root and no keys left from another.
class RegistryTest : public ::testing::Test {
protected:
    k7test::ScratchRoot root_{"reg"};
};

TEST_F(RegistryTest, ValueTypesAndSizeRules) {
    HKEY k = create(HKEY_LOCAL_MACHINE, u"Comm\\NDISCom0");
    for (const auto& c : valueCases()) ASSERT_EQ(ERROR_SUCCESS, set(k, c.name, c.type, c.given)) << c.what;
    // Read back live, then once more after the file went through a save and a boot (parsed anew).
    for (int pass = 0; pass < 2; pass++) {
        for (const auto& c : valueCases()) {
            SCOPED_TRACE(std::string(c.what) + (pass ? " after boot" : ""));
            DWORD type = 0, size = 0;
            ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, c.name, nullptr, &type, nullptr, &size));
            EXPECT_EQ(c.type, type);
            EXPECT_EQ(c.stored.size(), size);
            Bytes got;
            ASSERT_TRUE(get(k, c.name, &type, &got));
            EXPECT_EQ(c.stored, got);
            // An empty value has no shorter buffer to try, and size() - 1 would wrap around to a
            // huge number.
            if (!c.stored.empty()) {
                Bytes small(c.stored.size() - 1, 0xEE);
                size = static_cast<DWORD>(small.size());
                EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(k, c.name, nullptr, &type, small.data(), &size));
                // On ERROR_MORE_DATA the size becomes the full length needed. For "abc" with its
                // terminator, a buffer of 7 bytes is refused and 8 is reported.
                EXPECT_EQ(c.stored.size(), size);
            }
        }
        // The first pass ends with this save and boot, so the second pass reads values parsed from
        // the file, through the same handle k.
        ASSERT_TRUE(k7::registry::SaveToFlash());
        ASSERT_TRUE(k7::registry::Boot());
    }
    DWORD size = 4;
    BYTE buf[4];
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(k, u"Missing", nullptr, nullptr, buf, &size));
    // A data buffer without a size pointer is refused even though the value exists, since the call
    // could not know how much room there is.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExW(k, u"Baud", nullptr, nullptr, buf, nullptr));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(k, u"Baud"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(k, u"Baud"));
    EXPECT_EQ(ERROR_SUCCESS, RegFlushKey(HKEY_LOCAL_MACHINE));
    RegCloseKey(k);
}

TEST_F(RegistryTest, TextsWithAnyCharacterSurviveTheFile) {
    // Each text strains the file format differently: quotes and a trailing backslash, characters
    // outside ASCII, control characters and line breaks, a surrogate pair beside a lone surrogate,
    // and a text of 300 characters.
    const std::u16string texts[] = {
        u"say \"hi\" C:\\dir\\",
        u"gr\u00F6\u00DFer \u20AC",
        u"tab\tcr\rlf\nbell\x07",
        u"pair \U0001F600 lone \xD800 x",
        std::u16string(300, u'w'),
    };
    HKEY k = create(HKEY_CURRENT_USER, u"Software\\Strings");
    for (size_t i = 0; i < std::size(texts); i++) {
        // Names carry a space and quotes, as in v0 "q", so that escaping is tested on the name
        // side of the line as well as in the value.
        std::u16string name = u"v" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u" \"q\"";
        ASSERT_EQ(ERROR_SUCCESS, set(k, name.c_str(), REG_SZ, wide(texts[i] + u'\0')));
    }
    Bytes blob(100);
    // The cast keeps the low eight bits, so the pattern wraps: index 37 gives 259, stored as 3.
    // The bytes thus spread over low and high values.
    for (size_t i = 0; i < blob.size(); i++) blob[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(ERROR_SUCCESS, set(k, u"blob", REG_BINARY, blob));
    ASSERT_TRUE(k7::registry::SaveToFlash());
    ASSERT_TRUE(k7::registry::Boot());
    for (size_t i = 0; i < std::size(texts); i++) {
        std::u16string name = u"v" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u" \"q\"";
        DWORD type;
        Bytes got;
        ASSERT_TRUE(get(k, name.c_str(), &type, &got)) << i;
        EXPECT_EQ(wide(texts[i] + u'\0'), got) << i;
    }
    DWORD type;
    Bytes got;
    ASSERT_TRUE(get(k, u"blob", &type, &got));
    EXPECT_EQ(blob, got);
    // Readable for a person: umlauts stand as UTF-8 in the file.
    EXPECT_NE(std::string::npos, root_.read("Registry/live.reg").find("\"v1 \\\"q\\\"\"=sz:\"gr\xC3\xB6\xC3\x9F" "er"));
    RegCloseKey(k);
}

TEST_F(RegistryTest, NamesMatchWithoutCaseAndKeepTheirCase) {
    // The leading backslash is accepted and does not become part of the path: the key is found
    // again below without it.
    HKEY k = create(HKEY_LOCAL_MACHINE, u"\\Software\\Varnolt\\K7Shell");
    ASSERT_EQ(ERROR_SUCCESS, set(k, u"UpdateFolder", REG_SZ, wide(std::u16string(u"\\VarnFlash\\update") + u'\0')));
    RegCloseKey(k);

    HKEY o = nullptr;
    DWORD disp = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\varnolt\\k7shell", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &o, &disp));
    // The differently cased path must reach the existing key. A second key would report that it
    // was created.
    EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), disp);
    // Replaces the data of the existing value but not the spelling of its name, which the
    // enumeration below still returns as first given.
    ASSERT_EQ(ERROR_SUCCESS, set(o, u"UPDATEFOLDER", REG_SZ, wide(std::u16string(u"x") + u'\0')));
    DWORD type;
    Bytes got;
    ASSERT_TRUE(get(o, u"updatefolder", &type, &got));
    EXPECT_EQ(wide(std::u16string(u"x") + u'\0'), got);
    WCHAR name[64];
    // On the way in, len is the room in characters including the terminator. On the way out it is
    // the name's length without it, so name and len together form the string.
    DWORD len = 64;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(o, 0, name, &len, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(std::u16string(u"UpdateFolder"), std::u16string(name, len));
    RegCloseKey(o);

    HKEY v = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software", 0, KEY_READ, &v));
    len = 64;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExW(v, 0, name, &len, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(std::u16string(u"Varnolt"), std::u16string(name, len));
    RegCloseKey(v);
    // The section header in the file also keeps the spelling used at creation, not that of the
    // later open.
    EXPECT_NE(std::string::npos, root_.read("Registry/live.reg").find("[HKEY_LOCAL_MACHINE\\Software\\Varnolt\\K7Shell]"));
}

TEST_F(RegistryTest, EnumerationAndKeyInfo) {
    HKEY k = create(HKEY_LOCAL_MACHINE, u"Ident");
    for (const char16_t* sub : {u"First", u"Second", u"ThirdLonger"}) RegCloseKey(create(k, sub));
    ASSERT_EQ(ERROR_SUCCESS, set(k, u"Name", REG_SZ, wide(std::u16string(u"K7-1") + u'\0')));
    ASSERT_EQ(ERROR_SUCCESS, set(k, u"Number", REG_DWORD, {7, 0, 0, 0}));

    std::vector<std::u16string> keys;
    WCHAR name[32];
    DWORD len;
    DWORD i = 0;
    for (;; i++) {
        // The call overwrites len with the length of the name it returned, so the full capacity
        // has to be set again before each round.
        len = 32;
        LONG e = RegEnumKeyExW(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (e == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(ERROR_SUCCESS, e);
        keys.emplace_back(name, len);
    }
    EXPECT_EQ((std::vector<std::u16string>{u"First", u"Second", u"ThirdLonger"}), keys);
    len = 5;  // "First" needs room for its terminator
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExW(k, 0, name, &len, nullptr, nullptr, nullptr, nullptr));

    DWORD type = 0, data = 0, dataLen = 4;
    len = 32;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(k, 1, name, &len, nullptr, &type, reinterpret_cast<LPBYTE>(&data),
                                           &dataLen));
    EXPECT_EQ(std::u16string(u"Number"), std::u16string(name, len));
    EXPECT_EQ(7u, data);
    len = 32;
    // Too small on purpose for value 0: "K7-1" with its terminator is 5 characters, or 10 bytes,
    // and that need is reported in dataLen.
    dataLen = 2;
    BYTE small[2];
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(k, 0, name, &len, nullptr, &type, small, &dataLen));
    EXPECT_EQ(10u, dataLen);
    len = 32;
    // Two values exist, at indexes 0 and 1, so index 2 is the first one past the end.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueW(k, 2, name, &len, nullptr, nullptr, nullptr, nullptr));

    DWORD subKeys, maxSub, values, maxName, maxValue;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &values,
                                              &maxName, &maxValue, nullptr, nullptr));
    EXPECT_EQ(3u, subKeys);
    // Name lengths are counted in characters without the terminator: 11 for "ThirdLonger" and 6
    // for "Number". The longest data is counted in bytes with it, so "K7-1" gives 10, more than
    // the 4 of the dword.
    EXPECT_EQ(11u, maxSub);
    EXPECT_EQ(2u, values);
    EXPECT_EQ(6u, maxName);
    EXPECT_EQ(10u, maxValue);
    RegCloseKey(k);
}

TEST_F(RegistryTest, DeleteKeyRemovesSubtreeAndInvalidatesHandles) {
    HKEY deep = create(HKEY_LOCAL_MACHINE, u"Comm\\NDISCom1\\Parms\\TcpIP");
    ASSERT_EQ(ERROR_SUCCESS, set(deep, u"IpAddress", REG_SZ, wide(std::u16string(u"10.1.2.3") + u'\0')));
    HKEY keep = create(HKEY_LOCAL_MACHINE, u"Comm\\NDISCom0");
    HKEY comm = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Comm", 0, KEY_ALL_ACCESS, &comm));

    // An empty name would mean the open key itself, and deleting that is refused.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegDeleteKeyW(comm, u""));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyW(comm, u"NoSuch\\Key"));
    // The key goes with everything below it, here Parms and TcpIP, although deep is still open on
    // the lowest key. The name matches without regard to case.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(comm, u"ndiscom1"));

    HKEY k = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Comm\\NDISCom1\\Parms", 0, KEY_READ, &k));
    DWORD size = 0;
    // The handle itself is still open, but its key is gone, which gives ERROR_BADKEY for both
    // reads and writes. A write must not bring the deleted key back.
    EXPECT_EQ(ERROR_BADKEY, RegQueryValueExW(deep, u"IpAddress", nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(ERROR_BADKEY, set(deep, u"x", REG_DWORD, {1, 0, 0, 0}));
    // A handle to a sibling key has to keep working after the deletion.
    EXPECT_EQ(ERROR_SUCCESS, set(keep, u"Port", REG_SZ, wide(std::u16string(u"COM1:") + u'\0')));
    EXPECT_EQ(root_.read("Registry/live.reg").find("NDISCom1"), std::string::npos);

    RegCloseKey(deep);
    RegCloseKey(keep);
    RegCloseKey(comm);
    // A closed handle is a different case from a deleted key: it gives ERROR_INVALID_HANDLE, on a
    // second close as well as on use.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(comm));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegOpenKeyExW(comm, u"x", 0, KEY_READ, &k));
}

TEST_F(RegistryTest, TwoProcessesChangingAtOnceLoseNoUpdate) {
    // The key is made before the fork, so both children can simply open it and compete only over
    // the values.
    RegCloseKey(create(HKEY_LOCAL_MACHINE, u"Shared"));
    constexpr int kPerProcess = 60;
    pid_t kids[2];
    for (int p = 0; p < 2; p++) {
        kids[p] = fork();
        if (kids[p] == 0) {
            // Failures are counted and passed on through the exit code, because a failed EXPECT in
            // a forked child would not reach the parent's test result.
            int bad = 0;
            for (int i = 0; i < kPerProcess; i++) {
                HKEY k = nullptr;
                if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Shared", 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) bad++;
                std::u16string name = k7::Widen(k7::StrFormat("p%d-%d", p, i));
                DWORD v = static_cast<DWORD>(i);
                if (RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != ERROR_SUCCESS)
                    bad++;
                RegCloseKey(k);
            }
            // _exit skips destructors and exit handlers, so the child neither tears down the
            // copied fixture nor carries on with the parent's tests.
            _exit(bad ? 1 : 0);
        }
    }
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(kid, waitpid(kid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Shared", 0, KEY_READ, &k));
    DWORD values = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                                              nullptr, nullptr, nullptr, nullptr));
    // The names run from p0-0 to p1-59 and none occurs twice, so 120 values must exist. If one
    // process wrote back a stale copy of the registry, the other's value would vanish and the
    // count would fall short.
    EXPECT_EQ(2u * kPerProcess, values);
    EXPECT_EQ(static_cast<DWORD>(kPerProcess - 1), dwordOf(k, u"p1-59"));
    RegCloseKey(k);
}

TEST_F(RegistryTest, BootStartsFromSavedCopyElseDefault) {
    // This text covers what a hand-written file may hold: the short root name HKLM, spaces around
    // the equals sign, comments after a semicolon, CRLF line ends, and lists continued after a
    // backslash. The @ stands for the unnamed value. The name with the bytes F6 and DF is not
    // valid UTF-8 and must be read as Windows-1252.
    root_.write("Registry/default.reg",
                "; factory registry\r\n"
                "[HKLM\\Comm\\NDISCom0]\r\n"
                "\"Port\" = sz:\"COM1:\"\r\n"
                "\"Baud\"=dword:240   ; 576\r\n"
                "\"Dns\"=multi_sz:\"10.0.0.1\",\\\r\n"
                "   \"10.0.0.2\"\r\n"
                "\"Mac\"=hex:00,01,\\\r\n"
                "  02\r\n"
                "@=dword:00000001\r\n"
                "\"Gr\xF6\xDF" "e\"=sz:\"1252 text\"\r\n"
                "[HKEY_CURRENT_USER\\Empty]\r\n");
    HKEY k = nullptr;
    // No Boot call comes before this, so the first access must itself bring in the default
    // registry.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Comm\\NDISCom0", 0, KEY_READ, &k));
    // Digits after dword: are hexadecimal, so 240 in the file means 0x240, or 576 in decimal.
    EXPECT_EQ(0x240u, dwordOf(k, u"Baud"));
    EXPECT_EQ(1u, dwordOf(k, nullptr));
    DWORD type;
    Bytes got;
    ASSERT_TRUE(get(k, u"Port", &type, &got));
    EXPECT_EQ(wide(std::u16string(u"COM1:") + u'\0'), got);
    ASSERT_TRUE(get(k, u"Dns", &type, &got));
    EXPECT_EQ(wide(std::u16string(u"10.0.0.1\0" u"10.0.0.2\0\0", 19)), got);
    ASSERT_TRUE(get(k, u"Mac", &type, &got));
    EXPECT_EQ((Bytes{0, 1, 2}), got);
    EXPECT_TRUE(get(k, u"gr\u00F6\u00DFe", &type, &got));
    HKEY e = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, u"Empty", 0, KEY_READ, &e));
    RegCloseKey(e);

    // Saved copy wins over the default; an unsaved change is gone after the boot.
    EXPECT_FALSE(k7::registry::HasSavedCopy());
    HKEY w = create(HKEY_LOCAL_MACHINE, u"Comm\\NDISCom0");
    // The bytes stand lowest first, so 80 25 00 00 is 0x2580, the number expected after the boot.
    ASSERT_EQ(ERROR_SUCCESS, set(w, u"Baud", REG_DWORD, {0x80, 0x25, 0, 0}));
    ASSERT_TRUE(k7::registry::SaveToFlash());
    EXPECT_TRUE(k7::registry::HasSavedCopy());
    // Made after the save, this change and the next reach only the live registry, and the boot
    // must drop both.
    ASSERT_EQ(ERROR_SUCCESS, set(w, u"Baud", REG_DWORD, {1, 0, 0, 0}));
    ASSERT_EQ(ERROR_SUCCESS, set(w, u"Unsaved", REG_DWORD, {1, 0, 0, 0}));
    ASSERT_TRUE(k7::registry::Boot());
    EXPECT_EQ(0x2580u, dwordOf(k, u"Baud"));
    DWORD size = 0;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(k, u"Unsaved", nullptr, nullptr, nullptr, &size));

    ASSERT_TRUE(k7::registry::DeleteFromFlash());
    // Deleting again when no saved copy is left still counts as success.
    EXPECT_TRUE(k7::registry::DeleteFromFlash());
    EXPECT_FALSE(k7::registry::HasSavedCopy());
    ASSERT_TRUE(k7::registry::Boot());
    // With the saved copy gone, the boot falls back to the default file and its 0x240.
    EXPECT_EQ(0x240u, dwordOf(k, u"Baud"));

    // Neither copy: the live registry starts empty.
    RegCloseKey(k);
    RegCloseKey(w);
    ASSERT_EQ(0, unlink(root_.at("Registry/default.reg").c_str()));
    ASSERT_TRUE(k7::registry::Boot());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Comm", 0, KEY_READ, &k));
}

TEST_F(RegistryTest, UnreadableLinesAreReportedAndKept) {
    const std::string text =
        "[HKEY_LOCAL_MACHINE\\Good]\n"
        "\"A\"=dword:00000005\n"
        "\"B\"=dword:xyz\n"
        "\"C\"=sz:\"unterminated\n"
        "garbage line\n"
        "[NOROOT\\X]\n"
        "\"D\"=dword:1\n"
        "\"E\"=hex:0g\n"
        "\"F\"=dword:00000006\n";
    // The damaged text is put in place before the test first touches the registry, so the open
    // below has to parse it. A bad line must cost only itself, while an unknown root also takes
    // the values beneath it, which is why D is not counted in Good either.
    root_.write("Registry/live.reg", text);
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Good", 0, KEY_ALL_ACCESS, &k));
    EXPECT_EQ(5u, dwordOf(k, u"A"));
    DWORD values = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                                              nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(1u, values);  // F stands below the unknown root, so it is not in Good
    ASSERT_EQ(ERROR_SUCCESS, set(k, u"New", REG_DWORD, {1, 0, 0, 0}));
    // The copy must hold the whole original text, readable lines included, and it is checked after
    // a change has been made to the live registry.
    EXPECT_EQ(text, root_.read("Registry/live.reg.bad"));
    RegCloseKey(k);
}

TEST_F(RegistryTest, TwoRootsStayApart) {
    HKEY k = create(HKEY_LOCAL_MACHINE, u"Ident");
    ASSERT_EQ(ERROR_SUCCESS, set(k, u"Name", REG_SZ, wide(std::u16string(u"A") + u'\0')));
    // The child takes a scratch root of its own, which must not show the parent's Ident key. The
    // return codes 1, 2 and 3 tell which step failed.
    int rc = k7test::RunInChild([] {
        k7test::ScratchRoot other("reg-other");
        HKEY c = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Ident", 0, KEY_READ, &c) != ERROR_FILE_NOT_FOUND) return 1;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Ident", 0, nullptr, 0, 0, nullptr, &c, nullptr) != ERROR_SUCCESS)
            return 2;
        DWORD v = 9;
        return RegSetValueExW(c, u"Other", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) == ERROR_SUCCESS ? 0 : 3;
    });
    EXPECT_EQ(0, rc);
    DWORD size = 0;
    // Both roots now have a key named Ident, but the child's value must not appear through the
    // parent's handle.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(k, u"Other", nullptr, nullptr, nullptr, &size));
    RegCloseKey(k);
}

}  // namespace
