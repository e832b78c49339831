// The windows the launcher opens: a Qt window behind core::ActionWindow, the
// placeholder of an action not built yet, Drive Properties, the wizard and
// the About boxes.
#pragma once
#include <QDialog>
#include <QLabel>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "app/core/drive_cells.h"
#include "app/core/launcher.h"

namespace miru::ui {

// A top-level window owned by the launcher. Closing it by hand tells the
// owner, which releases its slot after the event has returned.
class WindowBase : public QWidget, public core::ActionWindow {
    Q_OBJECT
public:
    WindowBase(const core::LaunchRequest& request, const QString& objectName);
    void raise() override;
    bool busy() const override { return false; }
    bool unsaved() const override { return false; }
    bool close() override;
    std::string statusText() const override { return status_; }
    const std::string& documentPath() const override { return request_.documentPath; }
    const core::LaunchRequest& request() const { return request_; }
    std::function<void()> closedByUser;

protected:
    void closeEvent(QCloseEvent* e) override;
    core::LaunchRequest request_;
    std::string status_;
    bool closing_ = false;
};

// What an unbuilt action shows: its name, drives and path, and that it comes later.
class PlaceholderWindow : public WindowBase {
    Q_OBJECT
public:
    PlaceholderWindow(const core::LaunchRequest& request, const QString& actionName, const QStringList& driveNames);
};

class DrivePropertiesWindow : public WindowBase {
    Q_OBJECT
public:
    DrivePropertiesWindow(const core::LaunchRequest& request, const core::DriveFacts& drive);
};

// The wizard: a chooser of the launch entries; the chosen one is launched.
class WizardWindow : public WindowBase {
    Q_OBJECT
public:
    WizardWindow(const core::LaunchRequest& request, std::function<void(int type)> launch);
};

class AboutWindow : public WindowBase {
    Q_OBJECT
public:
    // engineering: dialog 140 (Caps Lock held) with the build's facts.
    AboutWindow(const core::LaunchRequest& request, bool engineering, const QString& build, const QString& transport);
};

}  // namespace miru::ui
