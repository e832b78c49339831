/*
 * Builds the launcher's windows on one base that sets the title and handles closing. Two closing
 * paths must be kept apart: the owner calls WindowBase::close, which just hides the window, while
 * the user's close box and the windows' own buttons go through QWidget::close to closeEvent, which
 * has closedByUser called later from the event loop. Both paths share closing_, so the owner is
 * told at most once.
 */
#include "app/ui/action_windows.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/core/startup.h"
#include "app/core/strings.h"

namespace miru::ui {

namespace {
QString rs(int32_t id) { return QString::fromStdString(core::strings().text(id)); }
// The action table wins; the switch names window kinds the table does not hold, and an unknown
// type still gets a title with its number.
QString typeName(int type) {
    if (const core::ActionType* t = core::actionType(type)) return rs(t->name);
    switch (type) {
        case core::KindDriveProperties: return "Drive Properties";
        case core::KindDiscContent: return "Disc Content";
        case core::KindAbout: return QString("About %1").arg(core::kAppName);
        case core::KindWizard: return "Wizard";
        case core::KindSectorTool: case core::KindSectorTool2: return "Sector Tool";
        case core::KindOptions: return "Options";
        default: return QString("Window %1").arg(type);
    }
}
}  // namespace

WindowBase::WindowBase(const core::LaunchRequest& request, const QString& objectName) : request_(request) {
    setObjectName(objectName);
    setAttribute(Qt::WA_DeleteOnClose, false);  // the launcher owns the window
    // Only a request with a slot shows its action id, padded to four digits: id 7 ends the title
    // in ID:0007.
    const QString title = request.slot >= 0 ? QString("%1 - ID:%2").arg(typeName(request.type)).arg(request.actionId, 4, 10, QChar('0'))
                                            : typeName(request.type);
    setWindowTitle(title);
    setAccessibleName(title);
}

void WindowBase::raise() {
    if (isMinimized()) showNormal();
    show();
    // Qualified because the plain name would call this override again without end.
    QWidget::raise();
    activateWindow();
}

// Setting closing_ keeps a later close event from calling closedByUser; hide itself sends no close
// event. The object lives on until its owner deletes it.
bool WindowBase::close() {
    closing_ = true;
    hide();
    return true;
}

void WindowBase::closeEvent(QCloseEvent* e) {
    e->accept();
    if (closing_ || !closedByUser) return;
    closing_ = true;
    // The owner deletes this window: not inside its own event.
    QTimer::singleShot(0, closedByUser);
}

PlaceholderWindow::PlaceholderWindow(const core::LaunchRequest& request, const QString& actionName,
                                     const QStringList& driveNames)
    : WindowBase(request, QString("placeholder%1").arg(request.type)) {
    auto* layout = new QFormLayout(this);
    const auto add = [&](const QString& label, const QString& value, const char* name) {
        auto* v = new QLabel(value, this);
        v->setObjectName(name);
        v->setAccessibleName(label);
        v->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addRow(label, v);
    };
    add("Action", actionName, "placeholderAction");
    add("Drives", driveNames.isEmpty() ? QString("-") : driveNames.join(", "), "placeholderDrives");
    // The document path comes first; the source path stands in when it is empty, and a dash when
    // both are.
    const std::string& path = request.documentPath.empty() ? request.sourcePath : request.documentPath;
    add("Path", path.empty() ? QString("-") : QString::fromUtf8(path.data(), qsizetype(path.size())), "placeholderPath");
    add("", "This action comes later.", "placeholderNote");
    status_ = "comes later";
    resize(420, 160);
}

DrivePropertiesWindow::DrivePropertiesWindow(const core::LaunchRequest& request, const core::DriveFacts& d)
    : WindowBase(request, "driveProperties") {
    // Replaces the title set by the base constructor; the accessible name keeps the base's text.
    setWindowTitle(QString("Drive Properties - (%1)").arg(QString::fromStdString(d.letter)));
    auto* layout = new QFormLayout(this);
    const auto add = [&](const QString& label, const std::string& value) {
        auto* v = new QLabel(QString::fromUtf8(value.data(), qsizetype(value.size())), this);
        v->setAccessibleName(label);
        v->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addRow(label, v);
    };
    // A null result becomes "Other", since a std::string must not be built from a null pointer.
    const char* bus = core::busTypeText(d.busType);
    add("Drive", d.letter);
    add("Vendor", d.vendor);
    add("Product", d.product);
    add("Firmware", d.revision);
    add("Bus type", bus ? bus : "Other");
    add("Address", core::formatText("Bus:%d Id:%d", {int64_t(d.bus), int64_t(d.target)}));
    add("Supported media", d.mediaText);
    add("Capabilities", core::capabilityText(d.capabilities));
    resize(420, 240);
}

WizardWindow::WizardWindow(const core::LaunchRequest& request, std::function<void(int)> launch)
    : WindowBase(request, "wizard") {
    auto* layout = new QVBoxLayout(this);
    auto* list = new QListWidget(this);
    list->setObjectName("wizardChoices");
    list->setAccessibleName("Actions");
    // The table ends at the entry with type -1. The text after the dash is the string whose id
    // follows the name's, so the two ids must stay adjacent.
    for (const core::ActionType* t = core::kActionTypeTable; t->type != -1; ++t) {
        auto* item = new QListWidgetItem(rs(t->name) + " - " + rs(t->name + 1), list);
        item->setData(Qt::UserRole, t->type);
    }
    list->setCurrentRow(0);
    layout->addWidget(list);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText("&Launch");
    buttons->button(QDialogButtonBox::Ok)->setAccessibleName("Launch");
    buttons->button(QDialogButtonBox::Cancel)->setAccessibleName("Cancel");
    layout->addWidget(buttons);
    // Runs for the Launch button and for an activated row. QWidget::close only queues the owner's
    // notification, so the window and the captured launch still exist when launch is called.
    const auto go = [this, list, launch] {
        if (!list->currentItem()) return;
        const int type = list->currentItem()->data(Qt::UserRole).toInt();
        QWidget::close();
        launch(type);
    };
    connect(buttons, &QDialogButtonBox::accepted, this, go);
    connect(list, &QListWidget::itemActivated, this, go);
    connect(buttons, &QDialogButtonBox::rejected, this, [this] { QWidget::close(); });
    resize(480, 360);
}

// The engineering box shows the transport where the ordinary one shows the version; both show the
// build.
AboutWindow::AboutWindow(const core::LaunchRequest& request, bool engineering, const QString& build, const QString& transport)
    : WindowBase(request, engineering ? "dlg140" : "dlg107") {
    auto* layout = new QVBoxLayout(this);
    auto* text = new QLabel(this);
    text->setObjectName("aboutText");
    text->setAccessibleName("About");
    text->setText(engineering ? QString("%1 engineering\nKoKit %2\nTransport: %3").arg(core::kAppName, build, transport)
                              : QString("%1 %2\nKoKit %3").arg(core::kAppName,
                                    QString::fromStdString(core::versionText(MIRU_VERSION_MAJOR, MIRU_VERSION_MINOR, MIRU_VERSION_PATCH)), build));
    layout->addWidget(text);
    auto* ok = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    ok->button(QDialogButtonBox::Ok)->setAccessibleName("OK");
    // The plain name would pick WindowBase::close, which hides the window without telling the
    // owner.
    connect(ok, &QDialogButtonBox::accepted, this, [this] { QWidget::close(); });
    layout->addWidget(ok);
}

}  // namespace miru::ui
