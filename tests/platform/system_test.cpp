/*
 * Checks the platform layer on Linux: error codes, system name, optical drives, files, folders,
 * threads, clock and Caps Lock. Where a result depends on the machine, the parsing functions are
 * given fixed text, so the outcome does not depend on the host. The rest runs against the real
 * system, with scratch folders under /tmp that each test removes at its end. The folder and
 * keyboard tests set environment variables for the whole process, so each one sets or clears the
 * variables it relies on first.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "miru/platform/clock.h"
#include "miru/platform/drives.h"
#include "miru/platform/errors.h"
#include "miru/platform/files.h"
#include "miru/platform/folders.h"
#include "miru/platform/os.h"
#include "miru/platform/thread.h"

using namespace miru::platform;
namespace fs = std::filesystem;

namespace {

fs::path uniqueDir() {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array. The caller removes the folder.
    char tmpl[] = "/tmp/miru-platform-XXXXXX";
    return fs::path(mkdtemp(tmpl));
}

TEST(ErrnoMap, EveryRowOfTheTable) {
    // Many errno values share one result, for example all kinds of missing file or device give
    // 202. Zero, which is no error, gives 21 like EAGAIN.
    const std::pair<int, int32_t> rows[] = {
        {ENOENT, 202}, {ENOTDIR, 202}, {ENODEV, 202},      {ENXIO, 202},  {EACCES, 203},
        {EPERM, 203},  {EROFS, 203},   {EBUSY, 203},       {ETXTBSY, 203}, {EEXIST, 205},
        {ENOSPC, 206}, {EDQUOT, 206},  {EFBIG, 206},       {EIO, 209},    {ENAMETOOLONG, 22},
        {EINVAL, 22},  {EILSEQ, 22},   {EISDIR, 210},      {EAGAIN, 21},  {EMFILE, 21},
        {0, 21},
    };
    for (auto [err, code] : rows) EXPECT_EQ(resultFromErrno(err), code) << "errno " << err;
}

TEST(OsIdentification, DisplayNameFromOsReleaseAndKernel) {
    // The cases cover quoting and version parsing. Backslash escapes are undone in double quotes
    // but kept in single quotes, and control characters are dropped. A missing version part
    // becomes 0, and each part keeps 16 bits: 70000 - 65536 = 4464. The "\x01" literal is split
    // because the b of "break" would otherwise be read as another hex digit.
    struct Case {
        const char* osRelease;
        const char* kernel;
        const char* name;
    } cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n", "6.1.0-18-amd64",
         "Linux Debian GNU/Linux 12 (bookworm) Ver. 6.1.0"},
        {"NAME=Alpine\nID=alpine\n", "5.15.133", "Linux Alpine Ver. 5.15.133"},
        {"NAME='Quoted \\\"x\\\"'\r\n", "4.19", "Linux Quoted \\\"x\\\" Ver. 4.19.0"},
        {"PRETTY_NAME=\"Esc \\\"ok\\\"\"\n", "6.5.0+", "Linux Esc \"ok\" Ver. 6.5.0"},
        {"", "garbage", "Linux Ver. 0.0.0"},
        {"PRETTY_NAME=\"Line\x01" "break\"\n", "3.2.70000", "Linux Linebreak Ver. 3.2.4464"},
    };
    for (const Case& c : cases) EXPECT_EQ(osDisplayNameFrom(c.osRelease, c.kernel), c.name);
    EXPECT_EQ(osCode(), 2100);
    // rfind with position 0 only matches at the start, so this is a prefix test.
    EXPECT_EQ(osDisplayName().rfind("Linux", 0), 0u);
}

TEST(DriveLetters, FollowTheDeviceNumber) {
    // The letter is D plus the device number: sr10 gives N and sr22 gives Z, while sr23 would go
    // past Z and is dropped. The repeated sr1 counts once, "srx" has no number, and the result is
    // sorted by number and not by input order.
    auto drives = opticalDrivesFromNames({"sda", "sr1", "loop0", "sr0", "sr10", "srx", "sr23", "sr22", "sr1"});
    ASSERT_EQ(drives.size(), 4u);
    EXPECT_EQ(drives[0].letter, 'D');
    EXPECT_EQ(drives[0].deviceNode, "/dev/sr0");
    EXPECT_EQ(drives[1].letter, 'E');
    EXPECT_EQ(drives[1].index, 1);
    EXPECT_EQ(drives[2].letter, 'N');
    EXPECT_EQ(drives[3].letter, 'Z');
    EXPECT_EQ(drives[3].deviceNode, "/dev/sr22");
}

TEST(DriveLetters, MountPointFromMountInfo) {
    const char* info =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 11:0 /sub /mnt/bind rw - iso9660 /dev/sr0 ro\n"
        "41 22 11:0 / /media/u/My\\040Disc rw,nosuid shared:5 master:2 - iso9660 /dev/sr0 ro\n"
        "42 22 11:1 / /media/u/other ro - udf /dev/sr1 ro\n"
        "43 22 0:50 / /media/by-source ro - udf /dev/sr2 ro\n"
        "short line\n";
    // The first sr0 line mounts only /sub of the disc, so the later line with root "/" wins. Its
    // \040 is the octal escape for a space.
    EXPECT_EQ(mountPointFromMountInfo(info, "/dev/sr0", 11, 0), "/media/u/My Disc");
    EXPECT_EQ(mountPointFromMountInfo(info, "/dev/sr1", 11, 1), "/media/u/other");
    // The device numbers 0:0 match no line here, so the mount is found by its source name
    // /dev/sr2.
    EXPECT_EQ(mountPointFromMountInfo(info, "/dev/sr2", 0, 0), "/media/by-source");
    EXPECT_EQ(mountPointFromMountInfo(info, "/dev/sr3", 11, 3), "");
    // With no mount of the whole disc, the mount of a subfolder is accepted. The line also lacks a
    // final newline.
    EXPECT_EQ(mountPointFromMountInfo("40 22 11:0 /sub /mnt/bind rw - iso9660 /dev/sr0 ro", "/dev/sr0", 11, 0),
              "/mnt/bind");
    EXPECT_EQ(mountPointForDevice("/dev/does-not-exist"), "");
}

TEST(Files, HiddenNamesBeginWithADot) {
    EXPECT_TRUE(isHiddenName(".profile"));
    EXPECT_TRUE(isHiddenName("."));
    EXPECT_FALSE(isHiddenName("file.txt"));
    EXPECT_FALSE(isHiddenName(""));
}

TEST(Files, CreationTimeIsTheBirthTimeWhereRecorded) {
    fs::path dir = uniqueDir();
    std::string file = (dir / "f").string();
    std::ofstream(file) << "x";
    int64_t s = 0;
    int32_t ns = 0;
    ASSERT_TRUE(creationTime(file, s, ns));
    // A minute of slack allows for a difference between the file system's time stamp and the
    // clock.
    EXPECT_LE(std::abs(s - int64_t(time(nullptr))), 60);
    EXPECT_GE(ns, 0);
    EXPECT_LT(ns, 1'000'000'000);
    // Moving the modification time into the past leaves a recorded birth time alone.
    timespec times[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct statx stx{};
    // Asks the kernel directly whether this file system records a birth time, since that decides
    // which result is right below.
    ASSERT_EQ(statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &stx), 0);
    ASSERT_TRUE(creationTime(file, s, ns));
    // With a birth time the result stays recent. Without one it falls back to the time set above,
    // exactly 1000000.
    if (stx.stx_mask & STATX_BTIME) EXPECT_GT(s, 1000000);
    else EXPECT_EQ(s, 1000000);
    EXPECT_FALSE(creationTime((dir / "missing").string(), s, ns));
    fs::remove_all(dir);
}

TEST(Folders, XdgVariablesAndTheirDefaults) {
    setenv("HOME", "/home/tester", 1);
    setenv("XDG_STATE_HOME", "/x/state", 1);
    // A relative path is not valid in an XDG variable, so the cache folder falls back to .cache
    // under HOME.
    setenv("XDG_CACHE_HOME", "relative/ignored", 1);
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(homeDir(), "/home/tester");
    EXPECT_EQ(stateDir(), "/x/state/miru");
    EXPECT_EQ(cacheDir(), "/home/tester/.cache/miru");
    EXPECT_EQ(configDir(), "/home/tester/.config/VelmarTechnology/Kiwa2");
    EXPECT_EQ(tempRoots(), (std::vector<std::string>{"/home/tester/.cache/miru", "/var/tmp"}));
    setenv("XDG_RUNTIME_DIR", "/run/user/77", 1);
    EXPECT_EQ(runtimeDir(), "/run/user/77");
}

TEST(Folders, RuntimeFallbackIsPrivate) {
    fs::path dir = uniqueDir();
    // HOME points to the scratch folder, so anything the fallback creates under it is removed with
    // it.
    setenv("HOME", dir.c_str(), 1);
    unsetenv("XDG_STATE_HOME");
    unsetenv("XDG_RUNTIME_DIR");
    std::string r = runtimeDir();
    struct stat st{};
    // lstat does not follow links, so a symbolic link to a folder would fail the directory check.
    ASSERT_EQ(lstat(r.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    // The mask 077 covers all group and other permissions, and none may be set.
    EXPECT_EQ(st.st_mode & 077, 0u);
    fs::remove_all(dir);
}

TEST(Folders, ProgramPathAndMakeDirs) {
    std::string exe = executablePath();
    ASSERT_FALSE(exe.empty());
    // The test depends on its own program being built under the name platform_test.
    EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "platform_test");
    // The test program has no extension, so ".inf" is added; its folder is writable.
    EXPECT_EQ(programPathWithExtension(".inf"), exe + ".inf");
    EXPECT_EQ(besideProgram("x.log"), exe.substr(0, exe.rfind('/')) + "/x.log");

    fs::path dir = uniqueDir();
    std::string deep = (dir / "a/b/c").string();
    EXPECT_TRUE(makeDirs(deep, 0700));
    EXPECT_TRUE(isWritableDir(deep));
    std::ofstream((dir / "file").string()) << "x";
    // An existing path is not enough: a regular file fails both as the target and as a parent
    // folder.
    EXPECT_FALSE(makeDirs((dir / "file").string()));
    EXPECT_FALSE(makeDirs((dir / "file/below").string()));
    EXPECT_FALSE(isWritableDir((dir / "file").string()));
    fs::remove_all(dir);
}

// Runs on the new thread. The id it stores is never 0 for a running thread, so it also signals
// that the thread has started.
void setFlag(void* p) { static_cast<std::atomic<uint32_t>*>(p)->store(currentThreadId()); }

TEST(Threads, StartWithStackAndPriorityAndReportTheirId) {
    for (ThreadPriority prio : {ThreadPriority::Normal, ThreadPriority::Highest}) {
        std::atomic<uint32_t> tid{0};
        ASSERT_EQ(startThread(setFlag, &tid, 0x20000, prio), 0);
        // The thread is not joined, so the test polls for up to 5 seconds (500 times 10 ms). tid
        // lives on this stack and must outlast the thread's write.
        for (int i = 0; i < 500 && tid == 0; ++i) sleepMs(10);
        EXPECT_NE(tid.load(), 0u);
        EXPECT_NE(tid.load(), currentThreadId());
    }
    EXPECT_EQ(currentThreadId(), uint32_t(getpid()));  // the main thread's id is the process id
    EXPECT_NE(startThread(nullptr, nullptr, 0x20000, ThreadPriority::Normal), 0);
}

TEST(Clock, MonotonicNanoseconds) {
    EXPECT_EQ(counterFrequency(), 1'000'000'000);
    int64_t a = counter();
    sleepMs(2);
    int64_t b = counter();
    // The sleep lasts at least 2 ms, so a difference above 1 ms in nanoseconds leaves a margin.
    EXPECT_GT(b - a, 1'000'000);
}

}  // namespace

#include "miru/platform/keyboard.h"

namespace {

TEST(Keyboard, CapsLockFromOverrideOrIndicator) {
    // The override decides when it holds a value, even against a lit indicator. When it is null or
    // empty the indicators decide: one non-zero reading such as 255 is enough, and none at all
    // means off.
    EXPECT_TRUE(capsLockFrom("1", {}));
    EXPECT_FALSE(capsLockFrom("0", {"1\n"}));
    EXPECT_FALSE(capsLockFrom(nullptr, {}));
    EXPECT_FALSE(capsLockFrom(nullptr, {"0\n", "0\n"}));
    EXPECT_TRUE(capsLockFrom(nullptr, {"0\n", "255\n"}));
    EXPECT_TRUE(capsLockFrom("", {"1"}));
    setenv("MIRU_CAPS_LOCK", "1", 1);
    EXPECT_TRUE(capsLockOn());
    setenv("MIRU_CAPS_LOCK", "0", 1);
    EXPECT_FALSE(capsLockOn());
}

TEST(Files, AtomicWriteReplacesWholeAndReadIsBounded) {
    fs::path dir = uniqueDir();
    std::string p = (dir / "Persistent").string();
    // The explicit length of 3 keeps the zero byte inside the string, so both directions must
    // handle binary data.
    ASSERT_TRUE(writeFileAtomic(p, std::string("a\0b", 3)));
    EXPECT_EQ(readWholeFile(p, 100), std::string("a\0b", 3));
    struct stat st{};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(writeFileAtomic(p, "new"));
    EXPECT_EQ(readWholeFile(p, 100), "new");
    // "new" has 3 bytes against a limit of 2. The read gives no result at all and does not return
    // a shortened text.
    EXPECT_FALSE(readWholeFile(p, 2)) << "larger than allowed";
    EXPECT_FALSE(readWholeFile((dir / "missing").string(), 100));
    EXPECT_FALSE(readWholeFile(dir.string(), 100)) << "a folder";
    EXPECT_FALSE(writeFileAtomic((dir / "no/such/Log").string(), "x"));
    // The one entry is the file itself, after two successful writes and a failed one.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1) << "no temporary file is left";
    fs::remove_all(dir);
}

}  // namespace
