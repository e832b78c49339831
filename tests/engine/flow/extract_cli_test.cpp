// miru-cli extract as a user runs it, against a virtual recorder: a whole
// image, an existing target, Ctrl-C half-way, a failing drive, a full disk,
// and a Track At Once list of WAV files made with sox.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flow_test_support.h"
#include "kowdm_fixture.h"
#include "shell.h"

using miru::test::shellExit;

namespace {

namespace fs = std::filesystem;
using flow_test::readAll;
using miru::test::KowdmService;

// Each case starts a private virtual recorder service, runs miru-cli as a child process and judges
// it by exit code, stderr text and the files in the output folder. Discs and faults reach the
// recorder through control requests, while the child finds the same service through KOWDM_DEVICE.
// Starting and waiting are separate steps, so a test can act on a running child. Both steps share
// one stderr file, so a child must be finished before the next one starts.
struct CliRun {
    int status = -1;  // exit code, or 128 + signal
    std::string err;
};

class ExtractCli : public ::testing::Test {
protected:
    void SetUp() override {
        svc_ = std::make_unique<KowdmService>(
            nlohmann::json{{"drives", nlohmann::json::array({{{"personality", "dvd-burner"}}})}});
        out_ = svc_->folder() + "/out";
        fs::create_directories(out_);
    }
    void insert(const std::string& medium) {
        auto reply = svc_->control({{"op", "insert"}, {"drive", 0}, {"medium", medium}});
        ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    }
    std::string makeIso(int kib) {
        const std::string root = svc_->folder() + "/root";
        fs::create_directories(root);
        std::vector<uint8_t> data(size_t(kib) * 1024);
        // The i / 2048 term makes neighbouring sectors differ: i * 11 alone repeats every 256
        // bytes, so all sectors would look alike. The first byte of sector 0 is 1, that of sector
        // 1 is 2.
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 11 + i / 2048 + 1);
        flow_test::writeAll(root + "/data.bin", data);
        const std::string iso = svc_->folder() + "/disc.iso";
        // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return
        // void.
        EXPECT_EQ(shellExit("genisoimage -quiet -V MIRUCLI -o '" + iso + "' '" + root + "' 2>/dev/null"), 0);
        return iso;
    }
    // Starts miru-cli with the arguments; `limitBytes` caps the files it may write.
    pid_t spawn(const std::vector<std::string>& args, uint64_t limitBytes = 0) {
        // Set before the fork, so that the child writes to the path the parent later reads.
        errPath_ = svc_->folder() + "/err.txt";
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("KOWDM_DEVICE", svc_->socketPath().c_str(), 1);
            FILE* e = std::freopen(errPath_.c_str(), "w", stderr);
            (void)e;
            if (limitBytes) {
                // An ignored signal stays ignored across execv. A write past the limit then fails
                // with an error miru-cli can report, instead of killing it.
                signal(SIGXFSZ, SIG_IGN);
                // The limit holds for each file separately, not for their sum.
                rlimit rl{limitBytes, limitBytes};
                setrlimit(RLIMIT_FSIZE, &rl);
            }
            std::vector<char*> argv;
            static std::string cli = MIRU_CLI_PATH;
            argv.push_back(cli.data());
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(cli.c_str(), argv.data());
            // Reached only if execv fails. _exit keeps the forked copy of the test program from
            // running its exit handlers or flushing buffers inherited from the parent.
            _exit(127);
        }
        return pid;
    }
    CliRun finish(pid_t pid) {
        CliRun r;
        int st = 0;
        waitpid(pid, &st, 0);
        // A child killed by SIGINT (2) gives 128 + 2 = 130, the same number as one that exits with
        // 130 itself.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::ifstream f(errPath_);
        std::stringstream ss;
        ss << f.rdbuf();
        r.err = ss.str();
        return r;
    }
    CliRun run(const std::vector<std::string>& args, uint64_t limitBytes = 0) { return finish(spawn(args, limitBytes)); }
    bool outEmpty() { return fs::is_empty(out_); }

    // Built anew for each test, so no disc or fault carries over to the next.
    std::unique_ptr<KowdmService> svc_;
    std::string out_, errPath_;
};

TEST_F(ExtractCli, ExtractsAndRefusesToOverwriteWithoutForce) {
    const std::string iso = makeIso(2000);
    insert(iso);
    const std::string d = out_ + "/disc.di";
    CliRun r = run({"extract", "h100t0", d});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto isoBytes = readAll(iso);
    const auto got = readAll(d + "01a");
    // The track may be longer than the ISO but not shorter: std::equal below reads as many bytes
    // from got as the ISO has.
    ASSERT_GE(got.size(), isoBytes.size());
    EXPECT_TRUE(std::equal(isoBytes.begin(), isoBytes.end(), got.begin()));
    EXPECT_EQ(shellExit("xorriso -indev '" + d + "01a' -ls / 2>/dev/null | grep -qi data.bin"), 0)
        << "xorriso reads the track";
    r = run({"di-check", d});
    EXPECT_EQ(r.status, 0) << r.err;

    r = run({"extract", "h100t0", d});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("exists"), std::string::npos) << r.err;
    EXPECT_EQ(readAll(d + "01a"), got) << "the old image is untouched";
    r = run({"extract", "--force", "--no-split", "--cache", "4", "--slot", "32", d, out_ + "/copy.di"});
    EXPECT_EQ(r.status, 0) << r.err << " (a DiscImage is a source too)";
    EXPECT_EQ(readAll(out_ + "/copy.di01a"), got);
}

TEST_F(ExtractCli, CtrlCStopsAndLeavesNothing) {
    insert(std::string(MIRU_TEST_MEDIA_DIR) + "/dvd_r_closed.json");
    // The delay keeps the extraction running long enough for the signal to arrive in the middle of
    // it.
    ASSERT_TRUE(svc_->control({{"op", "fault"}, {"drive", 0}, {"action", "set"}, {"kind", "slow"}, {"opcode", 0xA8},
                               {"delayMs", 30}})
                    .value("ok", false));
    const std::string d = out_ + "/stop.di";
    // A cache larger than the disc: the stop comes during the first fill.
    const pid_t pid = spawn({"extract", "--cache", "128", "h100t0", d});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waiting for the target to appear means the empty folder checked later shows a removal, not a
    // job that never created anything.
    while (!fs::exists(d) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(d)) << "the job started";
    const auto sent = std::chrono::steady_clock::now();
    kill(pid, SIGINT);
    CliRun r = finish(pid);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_TRUE(outEmpty()) << "nothing is left";
    // The time is only recorded; no limit is checked.
    RecordProperty("stop_seconds", std::to_string(took));
}

TEST_F(ExtractCli, FailuresSayWhyAndLeaveNothing) {
    const std::string iso = makeIso(2000);
    insert(iso);
    // Only sector 100 is unreadable, and it stays so for both of the next runs, until the clear.
    ASSERT_TRUE(svc_->control({{"op", "fault"}, {"drive", 0}, {"action", "set"}, {"kind", "unreadable"},
                               {"lba", {100, 100}}})
                    .value("ok", false));
    CliRun r = run({"extract", "h100t0", out_ + "/bad.di"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Err:"), std::string::npos) << r.err;
    EXPECT_TRUE(outEmpty());
    // With --ignore-errors the same disc extracts, the sector as zeros.
    r = run({"extract", "--ignore-errors", "h100t0", out_ + "/ok.di"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The successful run left its image here, which would fail the later checks for an empty
    // folder.
    fs::remove_all(out_);
    fs::create_directories(out_);
    // Without this the next run could fail on the bad sector instead of on the size limit.
    ASSERT_TRUE(svc_->control({{"op", "fault"}, {"drive", 0}, {"action", "clear"}}).value("ok", false));
    // A disk that fills up half-way: 206, and nothing left.
    r = run({"extract", "h100t0", out_ + "/full.di"}, 1u << 20);
    // The cap of 1 << 20 is 1048576 bytes, while data.bin alone has 2048000, so the track cannot
    // fit.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Err:206"), std::string::npos) << r.err;
    EXPECT_TRUE(outEmpty());
    r = run({"extract", "nothing-here", out_ + "/x.di"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(outEmpty());
}

TEST_F(ExtractCli, WavListKeepsTheSamplesOfEveryRate) {
    struct Wav {
        const char* name;
        int rate, channels;
        double seconds;
    } wavs[] = {{"cd.wav", 44100, 2, 1.37}, {"low.wav", 22050, 1, 1.0}, {"hi.wav", 48000, 2, 0.8}};
    // The order of the list sets the track numbers: cd.wav becomes 01a, low.wav 02a and hi.wav
    // 03a.
    std::vector<std::string> args = {"extract", out_ + "/audio.di", "--wav"};
    for (const Wav& w : wavs) {
        const std::string p = svc_->folder() + "/" + w.name;
        const std::string cmd = "sox -n -r " + std::to_string(w.rate) + " -b 16 -c " + std::to_string(w.channels) +
                                " '" + p + "' synth " + std::to_string(w.seconds) + " sine 440 2>/dev/null";
        ASSERT_EQ(shellExit(cmd), 0);
        args.push_back(p);
    }
    CliRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // 44.1 kHz: the WAV's data bytes, then silence to the sector's end.
    const std::string raw = svc_->folder() + "/cd.raw";
    // Raw output drops the WAV header, leaving just the samples to compare.
    ASSERT_EQ(shellExit("sox '" + svc_->folder() + "/cd.wav' -t raw '" + raw + "'"), 0);
    const auto samples = readAll(raw);
    const auto t1 = readAll(out_ + "/audio.di01a");
    // Rounds up to whole 2352-byte sectors: 1.37 s is 60417 frames of 4 bytes, 241668 bytes or
    // 102.75 sectors, so the track has 103.
    ASSERT_EQ(t1.size(), (samples.size() + 2351) / 2352 * 2352);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), t1.begin()));
    // Other rates: as many CD sectors as their duration needs.
    EXPECT_EQ(readAll(out_ + "/audio.di02a").size(), size_t(75) * 2352);
    // A CD holds 75 sectors per second, so 0.8 s takes 60 and the 1.0 s mono file above takes 75,
    // whatever the source's rate or channels.
    EXPECT_EQ(readAll(out_ + "/audio.di03a").size(), size_t(60) * 2352);
}

}  // namespace
