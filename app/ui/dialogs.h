// The dialogs of start-up and the Options sheet. Dialog numbers are object
// names ("dlg138") so tests find them.
#pragma once
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QSlider>
#include <QComboBox>
#include <QTabWidget>
#include <QDialogButtonBox>
#include <functional>
#include <optional>

#include "app/core/settings_record.h"
#include "app/core/startup.h"

namespace miru::ui {

void beep(int hz, int ms);

// The program's message box (dialog 171): captioned with the program's name.
enum class BoxIcon { Info, Warning, Stop, Question };
void showMessage(QWidget* parent, const QString& text, BoxIcon icon = BoxIcon::Info, bool modal = true);
bool askYesNo(QWidget* parent, const QString& text, bool noByDefault);

// Debug Mode Settings (dialog 138).
class DebugDialog : public QDialog {
    Q_OBJECT
public:
    explicit DebugDialog(const core::DebugChoice& defaults, QWidget* parent = nullptr);
    core::DebugChoice choice() const;
    void accept() override;

private:
    QCheckBox *trace_, *colors_, *commandLog_;
    QLineEdit *traceFile_, *pattern_;
};

// The start-up dialog (dialog 108) shown over the main window while it starts.
class StartupDialog : public QDialog {
    Q_OBJECT
public:
    explicit StartupDialog(const QString& versionText, QWidget* parent = nullptr);
};

// Is this folder usable for temporary files? A probe file "Tesk.me" is made and removed.
bool probeFolder(const QString& folder);

// Tools > Options (dialogs 112, 172, 141, 114 as pages).
class OptionsSheet : public QDialog {
    Q_OBJECT
public:
    OptionsSheet(core::SettingsRecord& settings, int32_t osCode, int startPage, QWidget* parent = nullptr);
    int currentPage() const;
    // Copies the pages into the record; false (and the sheet stays on the
    // offending page) when a value cannot be applied.
    bool apply();
    // Called after a successful apply with the taskbar mode before it.
    std::function<void(int32_t oldTaskbarMode)> applied;

private:
    void load();
    void markChanged();
    core::SettingsRecord& s_;
    QTabWidget* tabs_;
    QDialogButtonBox* buttons_;
    // General
    QCheckBox *blockAutoplay_, *underrun_, *alwaysCheck_, *noSavePrompt_, *forceAlt_;
    // View
    QCheckBox *showSectors_, *monitorVideoTs_;
    QRadioButton* taskbar_[4];
    // Temporary files
    QRadioButton *tempAutomatic_, *tempSpecific_;
    QLineEdit* tempFolder_;
    QLabel* tempNote_;
    QCheckBox* tempScan_;
    // Advanced
    QRadioButton *followSystem_, *privateTracking_;
    QComboBox* interval_;
    QSpinBox* cache_;
    QSlider *writeLength_, *readLength_;
    QLabel *writeLengthText_, *readLengthText_;
    QCheckBox *closeSession_, *reportBuffer_, *immediate_;
};

}  // namespace miru::ui
