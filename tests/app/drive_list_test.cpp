// The drive list's rules without a display: cells from recorded disc facts,
// refresh and device rules on a fake clock, and the stored selection.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/core/drive_cells.h"
#include "app/core/drive_tracker.h"
#include "app/core/kokit_drives.h"
#include "app/core/service_watch.h"
#include "app/core/uevents.h"
#include "app_test_env.h"
#include "kokit.h"
#include "kowdm_fixture.h"
#include "shell.h"

using miru::test::shellExit;
using namespace miru::core;

namespace {

// Lengths are in sectors throughout. Audio runs at 75 sectors a second, so audio(7500) is 100
// seconds and shows as 1:40.
TrackFacts audio(int32_t length, int32_t session = 1) { return {KO_TRK_AUDIO, session, length}; }
TrackFacts mode1(int32_t length, int32_t session = 1) { return {KO_TRK_MODE1, session, length}; }
TrackFacts mode2(int32_t length, int32_t session = 1) { return {KO_TRK_MODE2, session, length}; }
// The 300,000 sectors are there to be noticed: counted by mistake, they would add about 586MB to a
// cell that should read 1.95MB.
TrackFacts invisible(int32_t session) { return {KO_TRK_INVISIBLE, session, 300000}; }

// Builds a readable disc with every flag left at its default. The session count is not worked out
// from the tracks, so a caller that puts a track in session 2 must also pass sessions = 2.
DiscFacts disc(int32_t type, const char* name, std::vector<TrackFacts> tracks, int32_t sessions = 1) {
    DiscFacts d;
    d.state = DiscState::Ready;
    d.discType = type;
    d.typeName = name;
    d.tracks = std::move(tracks);
    d.sessions = sessions;
    return d;
}

}  // namespace

TEST(DriveCells, ContentFromRecordedDiscs) {
    // 75 * 60 * 3 is 13,500 sectors (3:00) and 75 * 125 is 9,375 (2:05). Together they give the
    // 5:05 and the [22,875] expected below.
    DiscFacts titled = disc(0x1, "CD-ROM", {audio(75 * 60 * 3), audio(75 * 125)});
    titled.cdTextTitle = "Night Songs";
    // The second session holds just an invisible track. The cell must leave it out of the track
    // count, the size and the sector figure, and say Appendable instead.
    DiscFacts appendable = disc(0x2, "CD-R", {mode1(1000), invisible(2)}, 2);
    appendable.writable = true;
    // Sizes are cut, not rounded, to two decimals: 2,295,104 sectors of 2,048 bytes are 4.3776GB
    // and show as 4.37GB. The mixed mode case does the same, 8,012 sectors being 15.648MB and
    // showing as 15.64MB.
    DiscFacts video = disc(0x40, "DVD-ROM", {mode1(2295104)});
    video.hasVideoTs = true;
    // The copy keeps hasVideoTs set, so the session count alone turns the label from DVD Video
    // into Data DVD.
    DiscFacts videoTwoSessions = video;
    videoTwoSessions.sessions = 2;
    // The track is plain Mode 2, which would read Data M2 without the flag. The case shows that
    // hasVcd takes precedence over the track mode.
    DiscFacts vcd = disc(0x1, "CD-ROM", {mode2(1000)});
    vcd.hasVcd = true;
    // A blank disc still carries an invisible track, yet its cell stops after "Blank disc", with
    // no track count or size and no Appendable, though it is writable.
    DiscFacts blank = disc(0x2, "CD-R", {invisible(1)});
    blank.blank = true;
    blank.writable = true;
    // These three carry nothing but a state. Their cells are the bare status text, without a disc
    // type in front.
    DiscFacts notReady, noDisc, busy;
    notReady.state = DiscState::NotReady;
    noDisc.state = DiscState::NoDisc;
    busy.state = DiscState::Busy;

    const struct {
        const char* what;
        DiscFacts facts;
        // Switches on the sector total in square brackets. It is the sole option that varies in
        // this table; the others keep their defaults.
        bool sectors;
        std::string cell;
    } cases[] = {
        {"audio with CD-Text", titled, false, "CD-ROM [Night Songs] | Audio CD | 2 Tracks, 5:05"},
        {"audio, sectors", titled, true, "CD-ROM [Night Songs] | Audio CD | 2 Tracks, 5:05 [22,875]"},
        {"CD Extra", disc(0x1, "CD-ROM", {audio(7500), audio(7500), mode2(5000, 2)}, 2), false,
         "CD-ROM | CD Extra | 3 Tracks, 39.06MB"},
        {"mixed mode", disc(0x1, "CD-ROM", {mode1(512), audio(7500)}), false, "CD-ROM | Mixed Mode | 2 Tracks, 15.64MB"},
        {"data M1", disc(0x1, "CD-ROM", {mode1(512)}), true, "CD-ROM | Data M1 | 1 Track, 1.00MB [512]"},
        {"data M2", disc(0x1, "CD-ROM", {mode2(512), mode2(512)}), false, "CD-ROM | Data M2 | 2 Tracks, 2.00MB"},
        {"data modes mixed", disc(0x1, "CD-ROM", {mode1(512), mode2(512)}), false, "CD-ROM | Mixed | 2 Tracks, 2.00MB"},
        {"video CD", vcd, false, "CD-ROM | Video CD | 1 Track, 1.95MB"},
        {"appendable skips the invisible track", appendable, true, "CD-R | Data M1 | 1 Track, Appendable, 1.95MB [1,000]"},
        {"DVD Video", video, false, "DVD-ROM | DVD Video | 1 Zone, 4.37GB"},
        {"DVD Video needs one session", videoTwoSessions, false, "DVD-ROM | Data DVD | 1 Zone, 4.37GB"},
        {"blank", blank, false, "CD-R | Blank disc"},
        {"not ready", notReady, false, "Not ready"},
        {"no disc", noDisc, false, "No disc"},
        {"busy", busy, false, "Busy"},
    };
    for (const auto& c : cases) {
        CellOptions o;
        o.showSectors = c.sectors;
        EXPECT_EQ(contentCell(c.facts, o), c.cell) << c.what;
    }
}

// Takes one drive through default options and then through all toggles. The same facts must give
// short cells first and the extended ones afterwards, so the toggles alone decide what appears.
TEST(DriveCells, DriveNameAndCapabilityColumnsFollowTheToggles) {
    DriveFacts d;
    d.letter = "h1t0";
    d.vendor = "MIRU";
    d.product = "VR-DVD";
    d.revision = "1.00";
    // The bus type is a one-character code: 'a' reads as ATAPI, and the 0 set further down reads
    // as Other.
    d.busType = 'a';
    d.bus = 1;
    d.target = 3;
    d.mediaText = "CD-R/RW, DVD-R/RW";
    // Four bits are set but three labels are expected below: KO_CAP_TAO has no text of its own in
    // the capabilities column.
    d.capabilities = KO_CAP_CDTEXT | KO_CAP_BURPROOF | KO_CAP_RAW | KO_CAP_TAO;
    CellOptions plain;
    auto cells = driveCells(d, disc(0x1, "CD-ROM", {mode1(512)}), plain);
    EXPECT_EQ(cells[ColDrive], "(h1t0)");
    EXPECT_EQ(cells[ColName], "MIRU VR-DVD");
    EXPECT_EQ(cells[ColMedia], "CD-R/RW, DVD-R/RW");
    // The drive does have capabilities; the column stays empty because showCapabilities is off by
    // default.
    EXPECT_EQ(cells[ColCapabilities], "");
    CellOptions all;
    all.showPhysicalAddress = all.showFirmware = all.showBusType = all.showCapabilities = true;
    // An empty DiscFacts is enough here, since the drive, name and capability columns come from
    // the drive's own facts.
    cells = driveCells(d, DiscFacts{}, all);
    EXPECT_EQ(cells[ColDrive], "Bus:1 Id:3 (h1t0)");
    EXPECT_EQ(cells[ColName], "MIRU VR-DVD {1.00} | ATAPI");
    EXPECT_EQ(cells[ColCapabilities], "CDText, BUR-Protection, Raw Mode");
    // The DVD-R variant of the protection bit gives the same label as KO_CAP_BURPROOF above.
    EXPECT_EQ(capabilityText(KO_CAP_AWS | KO_CAP_DVDR_BURPROOF), "AWS (optimal speed), BUR-Protection");
    d.busType = 0;
    EXPECT_EQ(nameCell(d, all), "MIRU VR-DVD {1.00} | Other");
    // The icon follows the strongest medium in the mask: DVD goes before CD, and a writer before a
    // reader. CD-ROM with CD-R is thus a CD writer, and adding DVD-R makes a DVD writer.
    EXPECT_EQ(driveIcon(KO_MEDIA_CDROM | KO_MEDIA_DVDROM), DriveIcon::DvdRom);
    EXPECT_EQ(driveIcon(KO_MEDIA_CDROM | KO_MEDIA_CDR), DriveIcon::CdWriter);
    EXPECT_EQ(driveIcon(KO_MEDIA_CDROM | KO_MEDIA_DVDROM | KO_MEDIA_DVDR), DriveIcon::DvdWriter);
}

namespace {

struct FakeClock : Clock {
    // Time stands still until a test adds to it, so the millisecond before a deadline and the
    // deadline itself can be checked exactly.
    int64_t now = 1'000'000;
    int64_t nowMs() const override { return now; }
};

// Drives whose discs the test swaps; every poll and read is counted.
struct FakeDrives : DrivePort {
    std::map<std::size_t, PollResult> next;  // the next poll's answer (then Same)
    std::map<std::size_t, DiscFacts> discs;
    std::vector<std::size_t> polls;
    // Pairs of drive index and read level. Level 2 is the full read after a scan or a disc change,
    // level 1 the lighter one that F5 asks for.
    std::vector<std::pair<std::size_t, int>> reads;
    PollResult poll(std::size_t i) override {
        // Recorded before the answer is looked up, so polls that find nothing new are counted as
        // well.
        polls.push_back(i);
        const auto it = next.find(i);
        if (it == next.end()) return PollResult::Same;
        const PollResult r = it->second;
        // Erasing makes the answer good for one poll. Left in place, it would report a change at
        // every later tick.
        next.erase(it);
        return r;
    }
    DiscFacts read(std::size_t i, int level) override {
        reads.emplace_back(i, level);
        // An index the test did not fill in gets a default DiscFacts, because operator[] inserts
        // one.
        return discs[i];
    }
};

}  // namespace

// Walks one tracker through a scan, a quiet tick, a disc swap and an opened tray. The steps share
// the clock and the counters, so their order matters.
TEST(DriveTracker, TicksFollowTheIntervalAndOnlyChangedMediaAreRead) {
    FakeClock clock;
    FakeDrives drives;
    drives.discs[0] = disc(0x1, "CD-ROM", {mode1(512)});
    drives.discs[1].state = DiscState::NoDisc;
    DriveTracker t(clock, drives);
    t.setTracking(false, 1113);
    EXPECT_EQ(t.intervalMs(), 1000);  // without private tracking the interval is fixed
    t.setTracking(true, 1113);
    EXPECT_EQ(t.intervalMs(), 1113);
    // Setting the list marks every row for a full read, which the first tick carries out without
    // any time passing.
    t.setDrives({"h0t0", "h0t1"});

    // After a scan every row is read in full once.
    EXPECT_EQ(t.tick(), (std::vector<std::size_t>{0, 1}));
    // Both reads are at level 2, and no poll goes with them; the check on polls further down
    // relies on that.
    EXPECT_EQ(drives.reads, (std::vector<std::pair<std::size_t, int>>{{0, 2}, {1, 2}}));
    EXPECT_EQ(contentCell(t.facts(1), {}), "No disc");

    // Nothing before the interval has passed.
    clock.now += 1112;
    EXPECT_TRUE(t.tick().empty());
    EXPECT_TRUE(drives.polls.empty());
    // 1,112 of the 1,113 ms have passed, which leaves exactly one.
    EXPECT_EQ(t.msUntilDue(), 1);

    // A quiet tick costs one poll per drive and no read.
    clock.now += 1;
    drives.reads.clear();
    EXPECT_TRUE(t.tick().empty());
    // The list of polls was not cleared, so 2 covers both ticks: none from the first and one per
    // drive from this one.
    EXPECT_EQ(drives.polls.size(), 2u);
    EXPECT_TRUE(drives.reads.empty());

    // A disc swapped between polls (unit attention or a media event) is read in full.
    drives.discs[0] = disc(0x1, "CD-ROM", {audio(7500)});
    // The new facts are in place before the poll announces them, as the read follows within the
    // same tick.
    drives.next[0] = PollResult::Changed;
    clock.now += 1113;
    EXPECT_EQ(t.tick(), (std::vector<std::size_t>{0}));
    // The reads were cleared before the quiet tick, so this also proves that drive 1, whose poll
    // answered Same, was not read.
    EXPECT_EQ(drives.reads, (std::vector<std::pair<std::size_t, int>>{{0, 2}}));
    EXPECT_EQ(contentCell(t.facts(0), {}), "CD-ROM | Audio CD | 1 Track, 1:40");

    // The tray opened: the status shows without waiting for a request.
    drives.discs[0] = DiscFacts{};
    drives.discs[0].state = DiscState::NoDisc;
    drives.next[0] = PollResult::NoDisc;
    clock.now += 1113;
    EXPECT_EQ(t.tick(), (std::vector<std::size_t>{0}));
    EXPECT_EQ(contentCell(t.facts(0), {}), "No disc");
}

TEST(DriveTracker, BusyDrivesAreNeverPolledNorRefreshed) {
    FakeClock clock;
    FakeDrives drives;
    drives.discs[0] = disc(0x2, "CD-R", {mode1(512)});
    drives.discs[1] = disc(0x2, "CD-R", {mode1(512)});
    DriveTracker t(clock, drives);
    t.setDrives({"h0t0", "h0t1"});
    // Uses up the full reads that setDrives asked for; otherwise they would mix with the requests
    // checked below.
    t.tick();
    t.setBusy(1, true);
    drives.polls.clear();
    drives.reads.clear();
    t.requestAll(kRefreshNormal);  // F5
    EXPECT_EQ(t.request(0), kRefreshNormal);
    // requestAll passes over the busy drive altogether, so nothing is left queued for it from F5.
    EXPECT_EQ(t.request(1), kRefreshNone);
    clock.now += 1000;
    // Drive 0 is read in this tick too, but its facts come out unchanged, so its row is not
    // reported. Returned rows are those to redraw, not those that were read.
    EXPECT_EQ(t.tick(), (std::vector<std::size_t>{1}));  // the row shows Busy
    EXPECT_EQ(contentCell(t.facts(1), {}), "Busy");
    EXPECT_EQ(drives.reads, (std::vector<std::pair<std::size_t, int>>{{0, 1}}));  // F5 reads what is known
    // Drive 0 is read on request instead of being polled, and drive 1 is busy, so neither gets a
    // poll.
    EXPECT_TRUE(drives.polls.empty());
    // The action's end: its disc changed, so it is read anew.
    t.setBusy(1, false);
    clock.now += 1000;
    t.tick();
    // Ending the action queues a full read by itself; no poll has to notice the change first.
    EXPECT_EQ(drives.reads.back(), (std::pair<std::size_t, int>{1, 2}));
    // A system media notice counts only without private tracking.
    t.setTracking(true, 1000);
    // With private tracking on, the program's own polls find media changes, so the system's notice
    // is dropped. With it off, the same notice queues a full read.
    t.mediaChange("h0t0");
    EXPECT_EQ(t.request(0), kRefreshNone);
    t.setTracking(false, 1000);
    t.mediaChange("h0t0");
    EXPECT_EQ(t.request(0), kRefreshFull);
}

TEST(DriveTracker, ReScansWaitForBusyDrives) {
    FakeClock clock;
    FakeDrives drives;
    DriveTracker t(clock, drives);
    t.setDrives({"h0t0", "sr1"});

    // A removal of a drive that is not listed, or an arrival of no optical drive: nothing.
    EXPECT_EQ(t.deviceChange({false, "sr9", false}), "Drive removal sr9");
    // The text is returned for the status display even when the change does not matter. The last
    // value of the DeviceChange decides whether a re-scan is scheduled.
    EXPECT_EQ(t.deviceChange({true, "sdb", false}), "Drive arrival sdb");
    EXPECT_FALSE(t.rescanPending());

    EXPECT_EQ(t.deviceChange({true, "sr2", true}), "Drive arrival sr2");
    // The re-scan becomes due 500 ms after the change: 499 is too early, and one more is enough.
    clock.now += 499;
    EXPECT_FALSE(t.takeRescan());
    clock.now += 1;
    EXPECT_TRUE(t.takeRescan());
    // Taking the re-scan clears it, so one device change leads to one scan.
    EXPECT_FALSE(t.takeRescan());

    // While an action uses a drive the scan (which frees every handle) waits,
    // for a device change and for Re-Scan from the menu alike.
    t.setBusy(0, true);
    t.deviceChange({false, "sr1", true});
    // Two requests are now outstanding, one from the device and one from the user. They wait
    // together and are shown as "..." while the drive is busy.
    t.userRescan();
    clock.now += 5000;
    EXPECT_FALSE(t.takeRescan());
    EXPECT_EQ(t.pendingText(), "...");
    t.setBusy(0, false);
    EXPECT_EQ(t.pendingText(), "");
    // The clock has not moved since the drive was released: the delay ran out during the action,
    // so the scan may start at once.
    EXPECT_TRUE(t.takeRescan());
}

TEST(DriveTracker, TheServicesChangeCounterReScansOnlyWhenItMoves) {
    miru::test::KowdmService svc({{"drives", {nlohmann::json::object(), nlohmann::json::object(), nlohmann::json::object()}}});
    FakeClock clock;
    FakeDrives drives;
    DriveTracker t(clock, drives);
    // These are the names the service gives its three drives, in order; the drive numbers in the
    // requests below index this list.
    const std::vector<std::string> listed = {"h100t0", "h101t0", "h102t0"};
    t.setDrives(listed);
    ServiceChanges service(svc.socketPath(), 2000, 5000);
    ServiceWatch watch;
    // Takes the present counter as the baseline. From here moved() reports a difference from the
    // last scan, not from the last look.
    watch.scanned(service.counter(clock.now));
    EXPECT_FALSE(watch.moved(service.counter(clock.now)));
    // A disc going in is the rows' business, not the list's.
    ASSERT_TRUE(svc.control({{"op", "insert"}, {"drive", 0}, {"medium", "blank:cd-r"}}).value("ok", false));
    EXPECT_FALSE(watch.moved(service.counter(clock.now)));

    // The cases build on one another: the second plugs in the drive that the first removed, and
    // the third needs all three present.
    struct Case {
        const char* name;
        std::vector<nlohmann::json> requests;
        std::vector<DeviceChange> changes;
        const char* text;
    } cases[] = {
        {"unplugged", {{{"op", "unplug"}, {"drive", 1}}}, {{false, "h101t0", true}}, "Drive removal h101t0"},
        {"plugged back", {{{"op", "plug"}, {"drive", 1}}}, {{true, "h101t0", true}}, "Drive arrival h101t0"},
        // Gone and back between two looks: nothing to name, still a re-scan.
        {"out and in", {{{"op", "unplug"}, {"drive", 2}}, {{"op", "plug"}, {"drive", 2}}}, {}, "Scanning buses for drive"},
    };
    std::vector<std::string> shown = listed;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& r : c.requests) ASSERT_TRUE(svc.control(r).value("ok", false)) << svc.control(r).dump();
        const auto counter = service.counter(clock.now);
        ASSERT_TRUE(watch.moved(counter));
        const auto names = service.names(clock.now);
        ASSERT_TRUE(names.has_value());
        // Compares the names last shown with the present ones. In the third case both lists are
        // equal, so the counter is the sole sign that something happened.
        const auto changes = deviceListChanges(shown, *names);
        ASSERT_EQ(changes.size(), c.changes.size());
        for (std::size_t i = 0; i < changes.size(); ++i) {
            EXPECT_EQ(changes[i].arrival, c.changes[i].arrival);
            EXPECT_EQ(changes[i].letter, c.changes[i].letter);
        }
        // With no change to name, the tracker returns the general scanning text but still
        // schedules the re-scan, as the checks on takeRescan show.
        EXPECT_EQ(t.deviceListChanged(changes), c.text);
        clock.now += kRescanDelayMs - 1;
        EXPECT_FALSE(t.takeRescan());
        clock.now += 1;
        EXPECT_TRUE(t.takeRescan());
        // The scan that follows reads the counter again: quiet until the next change.
        watch.scanned(counter);
        // The next case must compare against what is listed now, or "plugged back" would find no
        // difference.
        shown = *names;
        EXPECT_FALSE(watch.moved(service.counter(clock.now)));
    }

    // A service that went away is no news, and is not asked again before the retry time.
    const auto before = service.counter(clock.now);
    svc.stop();
    // No answer is an empty value rather than a zero or an old count, so it can't be mistaken for
    // a counter that moved.
    EXPECT_FALSE(service.counter(clock.now).has_value());
    svc.start();
    clock.now += 4999;
    // The service is running again here, yet the result is still empty: after a failure the 5,000
    // ms retry time must pass in full.
    EXPECT_FALSE(service.counter(clock.now).has_value());
    clock.now += 1;
    EXPECT_TRUE(service.counter(clock.now).has_value());
    EXPECT_TRUE(before.has_value());
}

TEST(DriveSelection, WholeNamesOnlyMatchedAsNames) {
    const std::vector<std::string> names = {"h100t0", "h100t1", "sr0", "h1t0"};
    // Every name is followed by a space, the last one too. That closing space is how the decoder
    // tells a whole name from one that was cut.
    EXPECT_EQ(encodeDriveSelection(names), "h100t0 h100t1 sr0 h1t0 ");
    // 64 bytes with the NUL: nine names of seven bytes fit, the tenth is left out whole.
    std::vector<std::string> many;
    for (int i = 0; i < 10; ++i) many.push_back("h10" + std::to_string(i) + "t0");
    const std::string stored = encodeDriveSelection(many);
    // 9 * 7 = 63 bytes, and the NUL fills the 64th. A tenth name would need 70.
    EXPECT_EQ(stored.size(), 63u);
    EXPECT_EQ(decodeDriveSelection(stored.c_str(), 64).size(), 9u);

    // A cut last name (no space after it) and a name inside another never match.
    const char field[64] = "h100t0 h1";
    // "h1" ends at the NUL without a space and is dropped, so it can't select h1t0, which stands
    // first in the rows below.
    EXPECT_EQ(decodeDriveSelection(field, sizeof field), (std::vector<std::string>{"h100t0"}));
    const std::vector<std::string> rows = {"h1t0", "h100t0", "h10t0"};
    // The result holds row positions, not names: h100t0 is row 1 here, although it came first in
    // the stored text.
    EXPECT_EQ(restoreSelection(rows, decodeDriveSelection(field, sizeof field)), (std::vector<std::size_t>{1}));
    // An unterminated field is read inside its bytes only.
    char full[64];
    std::fill(std::begin(full), std::end(full), 'x');
    // Neither a NUL nor a space occurs in the 64 bytes, so reading stops at the given size and no
    // whole name is found.
    EXPECT_TRUE(decodeDriveSelection(full, sizeof full).empty());
    // Nothing named: the first row.
    EXPECT_EQ(restoreSelection(rows, {"sr7"}), (std::vector<std::size_t>{0}));
    // The fallback to the first row needs a row to exist; with an empty list nothing is selected.
    EXPECT_TRUE(restoreSelection({}, {"sr7"}).empty());
}

namespace {

// A small ISO 9660 image made by genisoimage, read sector by sector.
std::vector<uint8_t> makeIso(const miru::test::PrivateHome& home, const std::string& file, const std::string& options) {
    const std::string tree = home.path("tree");
    // For a file directly in the root the parent is the tree folder itself, so this one call
    // serves both layouts.
    std::filesystem::create_directories(std::filesystem::path(tree + "/" + file).parent_path());
    // The temporary stream closes at the end of the statement, so the contents are on disk before
    // genisoimage reads the tree.
    std::ofstream(tree + "/" + file) << "ifo";
    const std::string iso = home.path("disc.iso");
    const std::string cmd = "genisoimage -quiet " + options + " -o '" + iso + "' '" + tree + "' 2>/dev/null";
    // A failed run gives an empty image, which the caller must check before indexing into it.
    if (shellExit(cmd) != 0) return {};
    std::ifstream in(iso, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The next image must not contain this one's files, or a case that expects "not found" could
    // find a leftover folder.
    std::filesystem::remove_all(tree);
    return bytes;
}

SectorReader readerOf(const std::vector<uint8_t>& image, int* reads = nullptr) {
    // The image is captured by reference and the counter by pointer, so both must outlive the
    // reader.
    return [&image, reads](uint32_t lba, std::span<uint8_t, 2048> s) {
        if (reads) ++*reads;
        // Widening before the addition keeps a huge lba from wrapping round in 32 bits. A sector
        // that lies partly beyond the end counts as unreadable.
        if ((std::size_t(lba) + 1) * 2048 > image.size()) return false;
        std::copy_n(image.begin() + std::ptrdiff_t(lba) * 2048, 2048, s.begin());
        return true;
    };
}

}  // namespace

TEST(DriveCells, VideoFoldersFoundInTheIsoRootWithoutRegardToCase) {
    miru::test::PrivateHome home;
    const struct {
        const char* file;
        const char* options;
        std::vector<std::string> path;
        bool found;
    } cases[] = {
        {"VIDEO_TS/VIDEO_TS.IFO", "", {"VIDEO_TS", "VIDEO_TS.IFO"}, true},
        {"video_ts/video_ts.ifo", "-allow-lowercase -relaxed-filenames", {"VIDEO_TS", "VIDEO_TS.IFO"}, true},
        {"VCD/INFO.VCD", "", {"VCD", "INFO.VCD"}, true},
        {"VIDEO_TS/VTS_01_0.IFO", "", {"VIDEO_TS", "VIDEO_TS.IFO"}, false},
        {"VIDEO_TS.IFO", "", {"VIDEO_TS", "VIDEO_TS.IFO"}, false},  // a file, not a folder
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> image = makeIso(home, c.file, c.options);
        ASSERT_FALSE(image.empty()) << c.file;
        EXPECT_EQ(isoPathExists(readerOf(image), c.path), c.found) << c.file;
    }
    // Not a volume, or a damaged directory extent: no, after a bounded number of reads.
    std::vector<uint8_t> junk(40 * 2048, 0xFF);
    EXPECT_FALSE(isoPathExists(readerOf(junk), {"VIDEO_TS"}));
    std::vector<uint8_t> image = makeIso(home, "A/B", "");
    // Sector 16 holds the primary volume descriptor, with the root directory record at byte 156.
    // Its extent address starts at 158 and its length at 166, both low byte first; two address
    // bytes are enough for so small an image.
    const uint32_t root = uint32_t(image[16 * 2048 + 158]) | uint32_t(image[16 * 2048 + 159]) << 8;
    image[16 * 2048 + 166] = 0xFF;  // the root directory claims gigabytes
    image[16 * 2048 + 167] = 0xFF;
    image[16 * 2048 + 168] = 0xFF;
    int reads = 0;
    EXPECT_FALSE(isoPathExists(readerOf(image, &reads), {"VIDEO_TS"}));
    // The counter includes failed reads, so this shows that the search stops at a limit of its own
    // instead of following the claimed length.
    EXPECT_LE(reads, 65);
    // Guards the offsets used above: a root directory must lie after the descriptor in sector 16,
    // so a smaller value would mean the wrong bytes were patched.
    EXPECT_GT(root, 16u);
}

TEST(DriveCells, PollResultsAndCdTextTitle) {
    // Packs sense data into a negative result: the key goes at bit 24, the additional code at bit
    // 16, and the top bit marks it as sense. Key 6 with code 0x28 becomes 0x86280000.
    const auto senseResult = [](int key, int asc) { return int32_t(0x80000000u | uint32_t(key) << 24 | uint32_t(asc) << 16); };
    const struct {
        // Zero means the drive is ready, and then the event decides. A positive value such as 22
        // is an error without sense data and counts as not ready.
        int32_t tur;
        int event;
        PollResult result;
    } cases[] = {
        {0, 0, PollResult::Same},           {0, 2, PollResult::Changed},
        {0, 4, PollResult::Changed},        {senseResult(6, 0x28), 0, PollResult::Changed},
        {senseResult(2, 0x3A), 0, PollResult::NoDisc}, {senseResult(2, 0x04), 0, PollResult::NotReady},
        {22, 0, PollResult::NotReady},
    };
    for (const auto& c : cases) EXPECT_EQ(pollResultOf(c.tur, c.event), c.result) << c.tur << " " << c.event;
    const char text[] = "009Night Songs\x1eThe Band\x1e\x1e\x1e\x1e\x1e\0";
    // The three leading characters are not part of the title, which ends at the first 0x1e; the
    // performer after it is left out.
    EXPECT_EQ(cdTextTitle(text, sizeof text), "Night Songs");
    EXPECT_EQ(cdTextTitle("", 1), "");
    char unterminated[6] = {'0', '0', '9', 'A', 'B', 'C'};
    // With neither separator nor NUL present, the size passed in is what ends the title.
    EXPECT_EQ(cdTextTitle(unterminated, sizeof unterminated), "ABC");
}

TEST(DriveTracker, ASlowDrivesAnswerIsTakenAtALaterTick) {
    FakeClock clock;
    struct Slow : FakeDrives {
        int pendingReads = 2;
        DiscFacts read(std::size_t i, int level) override {
            // The index is tested first, so reads of drive 1 do not use up the count. Drive 0
            // answers Pending twice and properly from the third read on.
            if (i == 0 && pendingReads-- > 0) {
                reads.emplace_back(i, level);
                DiscFacts p;
                p.state = DiscState::Pending;
                return p;
            }
            return FakeDrives::read(i, level);
        }
    } drives;
    drives.discs[0] = disc(0x1, "CD-ROM", {mode1(512)});
    drives.discs[1] = disc(0x1, "CD-ROM", {audio(7500)});
    DriveTracker t(clock, drives);
    t.setDrives({"h0t0", "h0t1"});
    EXPECT_EQ(t.tick(), (std::vector<std::size_t>{1}));  // the quick drive's row is not held back
    // A pending answer does not replace the row's facts, and the request stays queued at full
    // level, so a later tick reads again.
    EXPECT_EQ(t.facts(0).state, DiscState::Unknown);
    EXPECT_EQ(t.request(0), kRefreshFull);
    clock.now += 1000;
    // This tick uses up the second pending answer, so there is still nothing to redraw.
    EXPECT_TRUE(t.tick().empty());
    clock.now += 1000;
    EXPECT_EQ(t.tick(), (std::vector<std::size_t>{0}));
    EXPECT_EQ(contentCell(t.facts(0), {}), "CD-ROM | Data M1 | 1 Track, 1.00MB");
    EXPECT_EQ(t.request(0), kRefreshNone);
}

TEST(Uevents, OpticalDriveArrivalRemovalAndMediaChanges) {
    const auto dgram = [](std::initializer_list<std::string> parts) {
        std::string s;
        // The NUL is appended as a one-character string because a "\0" literal would add nothing.
        for (const std::string& p : parts) s += p + std::string(1, '\0');
        return s;
    };
    const std::string base = "/devices/pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sr0";
    const struct {
        // A std::string because the data contains NULs; the case without a final NUL gives its
        // length, 57, explicitly for the same reason.
        std::string data;
        // Empty means the message is ignored, as for a change without DISK_MEDIA_CHANGE, a disk
        // that is not optical, a partition, or a header not of the form action@path.
        std::optional<DriveUevent::Kind> kind;
    } cases[] = {
        {dgram({"change@" + base, "ACTION=change", "DEVPATH=" + base, "SUBSYSTEM=block", "DEVNAME=sr0", "DEVTYPE=disk",
                "DISK_MEDIA_CHANGE=1"}), DriveUevent::MediaChange},
        {dgram({"add@" + base, "ACTION=add", "SUBSYSTEM=block", "DEVNAME=sr0", "DEVTYPE=disk"}), DriveUevent::Arrival},
        {dgram({"remove@" + base, "ACTION=remove", "SUBSYSTEM=block", "DEVNAME=/dev/sr0", "DEVTYPE=disk"}), DriveUevent::Removal},
        {dgram({"change@" + base, "ACTION=change", "SUBSYSTEM=block", "DEVNAME=sr0", "DEVTYPE=disk"}), std::nullopt},
        {dgram({"add@/block/sda", "ACTION=add", "SUBSYSTEM=block", "DEVNAME=sda", "DEVTYPE=disk"}), std::nullopt},
        {dgram({"add@/block/sr0/sr0p1", "ACTION=add", "SUBSYSTEM=block", "DEVNAME=sr0p1", "DEVTYPE=partition"}), std::nullopt},
        {dgram({"libudev", "ACTION=add", "SUBSYSTEM=block", "DEVNAME=sr0", "DEVTYPE=disk"}), std::nullopt},
        {std::string("add@x\0ACTION=add\0SUBSYSTEM=block\0DEVNAME=sr0\0DEVTYPE=disk", 57), DriveUevent::Arrival},  // no final NUL
        {std::string(), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto e = parseUevent(c.data.data(), c.data.size());
        // Has to stop the test on a mismatch, since the lines below dereference the expected kind
        // whenever an event was parsed.
        ASSERT_EQ(e.has_value(), c.kind.has_value()) << c.data;
        if (e) {
            EXPECT_EQ(e->kind, *c.kind);
            // Holds for the removal case too, where DEVNAME is /dev/sr0: the folder is stripped,
            // so names compare equal whichever form arrives.
            EXPECT_EQ(e->device, "sr0");
        }
    }
}
