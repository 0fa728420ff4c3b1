/*
 * Checks how the device root is chosen and how controller paths are turned into Linux paths below
 * it. The root is state of the whole process: SetRoot or a ScratchRoot replaces it, and RootKey
 * and MapPath follow the one in force. A root taken from the environment is therefore tested in a
 * fresh child process, whose printed output is compared. The mapping tests first create files,
 * because the spelling on disk decides the result.
 */
#include "plat/root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "selfexec.h"
#include "testutil.h"

using k7test::ScratchRoot;

// The newline printed here is the one at the end of the output that the parent expects.
K7_CHILD_CASE(PrintRoot) {
    printf("%s\n", k7::Root().c_str());
    return 0;
}

TEST(DeviceRoot, ComesFromTheEnvironment) {
    std::string dir = k7test::MakeTempDir("envroot");
    std::string out;
    EXPECT_EQ(k7test::RunSelf("PrintRoot", {"K7_ROOT=" + dir + "/sub/"}, &out), 0);
    EXPECT_EQ(out, dir + "/sub\n");
    struct stat sb;
    EXPECT_EQ(stat((dir + "/sub").c_str(), &sb), 0) << "the root folder is created";
    k7test::RemoveTree(dir);
}

TEST(DeviceRoot, SetRootNormalisesAndCreates) {
    std::string dir = k7test::MakeTempDir("setroot");
    // "." is dropped, "b/.." cancels out and the trailing slashes go, which leaves a/c.
    k7::SetRoot(dir + "/a/./b/../c//");
    EXPECT_EQ(k7::Root(), dir + "/a/c");
    struct stat sb;
    EXPECT_EQ(stat((dir + "/a/c").c_str(), &sb), 0);
    // Asking for a file's path also creates the folders above it; the file itself is not checked.
    EXPECT_EQ(k7::RootFile("dev/deeper/SQL0"), dir + "/a/c/dev/deeper/SQL0");
    EXPECT_EQ(stat((dir + "/a/c/dev/deeper").c_str(), &sb), 0);
    k7test::RemoveTree(dir);
}

TEST(DeviceRoot, KeyDiffersPerRoot) {
    ScratchRoot a("keya");
    std::string ka = k7::RootKey();
    EXPECT_FALSE(ka.empty());
    {
        ScratchRoot b("keyb");
        EXPECT_NE(k7::RootKey(), ka);
    }
    // Returning to the first root must give the first key again, so the key depends on the root
    // and not on how often it was changed.
    k7::SetRoot(a.path());
    EXPECT_EQ(k7::RootKey(), ka);
}

TEST(MapPath, ControllerPathsLandBelowTheRoot) {
    ScratchRoot r;
    r.write("VarnFlash/DBSchema.txt", "");
    r.write("Windows/ras.pwd", "");
    r.write("\xC3\x84rger/Datei", "");          // "Ärger" as the Linux file system spells it
    r.write("\xC5\xA0koda/x", "");              // "Škoda"
    const std::string R = r.path();
    // Input bytes are in the Windows-1252 code page and results in UTF-8: \xE4 is "ä" and must
    // match "Ä" (\xC3\x84) on disk, so ignoring case reaches beyond ASCII.
    struct Case {
        const char* in;
        std::string want;
    } cases[] = {
        {"\\VarnFlash\\sys.ini", R + "/VarnFlash/sys.ini"},
        {"VarnFlash\\NVCfg.dat", R + "/VarnFlash/NVCfg.dat"},
        {"/varnflash/dbschema.TXT", R + "/VarnFlash/DBSchema.txt"},
        {"\\windows\\RAS.PWD", R + "/Windows/ras.pwd"},
        {"\\WINDOWS/ras.pwd", R + "/Windows/ras.pwd"},
        {"\\\\VarnFlash\\\\\\DBSchema.txt", R + "/VarnFlash/DBSchema.txt"},
        {"\\\xE4RGER\\datei", R + "/\xC3\x84rger/Datei"},
        {"\\\x9Akoda\\X", R + "/\xC5\xA0koda/x"},
        // Missing components keep the case they were given, below the matched part.
        {"\\VARNFLASH\\New\\Sub.TXT", R + "/VarnFlash/New/Sub.TXT"},
        {"\\NoSuch\\windows", R + "/NoSuch/windows"},
        {"\\VarnFlash\\gr\xF6\xDF" "er", R + "/VarnFlash/gr\xC3\xB6\xC3\x9F" "er"},
        // "." and ".." never lead out of the root.
        {"\\..\\..\\etc\\passwd", R + "/etc/passwd"},
        {"VarnFlash\\..\\..\\..\\Windows", R + "/Windows"},
        {"a\\.\\b\\..\\c", R + "/a/c"},
        {"\\VarnFlash\\.\\..\\windows\\.", R + "/Windows"},
        {"", R},
        {"\\", R},
        {"..", R},
    };
    for (const Case& c : cases) EXPECT_EQ(k7::MapPath(c.in), c.want) << c.in;
    // The wide overload takes characters that the code page lacks: U+4E2D becomes the three bytes
    // E4 B8 AD.
    EXPECT_EQ(k7::MapPath(u"\\windows\\\u4E2D"), R + "/Windows/\xE4\xB8\xAD");
    // The cast selects the wide overload. A null path maps to the root, as an empty one does.
    EXPECT_EQ(k7::MapPath(static_cast<const WCHAR*>(nullptr)), R);
}

TEST(MapPath, ExactNameWinsOverOtherCase) {
    ScratchRoot r;
    r.write("dir/File", "1");
    r.write("dir/file", "2");
    EXPECT_EQ(k7::MapPath("\\dir\\file"), r.path() + "/dir/file");
    EXPECT_EQ(k7::MapPath("\\dir\\File"), r.path() + "/dir/File");
    // Neither file matches exactly, so either is a valid answer; which one is found is left open.
    std::string any = k7::MapPath("\\DIR\\FILE");
    EXPECT_TRUE(any == r.path() + "/dir/file" || any == r.path() + "/dir/File") << any;
}

TEST(MapPath, FollowsTheRootWhenItChanges) {
    ScratchRoot a("mapa");
    a.write("VarnFlash/x", "");
    std::string inA = k7::MapPath("\\varnflash\\x");
    ScratchRoot b("mapb");
    EXPECT_EQ(inA, a.path() + "/VarnFlash/x");
    // The second root has no VarnFlash folder, so the name keeps the lower case it was given. The
    // path mapped earlier stays as it was.
    EXPECT_EQ(k7::MapPath("\\varnflash\\x"), b.path() + "/varnflash/x");
}
