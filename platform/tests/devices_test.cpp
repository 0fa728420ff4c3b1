/*
 * Checks how a device name such as FLS1: finds its driver and what the flash and hardware drivers
 * do when controlled. The helpers open and control devices through the same Windows-style calls
 * that programs use. Which driver answers depends on the built-in list in the registry or its
 * defaults, on registrations made at run time, and on added drivers that report a device as
 * present. The registry, the registrations and the files under dev belong to the root, so the
 * tests look at them from child processes and from a second root as well.
 */
#include "plat/devices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>

#include "device_handles.h"
#include "plat/files.h"
#include "plat/registry.h"
#include "plat/root.h"
#include "testutil.h"

namespace {

// Opens a device as its callers do; null when it is absent (last error says why).
HANDLE open(const char* name, DWORD access = GENERIC_READ | GENERIC_WRITE, DWORD disposition = OPEN_EXISTING) {
    // Widens byte by byte, which is enough for the plain ASCII names used here.
    std::u16string w;
    for (const char* p = name; *p; p++) w.push_back(static_cast<char16_t>(*p));
    HANDLE h = CreateFileW(w.c_str(), access, 0, nullptr, disposition, 0, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// When the device is absent no other call follows the failed open, so the caller can read its
// reason from GetLastError.
bool present(const char* name) {
    HANDLE h = open(name);
    if (h) CloseHandle(h);
    return h != nullptr;
}

BOOL control(HANDLE h, DWORD code, const void* in = nullptr, DWORD inSize = 0, void* out = nullptr,
             DWORD outSize = 0, DWORD* returned = nullptr) {
    // Takes the byte count when the caller does not ask for it, since a call without an overlapped
    // structure needs somewhere to put it.
    DWORD got = 0;
    return DeviceIoControl(h, code, const_cast<void*>(in), inSize, out, outSize, returned ? returned : &got,
                           nullptr);
}

void setText(HKEY k, const char16_t* name, const std::u16string& text) {
    // The stored size is in bytes and includes the terminator: "K7" is three UTF-16 units, so 6
    // bytes. The helper returns void because gtest's ASSERT macros return from the function
    // without a value.
    std::u16string t = text + u'\0';
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(t.data()),
                                            static_cast<DWORD>(t.size() * 2)));
}

// A subkey of Drivers\BuiltIn; without a prefix it gets only an unnamed value (a driver setting).
void builtIn(const char16_t* key, const char16_t* prefix, DWORD index, const char16_t* dll) {
    HKEY k = nullptr;
    std::u16string path = std::u16string(u"Drivers\\BuiltIn\\") + key;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, 0, nullptr, &k, nullptr));
    if (prefix) setText(k, u"Prefix", prefix);
    if (dll) setText(k, u"Dll", dll);
    // With a prefix the number is stored as Index. Without one it becomes the key's unnamed value,
    // so the key does not describe a device at all.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, prefix ? u"Index" : nullptr, 0, REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&index), 4));
    RegCloseKey(k);
}

// An endpoint driver of the kind the serial, LON and CAPI areas add: present when dev/<name> is.
class EndpointDriver : public k7::devices::Driver {
public:
    // The instances are handed over to the device layer and out of the test's reach, so closing is
    // counted in a static.
    static std::atomic<int> closed;
    class Inst : public k7::devices::DeviceInstance {
        void Close() override { closed++; }
    };
    bool Present(const std::string& name) override {
        struct stat st;
        return stat(k7::RootFile("dev/" + name).c_str(), &st) == 0;
    }
    // Opening cannot fail here, so when EPT1: is not found, the refusal must come from Present.
    std::unique_ptr<k7::devices::DeviceInstance> Open(const std::string&, DWORD, DWORD*) override {
        return std::make_unique<Inst>();
    }
};
std::atomic<int> EndpointDriver::closed{0};

class DevicesTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so each starts with its own empty registry,
    // registrations and dev folder.
    k7test::ScratchRoot root_{"dev"};
};

TEST(DeviceNames, OnlyThreeLettersADigitAndAColon) {
    struct {
        const char16_t* path;
        const char* name;
    } cases[] = {
        {u"FLS1:", "FLS1"}, {u"sql0:", "SQL0"}, {u"Com9:", "COM9"}, {u"COM10:", nullptr}, {u"COM1", nullptr},
        {u"CO1:", nullptr}, {u"C0M1:", nullptr}, {u"COM1:x", nullptr}, {u"\\COM1:", nullptr}, {u"", nullptr},
        {u"\u00C4BC1:", nullptr},
    };
    for (const auto& c : cases) {
        std::string n;
        // An accepted name comes back in upper case and without its colon. The refused ones have
        // two digits, no colon, too few letters, a digit among the letters, text before or after
        // the name, or a letter outside ASCII.
        EXPECT_EQ(c.name != nullptr, k7::ParseDeviceName(c.path, &n)) << c.name;
        if (c.name) {
            EXPECT_EQ(c.name, n);
        }
    }
    std::string n;
    EXPECT_FALSE(k7::ParseDeviceName(nullptr, &n));
}

TEST_F(DevicesTest, DefaultBuiltInsAreFlashAndHardware) {
    EXPECT_TRUE(present("FLS1:"));
    EXPECT_TRUE(present("hwd0:"));
    EXPECT_FALSE(present("DSK1:"));
    EXPECT_EQ(ERROR_DEV_NOT_EXIST, GetLastError());
    EXPECT_FALSE(present("SQL0:"));
    EXPECT_EQ(nullptr, k7::devices::DriverFor("DSK1"));
    // DriverFor takes the name without the colon and accepts lower case.
    EXPECT_NE(nullptr, k7::devices::DriverFor("fls1"));

    // Settings of other drivers under BuiltIn (no Prefix/Index/Dll) leave the defaults alone.
    builtIn(u"Serial5", nullptr, 1, nullptr);
    EXPECT_TRUE(present("FLS1:"));
    EXPECT_TRUE(present("HWD0:"));
}

TEST_F(DevicesTest, BuiltInListOfTheRootReplacesTheDefaults) {
    builtIn(u"Disk", u"DSK", 1, u"flash.dll");
    // The prefix in lower case and the Dll with a folder and capitals must still lead to the
    // hardware driver.
    builtIn(u"Hardware", u"hwd", 0, u"\\Windows\\HWDRV.DLL");
    builtIn(u"Missing", u"ABC", 2, u"nosuch.dll");
    // The index has to be a single digit. The entry with 10 is ignored, and the check of XYZ0:
    // below makes sure it is not cut down to a digit.
    builtIn(u"BadIndex", u"XYZ", 10, u"flash.dll");
    EXPECT_TRUE(present("DSK1:"));
    EXPECT_TRUE(present("HWD0:"));
    EXPECT_FALSE(present("FLS1:"));
    EXPECT_EQ(ERROR_DEV_NOT_EXIST, GetLastError());
    EXPECT_FALSE(present("ABC2:"));
    // The entry is in the list but its driver is unknown, which is told apart from a name that is
    // not listed, such as FLS1: above.
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
    EXPECT_FALSE(present("XYZ0:"));

    // DSK1 is served by the flash driver: the same controls.
    HANDLE h = open("DSK1:");
    ASSERT_NE(nullptr, h);
    EXPECT_TRUE(control(h, 0x80530006));
    // Reading the saved copy shows that the control really reached the flash driver under the new
    // name.
    EXPECT_TRUE(k7::registry::HasSavedCopy());
    CloseHandle(h);
}

TEST_F(DevicesTest, RegistrationsAreRootWideUntilBoot) {
    EXPECT_FALSE(present("TST3:"));
    HANDLE reg = RegisterDevice(u"tst", 3, u"hwdrv.dll", 0);
    ASSERT_NE(nullptr, reg);
    EXPECT_TRUE(present("TST3:"));
    HANDLE h = open("TST3:");
    char version[32] = {};
    // The version query is answered by the hardware driver, so success shows which driver the
    // registration chose.
    EXPECT_TRUE(control(h, 0x30000, nullptr, 0, version, sizeof version));
    CloseHandle(h);

    struct {
        const char16_t* prefix;
        DWORD index;
        const char16_t* dll;
        DWORD err;
    } refused[] = {
        {u"TST", 3, u"flash.dll", ERROR_ALREADY_EXISTS}, {u"FLS", 1, u"flash.dll", ERROR_ALREADY_EXISTS},
        {u"TST", 4, u"nosuch.dll", ERROR_MOD_NOT_FOUND}, {u"TS", 4, u"flash.dll", ERROR_INVALID_PARAMETER},
        {u"TST", 10, u"flash.dll", ERROR_INVALID_PARAMETER}, {u"T1T", 4, u"flash.dll", ERROR_INVALID_PARAMETER},
    };
    for (const auto& r : refused) {
        // Clears the last error, so a value left over from the row before cannot pass for the one
        // expected.
        SetLastError(0);
        EXPECT_EQ(nullptr, RegisterDevice(r.prefix, r.index, r.dll, 0));
        EXPECT_EQ(r.err, GetLastError());
    }

    // The child did not register anything itself, so finding the device shows that the
    // registration belongs to the root.
    EXPECT_EQ(0, k7test::RunInChild([] { return present("TST3:") ? 0 : 1; }));
    EXPECT_TRUE(DeregisterDevice(reg));
    EXPECT_FALSE(present("TST3:"));
    // The first call used the registration up, so the same handle is refused now.
    EXPECT_FALSE(DeregisterDevice(reg));

    // A registration made by another process stays after it ended, until the next boot.
    ASSERT_EQ(0, k7test::RunInChild([] { return RegisterDevice(u"TST", 5, u"Flash.DLL", 7) ? 0 : 1; }));
    EXPECT_TRUE(present("TST5:"));
    k7::devices::Boot();
    EXPECT_FALSE(present("TST5:"));
}

TEST_F(DevicesTest, EndpointDevicesAndRegistrationOverThem) {
    k7::devices::AddDriver("endpoint.dll", std::make_shared<EndpointDriver>());
    EXPECT_FALSE(present("EPT1:"));
    root_.write("dev/EPT1", "");
    // The counter is shared by the whole process and not reset, so only its increase is compared.
    int before = EndpointDriver::closed;
    EXPECT_TRUE(present("EPT1:"));
    // present() opens the device and closes it again, which must reach the instance's Close
    // exactly once.
    EXPECT_EQ(before + 1, EndpointDriver::closed);

    // The endpoint's device may be registered (as a port driver does for its COM port); the
    // registration then decides which driver serves it.
    HANDLE reg = RegisterDevice(u"EPT", 1, u"hwdrv.dll", 0);
    ASSERT_NE(nullptr, reg);
    HANDLE h = open("EPT1:");
    char version[32] = {};
    // EndpointDriver's instance overrides nothing but Close, so an answer to the version query
    // shows that the registered driver took over.
    EXPECT_TRUE(control(h, 0x30000, nullptr, 0, version, sizeof version));
    CloseHandle(h);
    DeregisterDevice(reg);

    EXPECT_FALSE(control(reinterpret_cast<HANDLE>(0x12345678), 0x30000));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST_F(DevicesTest, FlashControlsStoreDeleteAndPrepare) {
    // Opening with no access rights and CREATE_ALWAYS must work too, as a device is not created
    // the way a file is.
    HANDLE h = open("FLS1:", 0, CREATE_ALWAYS);
    ASSERT_NE(nullptr, h);
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Ident", 0, nullptr, 0, 0, nullptr, &k, nullptr));
    setText(k, u"Name", u"K7");

    EXPECT_TRUE(control(h, 0x80530006));
    ASSERT_TRUE(root_.exists("Registry/saved.reg"));
    // Storing makes saved.reg an exact copy of the live registry, including the Ident key made
    // just before.
    EXPECT_EQ(root_.read("Registry/live.reg"), root_.read("Registry/saved.reg"));
    EXPECT_TRUE(control(h, 0x80530007));
    EXPECT_FALSE(root_.exists("Registry/saved.reg"));
    EXPECT_TRUE(control(h, 0x80530007));  // nothing stored is no failure
    EXPECT_FALSE(root_.exists("run/prepared/FLS1"));
    EXPECT_TRUE(control(h, 0x80530004));
    EXPECT_TRUE(root_.exists("run/prepared/FLS1"));
    EXPECT_FALSE(control(h, 0x80530005));
    EXPECT_EQ(ERROR_INVALID_FUNCTION, GetLastError());

    // The refuse file lists control codes, one to a line, with or without the 0x. Those listed
    // fail with ERROR_GEN_FAILURE, and 0x80530007, which is not listed, still works.
    root_.write("dev/FLS1.refuse", "0x80530004\n80530006\n");
    EXPECT_FALSE(control(h, 0x80530006));
    EXPECT_EQ(ERROR_GEN_FAILURE, GetLastError());
    // A refused control must not do its work: the copy was deleted above and must not have come
    // back.
    EXPECT_FALSE(root_.exists("Registry/saved.reg"));
    EXPECT_FALSE(control(h, 0x80530004));
    EXPECT_TRUE(control(h, 0x80530007));
    CloseHandle(h);
    RegCloseKey(k);
}

TEST_F(DevicesTest, HardwareVersionAndPoolVariables) {
    HANDLE h = open("HWD0:");
    ASSERT_NE(nullptr, h);
    char version[32];
    // Filling the buffer first means the comparison succeeds only if the driver writes the
    // terminator itself.
    memset(version, 'x', sizeof version);
    DWORD got = 0;
    ASSERT_TRUE(control(h, 0x30000, nullptr, 0, version, sizeof version, &got));
    EXPECT_STREQ("HWD 1.00", version);
    // The eight characters of the version and the terminator.
    EXPECT_EQ(9u, got);
    EXPECT_FALSE(control(h, 0x30000, nullptr, 0, version, 4));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());

    // The number of the variable is the distance from 0xF00000, so this writes dev/pool/13. The
    // size of 3 includes the terminator, which is not stored in the file.
    EXPECT_TRUE(control(h, 0xF00000 + 13, "10", 3));
    EXPECT_EQ("10", root_.read("dev/pool/13"));
    // The text ends at the first zero byte. The seven bytes are '7', a zero, "junk" and the
    // literal's own terminator, and only "7" is stored.
    EXPECT_TRUE(control(h, 0xF00000 + 13, "7\0junk", 7));
    EXPECT_EQ("7", root_.read("dev/pool/13"));
    EXPECT_FALSE(control(h, 0xF00000 + 2, "abc", 3));  // not terminated inside the buffer
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    // A refused value must leave no file behind.
    EXPECT_FALSE(root_.exists("dev/pool/2"));
    EXPECT_FALSE(control(h, 0xF00000 + 2, nullptr, 0));
    EXPECT_FALSE(control(h, 0x12345));
    EXPECT_EQ(ERROR_INVALID_FUNCTION, GetLastError());
    CloseHandle(h);
}

TEST_F(DevicesTest, TwoRootsKeepTheirOwnRegistrations) {
    HANDLE reg = RegisterDevice(u"TST", 1, u"flash.dll", 0);
    ASSERT_NE(nullptr, reg);
    int rc = k7test::RunInChild([] {
        // Moves the child to another root while the parent stays in its own. Exit code 1 means the
        // parent's registration shows through there, 2 that the same name could not be registered
        // a second time.
        k7test::ScratchRoot other("dev-other");
        if (present("TST1:")) return 1;
        return RegisterDevice(u"TST", 1, u"hwdrv.dll", 0) ? 0 : 2;
    });
    EXPECT_EQ(0, rc);
    HANDLE h = open("TST1:");
    ASSERT_NE(nullptr, h);
    EXPECT_TRUE(control(h, 0x80530004));  // still the flash driver here
    CloseHandle(h);
    DeregisterDevice(reg);
}

}  // namespace
