// The start-up and shutdown sequence against fakes of the engine, the view
// and the robot, each writing to one journal so the order shows.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/version.h>
}

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/core/kokit_engine.h"
#include "app/core/startup.h"
#include "app_test_env.h"

using namespace miru::core;

namespace {

// F_OK asks only whether the path can be reached, so a missing parent folder reads as false just
// like a missing file.
bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// The fakes hold this by reference, so calls to the engine, the view and the robot land in one
// list in the order they happened.
struct Journal {
    std::vector<std::string> steps;
    void add(const std::string& s) { steps.push_back(s); }
    // Gives the index of the first exact match, or -1 when the step was not recorded. Since -1
    // sorts before every real index, it also works as a plain test for absence.
    std::ptrdiff_t at(const std::string& s) const {
        auto it = std::find(steps.begin(), steps.end(), s);
        return it == steps.end() ? -1 : it - steps.begin();
    }
};

// Set os and initResult before startUp. The journal must outlive the fake, which keeps only a
// reference to it.
struct FakeEngine : EnginePort {
    Journal& j;
    // Needed only for the suffixes that terminate() adds. While it is null, as in the transport
    // cases, the entry is a bare "terminate".
    const SettingsStore* store = nullptr;
    int32_t os = 2100;
    std::map<int32_t, int32_t> initResult;  // transport -> result (default 0)
    explicit FakeEngine(Journal& journal) : j(journal) {}
    int32_t osVersion(int32_t& code, std::string& name) override {
        j.add("os");
        code = os;
        name = "Linux Test Ver. 6.1.0";
        return 0;
    }
    // The build text is filled in only on success, so a failed transport leaves no version behind.
    // The lookup counts first because operator[] alone would insert a key for every transport
    // tried.
    int32_t init(int32_t t, std::string& build) override {
        j.add("init " + std::to_string(t));
        const int32_t r = initResult.count(t) ? initResult[t] : 0;
        if (r == 0) build = "2.0.297";
        return r;
    }
    // The suffixes name the files already on disk at this moment. "terminate settings log"
    // therefore shows that both were written before the engine stopped, and a bare "terminate"
    // that neither was.
    int32_t terminate() override {
        // What was already stored when the engine stopped.
        j.add(std::string("terminate") + (store && exists(store->recordPath()) ? " settings" : "") +
              (store && exists(store->logPath()) ? " log" : ""));
        return 0;
    }
    void setTrace(bool on, const std::string& path) override { j.add("trace " + std::to_string(on) + " " + path); }
    // Only transport 11 reports a version, which is why its label reads "KoWDM.sys 1.0.001" while
    // the others are a name alone.
    std::string driverVersion(int32_t t) override { return t == 11 ? "1.0.001" : ""; }
    std::string runtimeVersion() override { return "59.37.100"; }
};

// The key states and the dialog's answer are plain fields, set by a test before the step that
// should read them.
struct FakeView : StartupView {
    Journal& j;
    bool caps = false, shiftCtrl = false;
    // Left empty, the debug dialog counts as cancelled. A value stands for OK with those choices.
    std::optional<DebugChoice> choice;
    explicit FakeView(Journal& journal) : j(journal) {}
    void showStop(const std::string& text) override { j.add("stop: " + text); }
    // Only the file name goes into the journal, because the folder differs with each private home.
    // A path without a slash is kept whole, as npos + 1 wraps to 0.
    std::optional<DebugChoice> debugDialog(const DebugChoice& d) override {
        j.add("debug dialog " + d.traceFile.substr(d.traceFile.rfind('/') + 1));
        return choice;
    }
    bool capsLockHeld() override { return caps; }
    bool shiftCtrlHeld() override { return shiftCtrl; }
    void beep(int hz, int ms) override { j.add("beep " + std::to_string(hz) + " " + std::to_string(ms)); }
    void warn(const std::string& line) override { j.add("warn: " + line); }
};

struct FakeRobot : RobotPort {
    Journal& j;
    bool accept = true;
    explicit FakeRobot(Journal& journal) : j(journal) {}
    // The first byte of the block is recorded so that a test can see what the plug-in was handed:
    // 0 on a first start.
    bool start(const uint8_t* block) override {
        j.add("robot start " + std::to_string(block[0]));
        return accept;
    }
    // The mark 77 is what the next load must find in roboticsBlock, which proves that the block is
    // saved after the plug-in has written to it.
    void exit(uint8_t* block) override {
        j.add("robot exit");
        block[0] = 77;
    }
};

// The order of the members matters. The store's path comes from home, the fakes bind to j, and
// frame refers to the engine, the view and the store, so it stands last and is destroyed first.
struct Sequence : ::testing::Test {
    miru::test::PrivateHome home;
    Journal j;
    FakeEngine engine{j};
    FakeView view{j};
    FakeRobot robot{j};
    SettingsStore store{home.path("config/VelmarTechnology/Kiwa2")};
    std::unique_ptr<AppFrame> frame;
    void SetUp() override {
        engine.store = &store;
        frame = std::make_unique<AppFrame>(engine, view, store);
        frame->setVersion({0, 1, 0});
    }
};

}  // namespace

TEST_F(Sequence, StartsRunsAndShutsDownInOrder) {
    std::filesystem::create_directories(home.path("cache/miru"));
    // A temporary file left by an earlier run, which must be gone once start-up is over.
    std::ofstream(home.path("cache/miru/~Ko0001.tmp")) << "lost";
    frame->loadSettings();
    ASSERT_TRUE(frame->startUp());
    EXPECT_TRUE(exists(autoplayMarkerPath()));
    EXPECT_FALSE(exists(home.path("cache/miru/~Ko0001.tmp")));
    ASSERT_TRUE(frame->startRobot(&robot));
    EXPECT_EQ(frame->transport(), 11);
    EXPECT_EQ(frame->transportLabel(), "KoWDM.sys 1.0.001");
    auto records = frame->log().records();
    // Only the start record exists so far. The shutdown adds the second one, 1702, checked after
    // reloading the log.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(EventLog::messageText(records[0]),
              "Starting MIRU version 0.1.000 (KoKit 2.0.297 via KoWDM.sys 1.0.001) - Linux Test Ver. 6.1.0 with WMA 59.37.100");

    frame->shutDown([&] { j.add("release handles"); });
    // The whole journal is compared, so an extra call fails as surely as a wrong order. The
    // handles are released after the plug-in's exit but before the engine stops.
    EXPECT_EQ(j.steps, (std::vector<std::string>{"os", "beep 150 200", "init 11", "robot start 0", "robot exit",
                                                 "release handles", "terminate settings log"}));
    EXPECT_FALSE(exists(autoplayMarkerPath()));

    // The next start finds the plug-in's block, and the log with both events.
    SettingsRecord back;
    ASSERT_EQ(store.load(back), LoadOutcome::Loaded);
    EXPECT_EQ(back.roboticsBlock[0], 77);
    EventLog log;
    ASSERT_TRUE(log.load(store.logPath()));
    ASSERT_EQ(log.records().size(), 2u);
    EXPECT_EQ(log.records()[1].id, 1702);
}

// Each row gives the system code, the forced choice and the failing transports, then the init
// calls expected. For 2100 with 11 failing, 12 is tried next; forcing the alternative swaps the
// two. For 1100 forced, 14 fails with 1 and 13 takes over.
TEST_F(Sequence, TransportChoiceAndFallback) {
    struct Case {
        int32_t os;
        bool forceAlt;
        std::map<int32_t, int32_t> results;
        std::vector<std::string> inits;
        int32_t transport;  // 0: start-up fails
        std::string label;
    } cases[] = {
        {2100, false, {}, {"init 11"}, 11, "KoWDM.sys 1.0.001"},
        {2100, false, {{11, 21}}, {"init 11", "init 12"}, 12, "SPTI"},
        {2100, true, {}, {"init 12"}, 12, "SPTI"},
        {2100, true, {{12, 21}}, {"init 12", "init 11"}, 11, "KoWDM.sys 1.0.001"},
        {2100, false, {{11, 21}, {12, 203}}, {"init 11", "init 12"}, 0, ""},
        {1099, false, {}, {"init 13"}, 13, "KoVXD.vxd"},
        {1100, true, {{14, 1}}, {"init 14", "init 13"}, 13, "KoVXD.vxd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.os) + " force " + std::to_string(c.forceAlt));
        Journal journal;
        FakeEngine e{journal};
        e.os = c.os;
        e.initResult = c.results;
        FakeView v{journal};
        // A new frame and journal for each row keep the steps apart, but the store is the
        // fixture's, so shutdowns of earlier rows have already written to it. loadSettings is not
        // called here, so those files do not steer the next row.
        AppFrame f(e, v, store);
        f.settings().forceAltTransport = c.forceAlt;
        f.settings().tempScanAtLaunch = 0;
        const bool ok = f.startUp();
        EXPECT_EQ(ok, c.transport != 0);
        std::vector<std::string> inits;
        // Keeps only the entries that begin with "init", so beeps and other steps do not disturb
        // the comparison.
        for (const auto& s : journal.steps)
            if (s.rfind("init", 0) == 0) inits.push_back(s);
        EXPECT_EQ(inits, c.inits);
        if (ok) {
            EXPECT_EQ(f.transport(), c.transport);
            EXPECT_EQ(f.transportLabel(), c.label);
            f.shutDown({});
        } else {
            // The error shown is that of the last attempt: 11 fails with 21, then 12 with 203, and
            // 203 is reported. As this is the last entry, no terminate follows an engine that
            // never ran.
            EXPECT_EQ(journal.steps.back(),
                      "stop: The drive access layer could not be started (error 203). Neither the device service nor the "
                      "system SCSI pass-through is available.");
            EXPECT_EQ(f.exitCode(), 1);
            EXPECT_FALSE(f.engineRunning());
            EXPECT_FALSE(exists(autoplayMarkerPath()));
        }
    }
}

TEST_F(Sequence, SystemGate) {
    struct {
        int32_t os;
        bool runs;
    } cases[] = {{1095, false}, {1098, false}, {1099, true}, {1100, true}, {1500, false}, {2000, true}, {2100, true}};
    // A result of 0 means the system may run the program. The allowed codes are not one range:
    // 1099 and 1100 pass, 1500 is refused, and 2000 passes again.
    for (auto c : cases) {
        EXPECT_EQ(osGateMessage(c.os) == 0, c.runs) << c.os;
    }
    engine.os = 1500;
    EXPECT_FALSE(frame->startUp());
    // A refused system ends the sequence before the beep and before any transport is tried.
    EXPECT_EQ(j.steps, (std::vector<std::string>{"os", "stop: " + std::string("This application requires at least Microsoft "
                                                                         "Windows 98 Second Edition or Microsoft Windows 2000.")}));
}

TEST_F(Sequence, DebugDialogCancelEndsBeforeTheEngineAndOkTurnsTraceOn) {
    // Caps Lock brings up the debug dialog. view.choice is still empty, so this first run is a
    // cancel.
    view.caps = true;
    EXPECT_FALSE(frame->startUp());
    EXPECT_EQ(j.steps, (std::vector<std::string>{"os", "debug dialog KoTrace.log"}));
    EXPECT_EQ(j.at("init 11"), -1);

    // The second frame shares this journal, so the steps of the cancelled run have to go first.
    j.steps.clear();
    DebugChoice d = defaultDebugChoice();
    d.trace = true;
    d.traceFile = home.path("state/mine.log");
    view.choice = d;
    AppFrame f(engine, view, store);
    ASSERT_TRUE(f.startUp());
    // Tracing is switched on only after the transport is up.
    EXPECT_LT(j.at("init 11"), j.at("trace 1 " + d.traceFile));
    f.shutDown({});
}

TEST_F(Sequence, RefusingPlugInEndsWithNothingSaved) {
    robot.accept = false;
    ASSERT_TRUE(frame->startUp());
    EXPECT_FALSE(frame->startRobot(&robot));
    frame->endAfterRefusal();
    // engine.store is set in this fixture, so the missing suffixes show that neither file existed
    // when the engine stopped.
    EXPECT_EQ(j.steps.back(), "terminate");
    EXPECT_FALSE(exists(store.recordPath()));
    EXPECT_FALSE(exists(store.logPath()));
    EXPECT_FALSE(exists(autoplayMarkerPath()));
    EXPECT_FALSE(frame->robotLoaded());
}

TEST_F(Sequence, ShiftCtrlAtExitForgetsSettingsAndLog) {
    ASSERT_TRUE(frame->startUp());
    frame->settings().taskbarMode = 2;
    // Saved on purpose before the exit, so that the shutdown has a file to delete and not merely
    // one to leave unwritten.
    ASSERT_TRUE(frame->saveSettings());
    view.shiftCtrl = true;
    frame->shutDown({});
    EXPECT_NE(j.at("beep 40 125"), -1);
    EXPECT_FALSE(exists(store.recordPath()));
    EXPECT_FALSE(exists(store.logPath()));
    AppFrame next(engine, view, store);
    next.loadSettings();
    // The default 1 is back instead of the 2 saved above, so nothing of the old record survived.
    EXPECT_EQ(next.settings().taskbarMode, 1);
}

TEST_F(Sequence, AnUnwritableSettingsFolderWarnsOnceAndRuns) {
    // A file where the folder should be: no user, not even root, can create it.
    std::ofstream(home.path("config/blocked")) << "a file";
    SettingsStore blocked(home.path("config/blocked/Kiwa2"));
    AppFrame f(engine, view, blocked);
    ASSERT_TRUE(f.startUp());
    EXPECT_FALSE(f.saveSettings());
    f.shutDown({});
    // The explicit save and the shutdown both meet the blocked folder, yet the user is to see a
    // single warning.
    EXPECT_EQ(std::count_if(j.steps.begin(), j.steps.end(), [](const std::string& s) { return s.rfind("warn:", 0) == 0; }), 1);
    EXPECT_NE(j.at("terminate"), -1);
}

TEST_F(Sequence, SessionEndSavesTheLogAtOnceAndShutdownDoesNotRepeatIt) {
    ASSERT_TRUE(frame->startUp());
    frame->sessionEnd();
    EventLog stored;
    ASSERT_TRUE(stored.load(store.logPath()));  // on disk before anything else happens
    ASSERT_EQ(stored.records().size(), 2u);
    EXPECT_EQ(stored.records()[1].id, 1702);
    // A second call and a normal shutdown must both find the end already logged; otherwise the
    // count below would pass two.
    frame->sessionEnd();
    frame->shutDown({});
    ASSERT_TRUE(stored.load(store.logPath()));
    EXPECT_EQ(stored.records().size(), 2u);
}

// The start record's codec version is read from the library's file name, not
// by loading it: it must still be the version the library itself reports.
TEST(CodecVersion, NameOfTheLibraryFileIsTheVersionItReports) {
    // AV_STRINGIFY expands the macro before quoting it, so major version 59 gives
    // "libavcodec.so.59", the library matching the headers this test was built with.
    void* lib = ::dlopen("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    const auto version = reinterpret_cast<unsigned (*)()>(::dlsym(lib, "avcodec_version"));
    ASSERT_NE(version, nullptr);
    const unsigned v = version();
    // The library packs its version as major << 16 | minor << 8 | micro. For 59.37.100 that is
    // 3876196, and the shifts and masks give back 59, 37 and 100.
    EXPECT_EQ(miru::core::codecRuntimeVersion(), miru::core::versionText(int(v >> 16), int((v >> 8) & 0xFF), int(v & 0xFF)));
    // Left loaded: unloading takes away the globals through which the codec
    // libraries' one-time allocations stay reachable, and the leak checker
    // then counts them as ours.
}
