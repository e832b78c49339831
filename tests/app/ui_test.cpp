// The dialogs without a display (offscreen): the checks that keep the Options
// sheet open, the temporary-folder probe, and Debug Mode Settings' pattern rule.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPrintDialog>
#include <QPrinter>
#include <QTimer>
#include <QPushButton>
#include <QTreeWidget>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/core/autostart.h"
#include "app/core/settings.h"
#include "app/core/event_log.h"
#include "app/core/log_panel.h"
#include "app/ui/dialogs.h"
#include "app/ui/log_panel_window.h"
#include "app/ui/printing.h"
#include "app_test_env.h"
#include "shell.h"

using miru::test::shellExit;
using namespace miru;
namespace fs = std::filesystem;

namespace {
// The dialogs need the application object, made once in main().
void app() { ASSERT_NE(QApplication::instance(), nullptr); }
}  // namespace

// The tests below register themselves during static initialisation, so main may stand above them
// and still run them all.
int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt picks its platform plug-in while this object is built, so the variable must be set before
    // it. The object then lives until the last test has finished.
    QApplication a(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

TEST(OptionsSheet, ACacheOutOfRangeKeepsTheAdvancedPage) {
    app();
    test::PrivateHome home;
    core::SettingsRecord s;
    core::setDefaults(s, {}, home.path("cache"));
    ui::OptionsSheet sheet(s, 2100, 0);
    auto* cache = sheet.findChild<QSpinBox*>("ctlCache");
    ASSERT_NE(cache, nullptr);
    // One value on each side of the accepted range. setValue clamps to the spin box's own limits,
    // so those must be wider than the range apply() checks, or the bad values would never reach
    // it.
    for (int bad : {0, 129}) {
        cache->setValue(bad);
        // A refused apply() turns to the page at fault and leaves the record as it was, here at
        // the default of 16.
        EXPECT_FALSE(sheet.apply()) << bad;
        EXPECT_EQ(sheet.currentPage(), 3);
        EXPECT_EQ(s.recordCacheMb, 16);
    }
    cache->setValue(128);
    int calls = 0;
    // Counts only calls that pass 1 as the old mode, so the total of 1 checks both the argument
    // and that no second such call came.
    sheet.applied = [&](int32_t oldMode) { calls += oldMode == 1; };
    EXPECT_TRUE(sheet.apply());
    EXPECT_EQ(s.recordCacheMb, 128);
    EXPECT_EQ(calls, 1);
}

TEST(OptionsSheet, TheSpecificTemporaryFolderIsProbed) {
    app();
    test::PrivateHome home;
    fs::create_directories(home.path("tmpfiles"));
    core::SettingsRecord s;
    core::setDefaults(s, {}, home.path("cache"));
    ui::OptionsSheet sheet(s, 2100, 0);
    auto* folder = sheet.findChild<QLineEdit*>("ctlTempFolder");
    auto* note = sheet.findChild<QLabel*>("ctlTempNote");
    ASSERT_TRUE(folder && note);
    // The button has no object name to search by, so it is found by its caption. text() keeps the
    // ampersand that marks the shortcut key.
    for (QRadioButton* r : sheet.findChildren<QRadioButton*>())
        if (r->text().startsWith("&This specific")) r->setChecked(true);
    // Setting the text is enough to run the probe: the note changes before apply() is called.
    folder->setText(QString::fromStdString(home.path("missing")));
    EXPECT_EQ(note->text(), "Invalid folder");
    EXPECT_FALSE(sheet.apply());
    EXPECT_EQ(sheet.currentPage(), 2);
    // The refused path is left fully selected, so the next typing replaces it.
    EXPECT_EQ(folder->selectedText(), folder->text());
    folder->setText(QString::fromStdString(home.path("tmpfiles")));
    EXPECT_EQ(note->text(), "");
    EXPECT_TRUE(sheet.apply());
    EXPECT_STREQ(s.tempFolder, home.path("tmpfiles").c_str());
    EXPECT_EQ(s.tempAutomatic, 0);
    EXPECT_FALSE(fs::exists(home.path("tmpfiles/Tesk.me")));  // the probe cleans up
    // The same name the probe uses, now taken by a file that was there first. The probe must still
    // report the folder as usable and leave that file in place.
    std::ofstream(home.path("tmpfiles/Tesk.me")) << "the user's own";
    EXPECT_TRUE(ui::probeFolder(QString::fromStdString(home.path("tmpfiles"))));
    EXPECT_TRUE(fs::exists(home.path("tmpfiles/Tesk.me")));  // never removes a file it did not make
}

// Each pattern gets a fresh dialog, so the result of one case cannot carry over to the next.
TEST(DebugDialog, OkNeedsPercentCInThePattern) {
    app();
    core::DebugChoice d = core::defaultDebugChoice();
    struct {
        const char* pattern;
        bool accepted;
    } cases[] = {{"/tmp/log.txt", false}, {"/tmp/%s%n.txt", false}, {"/tmp/%s%n %c.txt", true}};
    for (auto c : cases) {
        ui::DebugDialog dialog(d);
        dialog.findChild<QLineEdit*>("ctlCommandLogPattern")->setText(c.pattern);
        dialog.accept();
        // A refused accept() leaves result() at its initial value, which is Rejected.
        EXPECT_EQ(dialog.result() == QDialog::Accepted, c.accepted) << c.pattern;
        if (c.accepted) {
            EXPECT_EQ(dialog.choice().commandLogPattern, c.pattern);
        }
    }
    // Only %c is replaced here, by the letter passed in. %s and %n stay in the text.
    EXPECT_EQ(core::expandLogPattern("/tmp/%s%n %c.txt", 'F'), "/tmp/%s%n F.txt");
}

TEST(Autostart, ModeThreeEntryRunsTheProgramInTheTray) {
    test::PrivateHome home;
    // The space and the quotes in the path are there to exercise the escaping.
    ASSERT_TRUE(core::writeAutostart("/opt/my \"miru\"/bin/miru"));
    std::ifstream in(core::autostartPath());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // In the file each inner quote has two backslashes before it. Quoting the Exec argument adds
    // one, and the desktop entry's own string escaping doubles it. Reading undoes the two layers
    // in reverse.
    EXPECT_NE(text.find("Exec=\"/opt/my \\\\\"miru\\\\\"/bin/miru\" /IC\n"), std::string::npos) << text;
    EXPECT_EQ(core::autostartPath(), home.path("config/autostart/miru.desktop"));
    // Needs the desktop-file-validate tool on the machine. Its exit code 0 means that the entry is
    // well formed.
    EXPECT_EQ(shellExit("desktop-file-validate '" + core::autostartPath() + "'"), 0);
    EXPECT_TRUE(core::removeAutostart());
    EXPECT_FALSE(fs::exists(core::autostartPath()));
    // Removing an entry that is already gone counts as success.
    EXPECT_TRUE(core::removeAutostart());
}

TEST(LogPanel, PanelRowsSaveAndPrintToPdf) {
    app();
    test::PrivateHome home;
    core::EventLog log;
    // Every third record, i = 0, 3, up to 147, gets 1901, which makes the 50 errors of the status
    // line. The other 100 are 1703 and count as information. The times are one minute apart.
    for (int i = 0; i < 150; ++i) log.append(uint16_t(i % 3 == 0 ? 1901 : 1703), {"Copy", "h100t0"}, uint32_t(60 * i + 1));
    ui::LogPanelWindow panel(log, " Log Panel - MIRU");
    auto* list = panel.findChild<QTreeWidget*>("logList");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->topLevelItemCount(), 150);
    EXPECT_EQ(panel.findChild<QLabel*>("logStatus")->text(), "150 Entries  (0  Warnings, 50 Errors)");
    for (const char* name : {"ctl1181", "ctl1182", "ctl1183", "logCopy"}) EXPECT_NE(panel.findChild<QPushButton*>(name), nullptr) << name;
    // The view narrows; Save still writes every record.
    panel.findChild<QCheckBox*>("logShowInfo")->setChecked(false);
    // With the information rows hidden only the 50 errors remain, which sets up a view that
    // differs from the log before saving.
    EXPECT_EQ(list->topLevelItemCount(), 50);
    QString error;
    ASSERT_TRUE(panel.save(QString::fromStdString(home.path("all.log")), error)) << error.toStdString();
    std::ifstream in(home.path("all.log"), std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(saved, core::savedLog(log, " Log Panel - MIRU"));
    // Save does not create missing folders. It returns false, and the error text begins with the
    // path that failed.
    EXPECT_FALSE(panel.save(QString::fromStdString(home.path("no/such/dir.log")), error));
    EXPECT_TRUE(error.startsWith(QString::fromStdString(home.path("no/such/dir.log")) + ": ")) << error.toStdString();

    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString(home.path("log.pdf")));
    const int pages = panel.printTo(printer);
    EXPECT_GE(pages, 2);  // 150 lines of one-eighth-inch type do not fit one page
    std::ifstream pdf(home.path("log.pdf"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(pdf)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.rfind("%PDF", 0), 0u);
    std::size_t pageObjects = 0;
    // The newline in the search text matters: without it "/Type /Pages", the node of the page
    // tree, would be counted as well.
    for (std::size_t at = bytes.find("/Type /Page\n"); at != std::string::npos; at = bytes.find("/Type /Page\n", at + 1)) ++pageObjects;
    EXPECT_EQ(int(pageObjects), pages);
}

// Print goes through the module beside the program: it loads from there, its
// dialog comes up over the caller, and a cancelled dialog paints nothing.
TEST(LogPanel, PrintDialogComesFromTheModuleBesideTheProgram) {
    app();
    const std::string module = ui::printModulePath();
    // The path is taken from the running executable, so for this test the module has to lie in the
    // test program's own folder.
    ASSERT_EQ(module, (fs::read_symlink("/proc/self/exe").parent_path() / "miru-print.so").string());
    ASSERT_TRUE(fs::exists(module));
    QWidget owner;
    bool dialogSeen = false, painted = false;
    QTimer poll;
    // printWithDialog does not return while its dialog is open, so the dialog is answered from a
    // timer that fires inside its event loop.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!modal) return;  // not shown yet
        // The class is checked by name, together with the parent, which shows that the dialog was
        // opened over the caller's window.
        dialogSeen = modal->inherits("QPrintDialog") && modal->parentWidget() == &owner;
        // Stopped before the dialog is dismissed, so that no later tick acts on another modal
        // window.
        poll.stop();
        modal->reject();
    });
    // Has to start before the call below, which would otherwise wait for an answer that nobody
    // gives.
    poll.start(10);
    QString error;
    EXPECT_EQ(ui::printWithDialog(&owner, [&](QPagedPaintDevice&) { painted = true; }, error), ui::PrintOutcome::Cancelled)
        << error.toStdString();
    EXPECT_TRUE(dialogSeen);
    EXPECT_FALSE(painted);
}
