#include <miru/platform/sync.h>

#include <atomic>

#include "frame/engine.h"
#include "frame_fixture.h"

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
    ASSERT_EQ(KoInit(KO_TRANSPORT_SPTI, build) == 0 || KoInit(KO_TRANSPORT_ASPI, build) == 0, true);
    EXPECT_EQ(std::string(build, sizeof build), std::string("2.0.297\0", 8));
    EXPECT_EQ(KoTerminate(), 0);
}

TEST(EngineLifecycle, AFailedStartLeavesNothingOpenAndCanBeRetried) {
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

TEST(EngineLifecycle, EdcTableIsTheReflectedCdPolynomial) {
    const uint32_t* t = edcTable();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0], 0u);
    EXPECT_EQ(t[1], 0x90910101u);
    EXPECT_EQ(t[2], 0x91210201u);
    EXPECT_EQ(t[0x80], 0xD8018001u);
    EXPECT_EQ(t[255], 0x7070FF00u);
}

int32_t noWalk(void*, const char*, int64_t, int64_t, uint32_t, uint32_t, int32_t, const KoFindData*) { return 1; }

TEST(EngineLifecycle, CallsBeforeStartAreSequenceErrors) {
    int32_t h = 0;
    uint32_t low = 0;
    char text[KO_PROFILE_VALUE_SIZE];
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
    miru::platform::Event job, input, log;
    EXPECT_EQ(startJobThread(signal, &job), 0);
    EXPECT_EQ(startInputThread(signal, &input), 0);
    EXPECT_EQ(startLogThread(signal, &log), 0);
    EXPECT_TRUE(job.wait(10000));
    EXPECT_TRUE(input.wait(10000));
    EXPECT_TRUE(log.wait(10000));
    EXPECT_EQ(startJobThread(nullptr, nullptr), 21);
}

}  // namespace
