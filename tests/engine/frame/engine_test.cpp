/*
 * Takes the engine through start, stop and refused calls by its public entry points, then checks
 * the state behind them through the frame accessors. That state belongs to the whole process: a
 * start fills it, the tests read it, and KoTerminate has to clear it before the next test can
 * start again. Calls made in the wrong order are expected to answer 23. The last test runs this
 * same program a second time, in its own mount namespace, to watch a start fail.
 */
#include <miru/platform/sync.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "frame/engine.h"
#include "frame_fixture.h"
#include "shell.h"

namespace {

using namespace ko::frame;

TEST(EngineLifecycle, StartsOnceAndStopsOnce) {
    EXPECT_EQ(KoTerminate(), 23);
    char build[KO_BUILD_TEXT_SIZE];
    std::memset(build, 'x', sizeof build);
    ASSERT_EQ(frame_test::startEngine(), 0);
    EXPECT_TRUE(engineStarted());
    EXPECT_EQ(KoInit(KO_TRANSPORT_SPTI, build), 23);
    EXPECT_EQ(build[0], 'x') << "a refused start writes nothing";
    EXPECT_TRUE(engineStarted());
    EXPECT_EQ(KoTerminate(), 0);
    EXPECT_FALSE(engineStarted());
    EXPECT_EQ(KoTerminate(), 23);
    // The second transport is tried only if the first start fails, because a second KoInit on a
    // running engine would be refused with 23.
    ASSERT_EQ(KoInit(KO_TRANSPORT_SPTI, build) == 0 || KoInit(KO_TRANSPORT_ASPI, build) == 0, true);
    // The length 8 is given because the text is seven characters and a zero byte, and a plain
    // literal would stop before the zero. The buffer was filled with 'x', so an unwritten
    // terminator would show.
    EXPECT_EQ(std::string(build, sizeof build), std::string("2.0.297\0", 8));
    EXPECT_EQ(KoTerminate(), 0);
}

TEST(EngineLifecycle, AFailedStartLeavesNothingOpenAndCanBeRetried) {
    // A known transport that is not accepted and an unknown number get the same answer. The null
    // accessors below show that neither attempt left state behind.
    EXPECT_EQ(KoInit(KO_TRANSPORT_VXD, nullptr), 22);
    EXPECT_EQ(KoInit(99, nullptr), 22);
    EXPECT_FALSE(engineStarted());
    EXPECT_EQ(pdpMutex(), nullptr);
    EXPECT_EQ(hfMutex(), nullptr);
    EXPECT_EQ(sectorReaderBlock(0), nullptr);
    ASSERT_EQ(frame_test::startEngine(), 0);
    EXPECT_EQ(KoTerminate(), 0);
}

TEST(EngineLifecycle, StateOwnedByTheFrame) {
    ASSERT_EQ(frame_test::startEngine(), 0);
    for (auto* m : {pdpMutex(), cloMutex(), hfMutex(), heMutex()}) {
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(m->lock(1000));
        m->unlock();
    }
    EXPECT_EQ(osCode(), 2100);
    EXPECT_EQ(counterFrequency(), 1'000'000'000);
    // Slots run from 0 to kSectorReaderSlots - 1 and every word starts with all bits set. The two
    // indexes just outside that range must give null.
    for (int slot = 0; slot < kSectorReaderSlots; ++slot) {
        uint32_t* block = sectorReaderBlock(slot);
        ASSERT_NE(block, nullptr);
        for (int w = 0; w < kSectorReaderWords; ++w) EXPECT_EQ(block[w], 0xFFFFFFFFu);
    }
    EXPECT_EQ(sectorReaderBlock(-1), nullptr);
    EXPECT_EQ(sectorReaderBlock(kSectorReaderSlots), nullptr);
    ASSERT_EQ(KoTerminate(), 0);
    EXPECT_EQ(pdpMutex(), nullptr);
    EXPECT_EQ(heMutex(), nullptr);
    EXPECT_EQ(sectorReaderBlock(0), nullptr);
}

// The engine is not started here, so the table must be there without KoInit. Entry 0x80 is the
// reflected polynomial itself: seven shifts bring its single bit to the bottom, and the eighth
// step xors the polynomial in.
TEST(EngineLifecycle, EdcTableIsTheReflectedCdPolynomial) {
    const uint32_t* t = edcTable();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0], 0u);
    EXPECT_EQ(t[1], 0x90910101u);
    EXPECT_EQ(t[2], 0x91210201u);
    EXPECT_EQ(t[0x80], 0xD8018001u);
    EXPECT_EQ(t[255], 0x7070FF00u);
}

// A usable callback, so that the 23 expected below cannot be mistaken for the 22 that a null
// callback gets on a running engine.
int32_t noWalk(void*, const char*, int64_t, int64_t, uint32_t, uint32_t, int32_t, const KoFindData*) { return 1; }

TEST(EngineLifecycle, CallsBeforeStartAreSequenceErrors) {
    int32_t h = 0;
    uint32_t low = 0;
    char text[KO_PROFILE_VALUE_SIZE];
    // Initialisers are evaluated from top to bottom, so the call number in a failure message is
    // the position in this list, counted from 0.
    const int32_t results[] = {
        KoOpenFile("/tmp/x", KO_FILE_READ, &h),
        KoSeekFile(1001, KO_SEEK_START, nullptr, &low),
        KoReadFile(1001, text, 1, nullptr),
        KoWriteFile(1001, text, 1, nullptr),
        KoCloseFile(1001),
        KoDeleteFile("/tmp/x"),
        KoProbeFile("/tmp/x"),
        KoCreateEvent(&h),
        KoSetEvent(201, 1),
        KoWaitEvent(201, 0),
        KoCloseEvent(201),
        KoWalkFolder("/tmp/*", 0, nullptr, noWalk),
        KoProfileAppend("/tmp/x", "k", "v"),
        KoProfileAppendInt("/tmp/x", "k", 1),
        KoProfileAppendHex("/tmp/x", "k", 1),
        KoProfileGet("/tmp/x", "k", text),
        KoProfileGetInt("/tmp/x", "k", &h),
        KoProfileAddBanner("/tmp/x"),
        KoProfileSign("/tmp/x"),
        KoProfileVerify("/tmp/x"),
    };
    for (std::size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], 23) << "call " << i;
    // The system check runs before the engine is started.
    int32_t code = 0;
    char name[KO_OS_NAME_SIZE] = {};
    EXPECT_EQ(KoGetOSVersion(&code, name), 0);
    EXPECT_EQ(code, KO_OS_WIN_XP);
    EXPECT_EQ(std::string(name).rfind("Linux", 0), 0u);
    EXPECT_NE(std::string(name).find(" Ver. "), std::string::npos);
    EXPECT_EQ(KoGetOSVersion(nullptr, nullptr), 0);
}

std::atomic<int> g_starts{0}, g_stops{0};
void countStart() { ++g_starts; }
void countStop() { ++g_stops; }

TEST(EngineLifecycle, HooksRunWithStartAndStop) {
    addStartHook(countStart);
    addStartHook(countStart);  // once only
    addStopHook(countStop);
    ASSERT_EQ(frame_test::startEngine(), 0);
    EXPECT_EQ(g_starts, 1);
    EXPECT_EQ(g_stops, 0);
    ASSERT_EQ(KoTerminate(), 0);
    EXPECT_EQ(g_stops, 1);
    EXPECT_EQ(KoTerminate(), 23);
    EXPECT_EQ(g_stops, 1) << "a refused stop runs nothing";
}

void signal(void* p) { static_cast<miru::platform::Event*>(p)->set(); }

TEST(EngineLifecycle, EngineThreadsRunTheirRecord) {
    // One event per starter: with a shared one, a single running thread would satisfy all three
    // waits.
    miru::platform::Event job, input, log;
    EXPECT_EQ(startJobThread(signal, &job), 0);
    EXPECT_EQ(startInputThread(signal, &input), 0);
    EXPECT_EQ(startLogThread(signal, &log), 0);
    EXPECT_TRUE(job.wait(10000));
    EXPECT_TRUE(input.wait(10000));
    EXPECT_TRUE(log.wait(10000));
    EXPECT_EQ(startJobThread(nullptr, nullptr), 21);
}

// Without /dev/shm the named locks cannot be made: the start fails with 21 and
// says which lock and why, in the trace and to KoGetInitFailure. The locks of a
// process are kept once made, so the check runs in a fresh copy of this program
// in a mount namespace whose /dev/shm is read-only (skipped where namespaces
// are not allowed).
TEST(EngineStart, WithoutSharedMemoryTheReasonNamesTheLock) {
    // The child's half of the test. Tracing is switched on before KoInit so that the failure gets
    // recorded, and stdout is flushed by hand because _Exit does not do it.
    if (const char* trace = std::getenv("MIRU_TEST_NO_SHM_TRACE")) {
        KoSetTrace(1, trace);
        const int32_t r = KoInit(KO_TRANSPORT_SPTI, nullptr);
        char why[KO_INIT_FAILURE_SIZE] = {};
        const int32_t g = KoGetInitFailure(why);
        std::printf("@@result=%d get=%d why=%s\n", r, g, why);
        std::fflush(stdout);
        std::_Exit(0);
    }
    char exe[4096] = {};
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    char dir[] = "/tmp/miru-noshm-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string trace = std::string(dir) + "/trace.log";
    // The private remount keeps the read-only tmpfs from spreading outside the namespace. Inside
    // sh -c, "$0" is the first argument after the script, here the path of this program. If a step
    // fails, the && chain ends before the exec and no marker is printed.
    const std::string command =
        "unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs -o ro none /dev/shm && "
        "MIRU_TEST_NO_SHM_TRACE=" + trace + " exec \"$0\" --gtest_filter=EngineStart.*' '" + exe +
        "' 2>/dev/null";
    const miru::test::ShellOutcome child = miru::test::shellRun(command, "");
    ASSERT_TRUE(child.started);
    const std::string& out = child.out;
    const std::size_t at = out.find("@@result=");
    if (at == std::string::npos) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "no private mount namespace here";
    }
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_EQ(line.substr(0, 22), "@@result=21 get=0 why=") << line;
    EXPECT_NE(line.find("\"Ko pdp Mutex\""), std::string::npos) << line;
    EXPECT_NE(line.find("/dev/shm"), std::string::npos) << line;
    EXPECT_NE(line.find("Read-only file system"), std::string::npos) << line;
    const std::string text = frame_test::readAll(trace);
    // The trace writes the result in hex: 0x15 is the 21 seen above.
    EXPECT_NE(text.find("x00000015 = KoInit ( 12 ) - the named lock \"Ko pdp Mutex\""), std::string::npos)
        << text;
    std::filesystem::remove_all(dir);

    // In this process the locks can be made: nothing more to say after a start.
    ASSERT_EQ(frame_test::startEngine(), 0);
    // The buffer starts as "x", so an empty string afterwards proves that the call wrote it.
    char why[KO_INIT_FAILURE_SIZE] = "x";
    EXPECT_EQ(KoGetInitFailure(why), 0);
    EXPECT_STREQ(why, "");
    EXPECT_EQ(KoGetInitFailure(nullptr), 22);
    EXPECT_EQ(KoTerminate(), 0);
}

}  // namespace
