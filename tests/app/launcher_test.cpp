// Opening windows through the registry, the slot limits and the close
// sequence, with windows that only record what was asked of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/core/launcher.h"
#include "app/core/menu_table.h"
#include "app/core/recent_list.h"
#include "app/core/recently_used.h"
#include "app/core/settings.h"
#include "app_test_env.h"
#include "shell.h"

using namespace miru::core;

namespace {

struct Journal {
    std::vector<std::string> lines;
};

// Records raise and close under the request's type, so "raise 12" means a window of type 12 was
// asked to come forward. The flags start false; a test sets them after opening to steer the close
// sequence.
struct FakeWindow : ActionWindow {
    FakeWindow(Journal& j, LaunchRequest r) : journal(j), request(std::move(r)) {}
    void raise() override { journal.lines.push_back("raise " + std::to_string(request.type)); }
    bool busy() const override { return isBusy; }
    bool unsaved() const override { return isUnsaved; }
    // The line is written before the answer, so a refused close shows in the journal too.
    bool close() override {
        journal.lines.push_back("close " + std::to_string(request.type));
        return !refuseClose;
    }
    std::string statusText() const override { return {}; }
    const std::string& documentPath() const override { return request.documentPath; }
    Journal& journal;
    LaunchRequest request;
    bool isBusy = false, isUnsaved = false, refuseClose = false;
};

// The journal is declared before the launcher and so destroyed after it, which keeps the windows'
// references to it valid. The factories capture this, so a Fixture must not be copied or moved.
struct Fixture {
    Journal journal;
    Launcher launcher;
    std::vector<int> placeholders;
    Fixture() {
        launcher.setPlaceholder([this](const LaunchRequest& r) {
            placeholders.push_back(r.type);
            return std::make_unique<FakeWindow>(journal, r);
        });
        // Only these four types have a factory of their own. Others used below, such as 31, 34 and
        // 35, go to the placeholder factory, which also notes the type.
        for (int kind : {1, 2, 12, 30})
            launcher.registerType(kind, [this](const LaunchRequest& r) { return std::make_unique<FakeWindow>(journal, r); });
    }
    // The cast holds because both factories build nothing but FakeWindow. Callers use the result
    // unchecked, so pass the slot of an opened window.
    FakeWindow* at(int slot) { return static_cast<FakeWindow*>(launcher.window(slot)); }
};

}  // namespace

// The steps build on each other and must keep their order: one Disc Content window, one of type 34
// and fourteen of type 31 fill the sixteen slots before the limit is tried.
TEST(Launcher, SlotsToolWindowsAndOneWindowPerDriveAndKind) {
    Fixture f;
    // Disc Content twice for one drive: the first is brought to the front.
    const LaunchResult first = f.launcher.open(KindDiscContent, {2, 5});
    ASSERT_EQ(first.outcome, LaunchOutcome::Opened);
    // Two drives were asked for, but a window of this kind gets only the first.
    EXPECT_EQ(f.at(first.slot)->request.drives, (std::vector<int>{2}));
    EXPECT_EQ(f.launcher.open(KindDiscContent, {2}).outcome, LaunchOutcome::Raised);
    EXPECT_EQ(f.journal.lines.back(), "raise 12");
    EXPECT_EQ(f.launcher.open(KindDiscContent, {}).message, "No drives found in the system");
    // An unregistered action opens a placeholder in a real slot with its drives.
    std::vector<int> many(20);
    for (int i = 0; i < 20; ++i) many[std::size_t(i)] = i;
    const LaunchResult copy = f.launcher.open(34, many, "/tmp/a.kwd");
    ASSERT_EQ(copy.outcome, LaunchOutcome::Opened);
    EXPECT_EQ(f.placeholders, (std::vector<int>{34}));
    EXPECT_EQ(f.at(copy.slot)->request.drives.size(), 16u);
    // This is the second window opened, so the raise and the failed open before it used up no
    // number.
    EXPECT_EQ(f.at(copy.slot)->request.actionId, 2);
    // Sixteen slots in all; the 17th window is refused with the limit.
    for (int i = 2; i < 16; ++i) ASSERT_EQ(f.launcher.open(31, {0}).outcome, LaunchOutcome::Opened);
    const LaunchResult refused = f.launcher.open(13, {});
    EXPECT_EQ(refused.outcome, LaunchOutcome::TooManyActions);
    EXPECT_EQ(refused.message, "Too many actions. The maximum number of simultaneous actions is 16.");
    // Singletons and tool windows take no slot.
    EXPECT_EQ(f.launcher.open(KindAbout, {}).outcome, LaunchOutcome::Opened);
    EXPECT_EQ(f.launcher.open(KindAbout, {}).outcome, LaunchOutcome::Raised);
    // Tool windows have their own limit. It is filled with one kind and then tried with the other,
    // which shows that the two kinds share it.
    for (std::size_t i = 0; i < kToolWindows; ++i) ASSERT_EQ(f.launcher.open(KindSectorTool, {}).outcome, LaunchOutcome::Opened);
    EXPECT_EQ(f.launcher.open(KindSectorTool2, {}).message, "Too many tool windows are open.");
    EXPECT_EQ(f.launcher.open(kVideoCdType, {}).message, kVideoCdText);
    // A freed slot is used again and the serial number goes on.
    f.launcher.release(first.slot);
    const LaunchResult again = f.launcher.open(13, {});
    EXPECT_EQ(again.slot, first.slot);
    // The windows in the sixteen slots used the numbers up to 16. The refused open, the About
    // window and the tool windows took none, so the next is 17 even in a reused slot.
    EXPECT_EQ(f.at(again.slot)->request.actionId, 17);
    EXPECT_EQ(f.launcher.findDocument(34, "/tmp/a.kwd"), copy.slot);
    EXPECT_FALSE(f.launcher.findDocument(34, "/tmp/A.kwd"));
}

// Each case gets a new fixture with two windows, type 31 opened first and then type 35. The
// expected step decides which journal is right.
TEST(Launcher, CloseSequence) {
    const struct {
        const char* what;
        int reason, mode;
        bool tray, busy, unsavedRefuses, wizard;
        Launcher::CloseStep step;
    } cases[] = {
        {"normal close, mode 2 hides", 0, 2, true, false, false, false, Launcher::CloseStep::Hide},
        {"mode 3 without a tray minimises", 0, 3, false, false, false, false, Launcher::CloseStep::Minimise},
        {"taskbar Exit in mode 2 quits", 69, 2, true, false, false, false, Launcher::CloseStep::Quit},
        {"the wizard keeps the program", 69, 0, true, false, false, true, Launcher::CloseStep::Hide},
        {"a busy action holds everything", 0, 0, true, true, false, false, Launcher::CloseStep::Busy},
        {"a cancelled save prompt stops", 0, 1, true, false, true, false, Launcher::CloseStep::Cancelled},
        {"Close All keeps the main window", 70, 2, true, false, false, false, Launcher::CloseStep::Stay},
        {"normal close, mode 1 quits", 0, 1, true, false, false, false, Launcher::CloseStep::Quit},
    };
    for (const auto& c : cases) {
        Fixture f;
        const int erase = f.launcher.open(31, {0}).slot;
        const int data = f.launcher.open(35, {0}).slot;
        // Set in every case, so "close 35" before "close 31" follows from the unsaved state; the
        // order of opening is the reverse.
        f.at(data)->isUnsaved = true;
        f.at(data)->refuseClose = c.unsavedRefuses;
        f.at(erase)->isBusy = c.busy;
        if (c.wizard) f.launcher.open(KindWizard, {0});
        const Launcher::CloseResult r = f.launcher.close(c.reason, c.mode, c.tray);
        EXPECT_EQ(r.step, c.step) << c.what;
        switch (c.step) {
            // The busy check comes before the first close: the busy window is raised and its slot
            // reported, while the unsaved document has not been asked yet.
            case Launcher::CloseStep::Busy:
                EXPECT_EQ(r.slot, erase) << c.what;
                EXPECT_EQ(f.journal.lines, (std::vector<std::string>{"raise 31"})) << c.what;
                break;
            case Launcher::CloseStep::Cancelled:
                // The document is asked first; the erase window stays open.
                EXPECT_EQ(f.journal.lines, (std::vector<std::string>{"close 35"})) << c.what;
                EXPECT_EQ(f.launcher.openSlots().size(), 2u) << c.what;
                break;
            // Both steps close the two action windows, unsaved one first; only the reported step
            // differs.
            case Launcher::CloseStep::Stay:
            case Launcher::CloseStep::Quit:
                EXPECT_EQ(f.journal.lines, (std::vector<std::string>{"close 35", "close 31"})) << c.what;
                EXPECT_TRUE(f.launcher.openSlots().empty()) << c.what;
                break;
            // Hide and Minimise leave the actions alone, so no window may be raised or closed.
            default:
                EXPECT_TRUE(f.journal.lines.empty()) << c.what;
        }
    }
}

TEST(Launcher, TypeTableAndMenus) {
    std::vector<int> order;
    // The table carries no count; the walk relies on an entry of type -1 at its end.
    for (const ActionType* t = kActionTypeTable; t->type != -1; ++t) order.push_back(t->type);
    EXPECT_EQ(order, (std::vector<int>{34, 41, 36, 35, 32, 37, 33, 38, 31, 24, 21, 3, 13}));
    EXPECT_EQ(actionType(3)->windowClass, nullptr);
    EXPECT_EQ(actionType(38)->icon, 11);
    EXPECT_EQ(actionType(39), nullptr);
    // Every command of the menu bar appears once; submenus are closed.
    std::vector<int> ids;
    // Rises at a Submenu row and falls at an End row. Below 0 means an End without a submenu;
    // anything but 0 after the loop means a submenu left open.
    int depth = 0;
    for (const MenuEntry& e : mainMenu()) {
        if (e.row == MenuRow::Submenu) ++depth;
        if (e.row == MenuRow::End) --depth;
        ASSERT_GE(depth, 0);
        if (e.row != MenuRow::Item) continue;
        EXPECT_EQ(std::count(ids.begin(), ids.end(), e.id), 0) << e.id;
        ids.push_back(e.id);
    }
    EXPECT_EQ(depth, 0);
    const struct {
        int id;
        const char* keys;
    } keys[] = {{40116, "Ctrl+W"}, {40121, "Ctrl+O"}, {40009, "F4"}, {40091, "F6"}, {40092, "F7"},
                {40093, "F5"},     {40094, "Ctrl+T"}, {40095, "F1"}, {40097, "Ctrl+Shift+A"}};
    for (const auto& k : keys) {
        ASSERT_NE(menuEntry(k.id), nullptr) << k.id;
        EXPECT_STREQ(menuEntry(k.id)->keys, k.keys);
    }
    for (int id : {40090, 40078, 40069, 40011, 40203, 40023, 40109, 40022, 40031, 40096})
        EXPECT_NE(menuEntry(id), nullptr) << id;
}

TEST(RecentList, ExactPathsWholePathsNewestFirst) {
    char field[64] = {};
    listPushFront(field, sizeof field, "/home/u/a.kwd");
    listPushFront(field, sizeof field, "/home/u/A.kwd");  // another file on Linux
    listPushFront(field, sizeof field, "/home/u/a.kwd");  // moves to the front
    EXPECT_EQ(listEntries(field, sizeof field), (std::vector<std::string>{"/home/u/a.kwd", "/home/u/A.kwd"}));
    // A long path drops whole older paths from the end.
    const std::string longPath = "/home/u/" + std::string(30, 'x') + ".kwd";
    // This path has 8 + 30 + 4 = 42 characters, 43 bytes with its zero. Adding a.kwd (14) makes
    // 57, which fits in 64; A.kwd would make 71, so that oldest entry is dropped.
    listPushFront(field, sizeof field, longPath);
    EXPECT_EQ(listEntries(field, sizeof field), (std::vector<std::string>{longPath, "/home/u/a.kwd"}));
    // A path that cannot fit whole is never stored cut.
    listPushFront(field, sizeof field, "/" + std::string(80, 'y'));
    EXPECT_EQ(listEntries(field, sizeof field).front(), longPath);
    // A damaged field (no end mark) yields only whole entries.
    char bad[8] = {'/', 'a', 0, '/', 'b', 'c', 'd', 'e'};
    // The first three bytes are "/a" and its zero. The other five reach the end of the array
    // without a zero, so they count as no entry.
    EXPECT_EQ(listEntries(bad, sizeof bad), (std::vector<std::string>{"/a"}));
    EXPECT_EQ(recentMenuText(3, "/m&m/a.kwd"), "&3   /m&&m/a.kwd");
    // The limit of 20 covers the path alone, not the number before it: "/home/user/" has 11
    // characters, "..." 3 and "/x.kwd" 6.
    EXPECT_EQ(recentMenuText(1, "/home/user/projects/very/long/folder/name/x.kwd", 20), "&1   /home/user/.../x.kwd");
}

TEST(RecentlyUsed, MergedIntoTheDesktopListKeepingOthers) {
    miru::test::PrivateHome home;
    ::setenv("XDG_DATA_HOME", home.path("data").c_str(), 1);
    std::filesystem::create_directories(home.path("data"));
    const std::string file = recentlyUsedPath();
    const std::string other =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xbel version=\"1.0\"\n"
        "      xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\"\n"
        "      xmlns:mime=\"http://www.freedesktop.org/standards/shared-mime-info\"\n>\n"
        "  <bookmark href=\"file:///home/u/photo.png\" added=\"2020-01-01T00:00:00Z\" modified=\"2020-01-01T00:00:00Z\" "
        "visited=\"2020-01-01T00:00:00Z\">\n  </bookmark>\n</xbel>\n";
    // The unnamed stream closes at the end of this statement, so the text is written out before
    // the next call reads the file.
    std::ofstream(file) << other;
    // The last argument is a time in seconds since 1970: 86400 is 1970-01-02T00:00:00Z, so the
    // later call must leave a modified time ending in 00:00:01Z.
    ASSERT_TRUE(addRecentlyUsed("/home/u/My Doc&1.kwd", "application/x-miru-action", 86400));
    ASSERT_TRUE(addRecentlyUsed("/home/u/My Doc&1.kwd", "application/x-miru-action", 86401));  // moved, not doubled
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("file:///home/u/photo.png"), std::string::npos);
    std::size_t hits = 0;
    // In the address a space becomes %20 and & becomes %26. Searching on from at + 1 finds any
    // second copy of the entry.
    for (std::size_t at = text.find("file:///home/u/My%20Doc%261.kwd"); at != std::string::npos;
         at = text.find("file:///home/u/My%20Doc%261.kwd", at + 1))
        ++hits;
    EXPECT_EQ(hits, 1u);
    EXPECT_NE(text.find("modified=\"1970-01-02T00:00:01Z\""), std::string::npos);
    // The XML parser users' tools use reads it, our entry last.
    const miru::test::ShellOutcome parsed = miru::test::shellRun(
        "python3 -c \"import sys,xml.etree.ElementTree as E; r=E.parse(sys.argv[1]).getroot(); "
        "print(len(r), r[-1].get('href'))\" '" + file + "'", "");
    ASSERT_EQ(parsed.exitCode, 0) << parsed.out;
    EXPECT_EQ(parsed.out, "2 file:///home/u/My%20Doc%261.kwd\n");

    // Files we may not change are left as they are.
    for (const std::string& bad : {std::string("not xml at all"), std::string("<xbel version=\"1.0\">\n</xbel>\n"), std::string()}) {
        // The three contents are plain text, a list without the bookmark and mime namespaces, and
        // nothing at all. Each must give false and keep its bytes.
        std::ofstream(file, std::ios::trunc) << bad;
        EXPECT_FALSE(addRecentlyUsed("/tmp/a.kwd", "application/x-miru-action", 1)) << bad;
        std::ifstream again(file);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), bad);
    }
    // No list yet: a new one.
    std::filesystem::remove(file);
    ASSERT_TRUE(addRecentlyUsed("/tmp/a.kwd", "application/x-miru-action", 1));
    const miru::test::ShellOutcome parsedNew =
        miru::test::shellRun("python3 -c \"import sys,xml.etree.ElementTree as E; E.parse(sys.argv[1])\" '" + file + "'", "");
    ASSERT_EQ(parsedNew.exitCode, 0) << parsedNew.out;
}
