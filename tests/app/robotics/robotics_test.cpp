// The plug-in host against real plug-ins: a recording one, one without the
// entry, the simulated robot on virtual recorders; and serial ports over a
// pseudo-terminal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/robotics/plugin_host.h"
#include "app/robotics/serial_ports.h"
#include "app_test_env.h"
#include "kokit.h"
#include "kowdm_fixture.h"
#include "shell.h"

using miru::test::shellExit;
using namespace miru;
using robotics::PluginHost;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Fields not set here stay zero. Bus 100 gives the name "h100t0".
TavoxDrive fakeDrive(int bus) {
    TavoxDrive d{};
    d.size = sizeof d;
    d.bus = bus;
    std::snprintf(d.busName, sizeof d.busName, "h%dt0", bus);
    return d;
}

}  // namespace

// The cases fail at three successive stages: the check of the path, loading the library, and
// looking up the entry in a library that did load.
TEST(PluginHost, LoadRefusesRelativeMissingAndEntrylessLibraries) {
    struct {
        std::string path;
        const char* says;
    } cases[] = {
        {"Tavox.so", "not absolute"},
        {"/nonexistent/Tavox.so", "cannot be loaded"},
        {MIRU_NO_ENTRY_PLUGIN, "no entry point TavoxEntry"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(PluginHost::load(c.path, error), nullptr) << c.path;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

TEST(PluginHost, RecordsAreSizedTextsTerminatedAndPostsNeverRunInline) {
    test::PrivateHome home;
    const std::string record = home.path("calls.txt");
    ::setenv("TAVOX_RECORD_FILE", record.c_str(), 1);
    std::string error;
    auto host = PluginHost::load(MIRU_RECORDER_PLUGIN, error);
    ASSERT_NE(host, nullptr) << error;

    // Tasks are only collected here and run later by the test, which makes it visible whether the
    // host posted a request or ran it at once.
    std::vector<std::function<void()>> posted;
    std::vector<std::string> seen;
    robotics::KokitDriveRequests drives;
    PluginHost::Services services;
    services.drives = &drives;
    services.post = [&](std::function<void()> task) { posted.push_back(std::move(task)); };
    services.statusText = [&](const std::string& t) { seen.push_back("status " + t); };
    services.event = [&](uint16_t id, const std::string& t) { seen.push_back(std::to_string(id) + " " + t); };
    host->setServices(services);
    host->setDrives({fakeDrive(100), fakeDrive(101)});

    // Only the first byte is set. The recorder adds 1 to it on exit, so 42 at the end shows that
    // the plug-in's change to the block comes back to the caller.
    uint8_t block[TAVOX_BLOCK_SIZE] = {41};
    ASSERT_TRUE(host->start(block));
    // The recorder fills the whole field with N and no terminator; the host gives up the last byte
    // for one, hence the size less 1.
    EXPECT_EQ(host->info().name, std::string(TAVOX_NAME_SIZE - 1, 'N'));
    EXPECT_EQ(host->info().statusText, std::string(TAVOX_TEXT_SIZE - 1, 'S'));
    ASSERT_EQ(host->info().labels.size(), 2u);  // labels beyond the two drives are ignored
    EXPECT_TRUE(host->robotic(1));
    EXPECT_FALSE(host->robotic(2));
    // The recorder clears the show flag of item 2 during start.
    EXPECT_FALSE(host->info().itemShown[2]);

    EXPECT_TRUE(host->drivesChanged());
    host->menuCommand(TAVOX_OPTIONS);
    EXPECT_TRUE(seen.empty());  // the requests were posted, not run on this thread
    // The recorder makes three requests on this command, but only the status text and the event
    // are posted. Eject has to return its result to the plug-in, so it is answered during the
    // call.
    ASSERT_EQ(posted.size(), 2u);
    for (auto& task : posted) task();
    EXPECT_EQ(seen, (std::vector<std::string>{"status robot busy", "1832 bin almost full"}));
    host->disc(TAVOX_LOAD, fakeDrive(100));
    host->exit(block);
    EXPECT_EQ(block[0], 42);

    const std::string calls = readAll(record);
    // Each line holds command, record size and context. The context is null on the first call
    // because the plug-in hands its own over during start; later calls must bring it back. The -1
    // line is the recorder's own note of the eject result, written after the line for command 41.
    std::ostringstream want;
    want << "11 " << sizeof(TavoxStart) << " null\n"
         << "12 " << sizeof(TavoxDrives) << " ctx\n"
         << "41 " << sizeof(TavoxDrives) << " ctx\n"
         << "-1 0 ctx eject=23\n"  // the engine is not running: a sequence error, in 28 bits
         << "31 " << sizeof(TavoxDisc) << " ctx\n"
         << "14 " << sizeof(TavoxExit) << " ctx\n";
    EXPECT_EQ(calls, want.str());
    ::unsetenv("TAVOX_RECORD_FILE");
}

TEST(SerialPorts, OpenReadWriteAndTimeOutOverAPseudoTerminal) {
    test::PrivateHome home;
    // The test plays the device on the master end, while SerialPorts opens the slave end by its
    // name.
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    const std::string mapping = home.path("serial-ports");
    std::ofstream(mapping) << "COM1=relative/ignored\nCOM3=" << name << "\n";
    robotics::SerialPorts ports(mapping);
    EXPECT_EQ(ports.devicePath(3), name);
    // Without a usable mapping, port n falls back to /dev/ttyS(n-1), so 1 gives ttyS0 and 2 gives
    // ttyS1.
    EXPECT_EQ(ports.devicePath(1), "/dev/ttyS0");  // a mapping must name an absolute path
    EXPECT_EQ(ports.devicePath(2), "/dev/ttyS1");
    std::vector<std::string> log;
    ports.logSink = [&](int, const std::string& title, const std::string& text) { log.push_back(title + "|" + text); };

    TavoxSerial r{};
    r.size = sizeof r;
    r.operation = TAVOX_SERIAL_OPEN;
    r.port = 3;
    r.baud = 9600;
    r.byteSize = 8;
    r.showLog = 1;
    std::strcpy(r.logTitle, "Robot");
    ASSERT_EQ(ports.handle(r), 1);

    uint8_t out[2] = {0xA5, 0x5A};
    r.operation = TAVOX_SERIAL_WRITE;
    // The record keeps only a pointer, so the buffer must live through the call. The same record
    // is used throughout, and port 3 stays set until the last open.
    r.data = out;
    r.length = 2;
    r.timeoutMs = 2000;
    EXPECT_EQ(ports.handle(r), 2);
    uint8_t got[2] = {};
    // Waiting at most 5 seconds lets a lost write fail the test instead of blocking it in read.
    pollfd p{master, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ASSERT_EQ(::read(master, got, 2), 2);
    EXPECT_EQ(got[0], 0xA5);
    EXPECT_EQ(got[1], 0x5A);

    // There is no line end in these bytes. A terminal in line mode would hold them back, so the
    // read below also shows that the port was opened in raw mode.
    ASSERT_EQ(::write(master, "xyz", 3), 3);
    uint8_t in[3] = {};
    r.operation = TAVOX_SERIAL_READ;
    r.data = in;
    r.length = 3;
    EXPECT_EQ(ports.handle(r), 3);
    EXPECT_EQ(std::memcmp(in, "xyz", 3), 0);

    r.timeoutMs = 100;
    // A time-out gives -2, apart from the -1 for a closed port.
    EXPECT_EQ(ports.handle(r), -2);  // nothing arrives
    ASSERT_EQ(log.size(), 3u);
    // The first number is the count asked for, the one in brackets the count moved: the timed-out
    // read shows 03 (00). Opening the port adds no entry.
    EXPECT_EQ(log[0], "COM3 - Log - Robot|Out 02 (02): A5 5A \r\n");
    EXPECT_EQ(log[1], "COM3 - Log - Robot| In 03 (03): 78 79 7A \r\n");
    EXPECT_EQ(log[2], "COM3 - Log - Robot| In 03 (00): \r\nTime-out\r\n");

    r.operation = TAVOX_SERIAL_CLOSE;
    EXPECT_EQ(ports.handle(r), 1);
    r.operation = TAVOX_SERIAL_READ;
    EXPECT_EQ(ports.handle(r), -1);  // closed
    r.operation = TAVOX_SERIAL_OPEN;
    r.port = 9;
    r.baud = 12345;
    EXPECT_EQ(ports.handle(r), -1);  // no such speed
    ::close(master);
    ::close(slave);
}

TEST(SimulatedRobot, LoadsUnloadsAndRejectsOnVirtualRecorders) {
    test::PrivateHome home;
    test::KowdmService svc;
    ::setenv("KOWDM_DEVICE", svc.socketPath().c_str(), 1);
    const std::string media = std::string(MIRU_TEST_DATA_DIR) + "/media/";
    fs::create_directories(home.path("out"));
    fs::create_directories(home.path("rejected"));
    // The robot takes its discs from the input list and puts them in the output or reject folder.
    // failLoad counts loads from 1, so the first two succeed.
    const nlohmann::json config = {{"input", {media + "closed_cdr.json", media + "tao_data_cdr.json", "blank:CD-R"}},
                                   {"output", home.path("out")},
                                   {"reject", home.path("rejected")},
                                   {"failLoad", 3},
                                   {"socket", svc.socketPath()}};
    std::ofstream(home.path("robot.json")) << config.dump();
    ::setenv("MIRU_SIM_ROBOT_CONFIG", home.path("robot.json").c_str(), 1);

    char build[16] = {};
    ASSERT_EQ(KoInit(KO_TRANSPORT_WDM, build), 0);
    int32_t count = 0;
    std::vector<char> names(KO_DRIVE_NAME_LIST_SIZE);
    KoScanDrives(&count, names.data());
    ASSERT_GE(count, 1);
    // The string ends at the first zero byte, which leaves the name of the first drive.
    const std::string busName(names.data());
    KoDriveHandle handle = 0;
    ASSERT_EQ(KoGetDriveHandle(busName.c_str(), &handle), 0);
    const TavoxDrive drive = robotics::describeDrive(handle, busName);
    ASSERT_EQ(drive.bus, 100);

    std::string error;
    auto host = PluginHost::load(MIRU_SIM_ROBOT_PLUGIN, error);
    ASSERT_NE(host, nullptr) << error;
    std::vector<std::string> events;
    robotics::KokitDriveRequests drives;
    PluginHost::Services services;
    services.drives = &drives;
    // Tasks run at once here, unlike in the recorder test, so a posted event is already in the
    // list when the posting call returns.
    services.post = [](std::function<void()> task) { task(); };
    services.event = [&](uint16_t id, const std::string& t) { events.push_back(std::to_string(id) + " " + t); };
    host->setServices(services);
    host->setDrives({drive});
    ASSERT_TRUE(host->start(nullptr));
    EXPECT_TRUE(host->robotic(0));

    // Asks the service itself for the drive's state, so the checks do not rest on the plug-in's
    // return value alone.
    auto status = [&] { return svc.control({{"op", "status"}, {"drive", 0}}).dump(); };
    EXPECT_EQ(host->disc(TAVOX_LOAD, drive), 1);
    EXPECT_NE(status().find("\"tracks\""), std::string::npos) << status();
    EXPECT_EQ(host->disc(TAVOX_UNLOAD, drive), 1) << (events.empty() ? "" : events.back());
    EXPECT_TRUE(fs::exists(home.path("out/disc-001.json")));
    std::string kovirt;
    EXPECT_EQ(shellExit(std::string(MIRU_KOVIRT_TOOL) + " --socket " + svc.socketPath() + " status 0 > " +
                        home.path("status.txt")),
              0);
    kovirt = readAll(home.path("status.txt"));
    EXPECT_NE(kovirt.find("open"), std::string::npos) << kovirt;  // the unload opened the tray

    EXPECT_EQ(host->disc(TAVOX_LOAD, drive), 1);
    EXPECT_EQ(host->disc(TAVOX_REJECT, drive), 1);
    // The file number goes on across both folders: the unloaded disc was 001, so the rejected one
    // is 002.
    EXPECT_TRUE(fs::exists(home.path("rejected/disc-002.json")));
    EXPECT_EQ(host->disc(TAVOX_LOAD, drive), 0);  // the third load fails on purpose
    EXPECT_NE(events.back().find("1932 load 3 failed"), std::string::npos) << events.back();

    uint8_t block[TAVOX_BLOCK_SIZE] = {};
    // The plug-in is ended first, while the drive handle it was given is still valid; then the
    // handle is released and the engine shut down.
    host->exit(block);
    KoReleaseDriveHandle(handle);
    KoTerminate();
}
