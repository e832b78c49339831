/*
 * Builds the program's message boxes, its debug and start-up dialogs and the tabbed options sheet.
 * Each dialog fills its widgets from a record and gives nothing back until asked: the debug dialog
 * through choice(), the options sheet through apply(), which writes into s_. The sheet's
 * constructor builds the pages, copies s_ into them with load(), and after that starts watching
 * for edits, so Apply lights up for changes made by the user. apply() runs its checks before it
 * stores a value, and tells the owner through the applied callback last.
 */
#include "app/ui/dialogs.h"

#include <QFont>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstring>

#include "app/core/settings.h"
#include "app/core/strings.h"
#include "miru/platform/folders.h"

namespace miru::ui {

namespace {
QString rs(int32_t id) { return QString::fromStdString(core::strings().text(id)); }
const QString kApp = QString::fromLatin1(core::kAppName);
}  // namespace

// The desktop offers one bell; pitch and length have no meaning there.
void beep(int, int) { QApplication::beep(); }

// The box lives on the heap because open() returns while it is still on screen. WA_DeleteOnClose
// frees it either way, so box must not be touched after exec() or open(). With modal the call
// blocks until the user answers; without it the box still blocks its parent window, but the caller
// runs on.
void showMessage(QWidget* parent, const QString& text, BoxIcon icon, bool modal) {
    auto* box = new QMessageBox(parent);
    box->setObjectName("dlg171");
    box->setWindowTitle(kApp);
    box->setText(text);
    box->setIcon(icon == BoxIcon::Stop ? QMessageBox::Critical
                 : icon == BoxIcon::Warning ? QMessageBox::Warning
                 : icon == BoxIcon::Question ? QMessageBox::Question
                                             : QMessageBox::Information);
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (modal) box->exec();
    else box->open();
}

// Blocks until answered, so the box can live on the stack. Closing it with Escape counts as No,
// because No is the one button with that role; callers get true for an explicit Yes alone.
bool askYesNo(QWidget* parent, const QString& text, bool noByDefault) {
    QMessageBox box(QMessageBox::Question, kApp, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setObjectName("dlg171");
    box.setDefaultButton(noByDefault ? QMessageBox::No : QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

DebugDialog::DebugDialog(const core::DebugChoice& d, QWidget* parent) : QDialog(parent) {
    setObjectName("dlg138");
    setWindowTitle("Debug Mode Settings - " + kApp);
    auto* layout = new QVBoxLayout(this);
    trace_ = new QCheckBox("Activate Ko &Trace", this);
    trace_->setObjectName("ctlTrace");
    traceFile_ = new QLineEdit(QString::fromStdString(d.traceFile), this);
    traceFile_->setObjectName("ctlTraceFile");
    colors_ = new QCheckBox("1&6 Colors", this);
    commandLog_ = new QCheckBox("Activate Command &Log", this);
    commandLog_->setObjectName("ctlCommandLog");
    pattern_ = new QLineEdit(QString::fromStdString(d.commandLogPattern), this);
    pattern_->setObjectName("ctlCommandLogPattern");
    trace_->setChecked(d.trace);
    colors_->setChecked(d.sixteenColors);
    commandLog_->setChecked(d.commandLog);
    // The casts give the list a single element type, which the loop needs to deduce it. The list
    // order is the order on screen.
    for (QWidget* w : {static_cast<QWidget*>(trace_), static_cast<QWidget*>(traceFile_), static_cast<QWidget*>(colors_),
                       static_cast<QWidget*>(commandLog_), static_cast<QWidget*>(pattern_)})
        layout->addWidget(w);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // Ok goes through this class's accept(), which may refuse and leave the dialog open; Cancel
    // skips the check.
    connect(buttons, &QDialogButtonBox::accepted, this, &DebugDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &DebugDialog::reject);
    layout->addWidget(buttons);
}

// Reads the widgets as they stand, whatever button closed the dialog, so the caller must look at
// the dialog's result before using it. Both texts are returned even when their check boxes are
// off.
core::DebugChoice DebugDialog::choice() const {
    core::DebugChoice d;
    d.trace = trace_->isChecked();
    d.traceFile = traceFile_->text().toStdString();
    d.sixteenColors = colors_->isChecked();
    d.commandLog = commandLog_->isChecked();
    d.commandLogPattern = pattern_->text().toStdString();
    return d;
}

// Returning without calling QDialog::accept() is what keeps the dialog open on a bad pattern. The
// pattern is tested whether or not the command log is ticked.
void DebugDialog::accept() {
    // Each drive's log file name comes from the pattern's "%c".
    if (!core::validLogPattern(pattern_->text().toStdString())) {
        beep(0, 0);
        pattern_->setFocus();
        return;
    }
    QDialog::accept();
}

// A frameless splash window with no buttons: nothing in it closes it, so its owner has to.
StartupDialog::StartupDialog(const QString& versionText, QWidget* parent) : QDialog(parent, Qt::SplashScreen) {
    setObjectName("dlg108");
    auto* layout = new QVBoxLayout(this);
    // Plain text in a heading's font: a rich-text label would set up the
    // document engine before the first frame, for one line.
    auto* title = new QLabel(kApp, this);
    title->setTextFormat(Qt::PlainText);
    QFont heading = title->font();
    heading.setBold(true);
    // Scales from the desktop's own font rather than a fixed size: a 10 point label font gives a
    // 15 point heading.
    heading.setPointSizeF(heading.pointSizeF() * 1.5);
    title->setFont(heading);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto* version = new QLabel(versionText, this);
    version->setTextFormat(Qt::PlainText);
    version->setAlignment(Qt::AlignCenter);
    layout->addWidget(version);
}

// Tells whether temporary files can be made in the folder by really creating one and deleting it
// again, since permission bits alone can mislead, for instance on a read-only mount. The options
// sheet calls this on each change of the folder text, so it has to stay quick and leave nothing
// behind.
bool probeFolder(const QString& folder) {
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) return false;
    QFile probe(QDir(folder).filePath("Tesk.me"));
    // Someone's own file of that name stays untouched; the folder's permission answers instead.
    if (probe.exists()) return QFileInfo(folder).isWritable();
    // NewOnly makes the open fail if the file has appeared since the exists() test, so a file that
    // isn't ours is neither truncated here nor removed below.
    if (!probe.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return false;
    probe.close();
    // A folder where the probe can be created but not deleted counts as unusable.
    return probe.remove();
}

OptionsSheet::OptionsSheet(core::SettingsRecord& s, int32_t osCode, int startPage, QWidget* parent)
    : QDialog(parent), s_(s) {
    setObjectName("optionsSheet");
    setWindowTitle("Options - " + kApp);
    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    layout->addWidget(tabs_);

    auto* general = new QWidget;
    general->setObjectName("dlg112");
    auto* g = new QVBoxLayout(general);
    blockAutoplay_ = new QCheckBox("Autoplay is &blocked while this application is running");
    underrun_ = new QCheckBox("Use the Buffer &Underrun protection when available in the recorder");
    alwaysCheck_ = new QCheckBox("Show the Action &Check dialog even if there are no Warnings or Errors");
    noSavePrompt_ = new QCheckBox("Do not ask to save the modified Actions");
    // Codes up to and including 1100 take the label from string 62; 1101 and above get the fixed
    // text.
    forceAlt_ = new QCheckBox(osCode <= 1100 ? rs(62)
                                             : QString("Force S&PTI instead of KoWDM.sys (you need to have administrator privilege)"));
    for (QCheckBox* c : {blockAutoplay_, underrun_, alwaysCheck_, noSavePrompt_, forceAlt_}) g->addWidget(c);
    g->addWidget(new QLabel("The change of the drive access takes effect at the next launch."));
    g->addStretch();
    tabs_->addTab(general, "General");

    auto* view = new QWidget;
    view->setObjectName("dlg172");
    auto* v = new QVBoxLayout(view);
    showSectors_ = new QCheckBox("&Show the number of sectors with every disc dimension");
    v->addWidget(showSectors_);
    auto* box = new QGroupBox("Taskbar");
    auto* bl = new QVBoxLayout(box);
    const char* modes[4] = {"&No taskbar icon", "&Only when the application is active",
                            "&Keep the taskbar icon (even after all the application windows are closed)", "&Launch at startup"};
    // The position in the array is the stored taskbarMode, so reordering the texts would change
    // the meaning of saved settings. The group box becomes the parent of all four buttons, which
    // makes them exclusive among themselves.
    for (int i = 0; i < 4; ++i) {
        taskbar_[i] = new QRadioButton(modes[i]);
        taskbar_[i]->setObjectName(QString("taskbarMode%1").arg(i));
        bl->addWidget(taskbar_[i]);
    }
    v->addWidget(box);
    monitorVideoTs_ = new QCheckBox("&Monitor for a ready VIDEO_TS folder");
    v->addWidget(monitorVideoTs_);
    v->addStretch();
    tabs_->addTab(view, "View");

    auto* temp = new QWidget;
    temp->setObjectName("dlg141");
    auto* t = new QVBoxLayout(temp);
    tempAutomatic_ = new QRadioButton("A&utomatic (the root of the first hard drive with enough space)");
    tempSpecific_ = new QRadioButton("&This specific folder:");
    tempFolder_ = new QLineEdit;
    tempFolder_->setObjectName("ctlTempFolder");
    tempNote_ = new QLabel;
    tempNote_->setObjectName("ctlTempNote");
    auto* browse = new QPushButton("...");
    auto* reset = new QPushButton("Default");
    auto* row = new QHBoxLayout;
    row->addWidget(tempFolder_);
    row->addWidget(browse);
    row->addWidget(reset);
    tempScan_ = new QCheckBox("At &every launch, scan for (and delete) any lost temporary file generated by this application");
    t->addWidget(tempAutomatic_);
    t->addWidget(tempSpecific_);
    t->addLayout(row);
    t->addWidget(tempNote_);
    t->addWidget(tempScan_);
    t->addStretch();
    tabs_->addTab(temp, "Temporary Files");
    connect(browse, &QPushButton::clicked, this, [this] {
        // A cancelled folder chooser returns an empty string, which leaves the typed folder alone.
        const QString dir = QFileDialog::getExistingDirectory(this, rs(153), tempFolder_->text());
        if (!dir.isEmpty()) tempFolder_->setText(dir);
    });
    connect(reset, &QPushButton::clicked, this,
            [this] { tempFolder_->setText(QString::fromStdString(platform::cacheDir())); });
    // Connected before load() runs, so a stored folder that can't be used already shows its note
    // when the sheet opens. The note only informs; the refusal is in apply().
    connect(tempFolder_, &QLineEdit::textChanged, this, [this](const QString& text) {
        tempNote_->setText(probeFolder(text) ? QString() : rs(201));
    });

    auto* adv = new QWidget;
    adv->setObjectName("dlg114");
    auto* a = new QFormLayout(adv);
    followSystem_ = new QRadioButton("&Follow the Windows operating system volume tracking");
    privateTracking_ = new QRadioButton("Execute a private &tracking  with a Test-Unit-Ready every:");
    interval_ = new QComboBox;
    // The positions must match the codes tables in load() and apply(): a new interval needs an
    // entry at the same place in all three.
    for (const char* text : {"1 sec.", "2 sec.", "3 sec.", "5 sec.", "10 sec."}) interval_->addItem(text);
    cache_ = new QSpinBox;
    cache_->setObjectName("ctlCache");
    cache_->setRange(0, 9999);  // the range check is the sheet's, so a wrong value is refused with a beep
    writeLength_ = new QSlider(Qt::Horizontal);
    readLength_ = new QSlider(Qt::Horizontal);
    writeLengthText_ = new QLabel;
    readLengthText_ = new QLabel;
    for (QSlider* sl : {writeLength_, readLength_}) {
        sl->setRange(32, 256);
        sl->setSingleStep(32);
    }
    connect(writeLength_, &QSlider::valueChanged, this,
            [this](int kb) { writeLengthText_->setText(QString::fromStdString(core::sizeText(kb))); });
    connect(readLength_, &QSlider::valueChanged, this,
            [this](int kb) { readLengthText_->setText(QString::fromStdString(core::sizeText(kb))); });
    closeSession_ = new QCheckBox("Close the &session even if a recording error occurs");
    reportBuffer_ = new QCheckBox("While recording, report the drive internal &buffer status");
    immediate_ = new QCheckBox("Use the &Immediate command option while Ejecting and Closing Tray");
    a->addRow(followSystem_);
    a->addRow(privateTracking_, interval_);
    a->addRow("Recording &cache (for each Action):", cache_);
    a->addRow("&Write command length:", writeLength_);
    a->addRow("", writeLengthText_);
    a->addRow(closeSession_);
    a->addRow(reportBuffer_);
    a->addRow("&Read command length:", readLength_);
    a->addRow("", readLengthText_);
    a->addRow(immediate_);
    tabs_->addTab(adv, "Advanced");

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
    layout->addWidget(buttons_);
    // Ok always applies, even when nothing was changed, and closes the sheet only if apply() took
    // the values. Cancel drops the edits since the last Apply but doesn't take back what that
    // Apply stored.
    connect(buttons_, &QDialogButtonBox::accepted, this, [this] {
        if (apply()) accept();
    });
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons_->button(QDialogButtonBox::Apply), &QPushButton::clicked, this, [this] { apply(); });

    load();
    // Out-of-range pages are pulled to the nearest tab: 7 opens page 3, -1 opens page 0.
    tabs_->setCurrentIndex(std::clamp(startPage, 0, 3));
    buttons_->button(QDialogButtonBox::Apply)->setEnabled(false);
    // These connections must come after load(), or filling the widgets would itself enable Apply.
    // Check boxes and radio buttons are found by type, so a new one is covered without further
    // work; any other kind of widget has to be connected by hand, as below.
    for (QCheckBox* c : findChildren<QCheckBox*>()) connect(c, &QCheckBox::toggled, this, &OptionsSheet::markChanged);
    for (QRadioButton* r : findChildren<QRadioButton*>()) connect(r, &QRadioButton::toggled, this, &OptionsSheet::markChanged);
    connect(tempFolder_, &QLineEdit::textChanged, this, &OptionsSheet::markChanged);
    connect(cache_, &QSpinBox::valueChanged, this, &OptionsSheet::markChanged);
    connect(interval_, &QComboBox::currentIndexChanged, this, &OptionsSheet::markChanged);
    connect(writeLength_, &QSlider::valueChanged, this, &OptionsSheet::markChanged);
    connect(readLength_, &QSlider::valueChanged, this, &OptionsSheet::markChanged);
}

int OptionsSheet::currentPage() const { return tabs_->currentIndex(); }

// One-way: putting a value back by hand doesn't disable the button again; a successful apply()
// does.
void OptionsSheet::markChanged() { buttons_->button(QDialogButtonBox::Apply)->setEnabled(true); }

void OptionsSheet::load() {
    blockAutoplay_->setChecked(s_.blockAutoplay);
    underrun_->setChecked(s_.bufferUnderrunProtection);
    alwaysCheck_->setChecked(s_.alwaysShowCheck);
    noSavePrompt_->setChecked(s_.noSavePrompt);
    forceAlt_->setChecked(s_.forceAltTransport);
    showSectors_->setChecked(s_.showSectors);
    // A stored mode outside 0 to 3 would index past the array, so it is clamped first.
    taskbar_[std::clamp(s_.taskbarMode, 0, 3)]->setChecked(true);
    monitorVideoTs_->setChecked(s_.monitorVideoTs);
    (s_.tempAutomatic ? tempAutomatic_ : tempSpecific_)->setChecked(true);
    // strnlen bounds the read to the field, in case the stored text fills it without a terminating
    // zero.
    tempFolder_->setText(QString::fromUtf8(s_.tempFolder, int(strnlen(s_.tempFolder, sizeof s_.tempFolder))));
    tempScan_->setChecked(s_.tempScanAtLaunch);
    (s_.privateTracking ? privateTracking_ : followSystem_)->setChecked(true);
    // Turns the stored code into a list position: 3113 is at index 2, "3 sec.". A code not in the
    // table selects nothing, so the list stays on its first entry, and the next apply() stores
    // 1113.
    const int32_t codes[] = {1113, 2113, 3113, 5113, 10113};
    for (int i = 0; i < 5; ++i)
        if (codes[i] == s_.trackingInterval) interval_->setCurrentIndex(i);
    cache_->setValue(s_.recordCacheMb);
    writeLength_->setValue(s_.writeCommandLength);
    readLength_->setValue(s_.readCommandLength);
    // Set explicitly because a slider sends no valueChanged when its value stays the same: a
    // stored 32 equals the slider's starting minimum, and the label would stay blank.
    writeLengthText_->setText(QString::fromStdString(core::sizeText(s_.writeCommandLength)));
    readLengthText_->setText(QString::fromStdString(core::sizeText(s_.readCommandLength)));
    closeSession_->setChecked(s_.closeSessionOnError);
    reportBuffer_->setChecked(s_.reportDriveBuffer);
    immediate_->setChecked(s_.immediateEject);
}

// Returns false after a beep, with the page of the refused value brought to the front; true means
// everything was stored. The folder is probed only when the specific folder is chosen, as
// automatic mode doesn't depend on it.
bool OptionsSheet::apply() {
    // Checks first, so a refused value changes nothing.
    if (tempSpecific_->isChecked() && !probeFolder(tempFolder_->text())) {
        beep(100, 100);
        // Page numbers follow the order of the addTab calls in the constructor: 2 is Temporary
        // Files, 3 is Advanced.
        tabs_->setCurrentIndex(2);
        tempFolder_->selectAll();
        tempFolder_->setFocus();
        return false;
    }
    if (!core::validCacheMb(cache_->value())) {
        beep(0, 0);
        tabs_->setCurrentIndex(3);
        cache_->selectAll();
        cache_->setFocus();
        return false;
    }
    // The limit counts UTF-8 bytes, not characters, so an accented letter can take two. Using >=
    // keeps one byte for the terminating zero. The test holds in automatic mode too, because the
    // folder text is stored either way.
    const QByteArray folder = tempFolder_->text().toUtf8();
    if (std::size_t(folder.size()) >= sizeof s_.tempFolder) {
        beep(100, 100);
        tabs_->setCurrentIndex(2);
        tempFolder_->selectAll();
        return false;
    }
    // Taken before the loop below overwrites it, so the callback can compare the old and new
    // taskbar modes.
    const int32_t oldMode = s_.taskbarMode;
    s_.blockAutoplay = blockAutoplay_->isChecked();
    s_.bufferUnderrunProtection = underrun_->isChecked();
    s_.alwaysShowCheck = alwaysCheck_->isChecked();
    s_.noSavePrompt = noSavePrompt_->isChecked();
    s_.forceAltTransport = forceAlt_->isChecked();
    s_.showSectors = showSectors_->isChecked();
    for (int i = 0; i < 4; ++i)
        if (taskbar_[i]->isChecked()) s_.taskbarMode = i;
    s_.monitorVideoTs = monitorVideoTs_->isChecked();
    s_.tempAutomatic = tempAutomatic_->isChecked();
    // Clearing the whole field first terminates the new text and leaves no tail of a longer
    // earlier path.
    std::memset(s_.tempFolder, 0, sizeof s_.tempFolder);
    std::memcpy(s_.tempFolder, folder.constData(), std::size_t(folder.size()));
    s_.tempScanAtLaunch = tempScan_->isChecked();
    s_.privateTracking = privateTracking_->isChecked();
    const int32_t codes[] = {1113, 2113, 3113, 5113, 10113};
    // The reverse of the lookup in load(): index 3, "5 sec.", stores 5113. The clamp covers the -1
    // a combo box reports when nothing is selected.
    s_.trackingInterval = codes[std::clamp(interval_->currentIndex(), 0, 4)];
    s_.recordCacheMb = cache_->value();
    s_.writeCommandLength = writeLength_->value();
    s_.readCommandLength = readLength_->value();
    s_.closeSessionOnError = closeSession_->isChecked();
    s_.reportDriveBuffer = reportBuffer_->isChecked();
    s_.immediateEject = immediate_->isChecked();
    buttons_->button(QDialogButtonBox::Apply)->setEnabled(false);
    // Called last, so the callback finds the new values already in the record; it is optional and
    // may be unset.
    if (applied) applied(oldMode);
    return true;
}

}  // namespace miru::ui
