/*
 * Draws the engine's command logs as Qt tables and feeds menu choices back to the engine.
 * CommandLogHost registers a table of plain callbacks; each one copies its arguments and queues a
 * lambda onto the host's thread, where the window is looked up by number and updated. Traffic the
 * other way goes straight through KoCommandLogWindowCommand. Closing is a round trip: the window
 * merely asks, and the destroy callback then takes it out of the map. The callbacks find the host
 * through activeHost, so the code supports one host at a time.
 */
#include "app/ui/command_log_window.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QHeaderView>
#include <QMenuBar>
#include <QMetaObject>
#include <QVBoxLayout>
#include <cstdio>

namespace miru::ui {

namespace {

// The record's arrays need not end in a NUL: strnlen stops at the array's size, so a full 4-byte
// array gives 4 characters and nothing past it is read.
QString field(const char* text, std::size_t size) { return QString::fromLatin1(text, qsizetype(strnlen(text, size))); }

// Red sits in the lowest byte: 0x00FF8000 gives red 0, green 128, blue 255.
QColor colour(uint32_t bgr) { return QColor(int(bgr & 0xFF), int((bgr >> 8) & 0xFF), int((bgr >> 16) & 0xFF)); }

// The host the engine's callbacks reach; set while one exists.
CommandLogHost* activeHost = nullptr;

}  // namespace

CommandLogWindow::CommandLogWindow(int window, const QString& title, int offset) : window_(window) {
    setObjectName(QString("commandLog%1").arg(window));
    setWindowTitle(title);
    setAccessibleName(title);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QMenuBar(this);
    layout->setMenuBar(bar);
    QMenu* menu = bar->addMenu("&Log");
    const struct {
        int command;
        const char* text;
    } items[] = {{KO_CLOG_CLEAR, "&Clear"},       {KO_CLOG_PAUSE, "&Pause"},  {KO_CLOG_AUTOSCROLL, "&Auto Scroll"},
                 {KO_CLOG_GRID, "&Grid"},          {KO_CLOG_ORANGE_ON_YELLOW, "Orange on Yellow"},
                 {KO_CLOG_WHITE_ON_BLUE, "White on Blue"}, {KO_CLOG_BLACK_ON_WHITE, "Black on White"},
                 {KO_CLOG_GREEN_ON_BLACK, "Green on Black"}, {KO_CLOG_SAVE_AS, "Save &As..."}, {KO_CLOG_CLOSE, "C&lose"}};
    for (const auto& item : items) {
        QAction* a = menu->addAction(item.text);
        a->setObjectName(QString("clog%1").arg(item.command));
        const int command = item.command;
        connect(a, &QAction::triggered, this, [this, command] {
            std::string path;
            if (command == KO_CLOG_SAVE_AS) {
                path = QFileDialog::getSaveFileName(this, QString(), QString(), "Text Files (*.txt);;All Files (*)").toStdString();
                // A cancelled file dialog gives an empty path; returning here keeps a save without
                // a file name from reaching the engine.
                if (path.empty()) return;
            }
            KoCommandLogWindowCommand(window_, command, path.empty() ? nullptr : path.c_str());
        });
    }
    list_ = new QTreeWidget(this);
    list_->setObjectName("commandLogRows");
    list_->setAccessibleName("Commands");
    list_->setRootIsDecorated(false);
    list_->setUniformRowHeights(true);
    list_->setHeaderLabels({"No.", "In s.mmmuuu", "Command", "TO", "Data:", "Data", "D. s.mmmuuu", "Result", "Sense"});
    layout->addWidget(list_);
    resize(900, 300);
    move(40 + offset, 40 + offset);
}

// A negative dropOldest empties the table, zero keeps it, and a positive one removes that many
// rows from the top before the new ones go in. With 5 rows, dropOldest 2 and 3 new rows, the table
// ends at 6.
void CommandLogWindow::addRows(int dropOldest, const std::vector<KoCommandLogRow>& rows) {
    if (dropOldest < 0) list_->clear();
    // takeTopLevelItem gives up ownership, hence the delete; the count test ends the loop when
    // fewer rows remain than should go.
    for (int i = 0; i < dropOldest && list_->topLevelItemCount() > 0; ++i) delete list_->takeTopLevelItem(0);
    for (const KoCommandLogRow& r : rows) {
        auto* item = new QTreeWidgetItem(list_);
        const QString cells[] = {field(r.number, sizeof r.number),     field(r.start, sizeof r.start),
                                 field(r.command, sizeof r.command),   field(r.timeout, sizeof r.timeout),
                                 field(r.dataKind, sizeof r.dataKind), field(r.data, sizeof r.data),
                                 field(r.duration, sizeof r.duration), field(r.result, sizeof r.result),
                                 field(r.sense, sizeof r.sense)};
        for (int c = 0; c < 9; ++c) item->setText(c, cells[c]);
    }
    if (autoScroll_ && list_->topLevelItemCount() > 0) list_->scrollToItem(list_->topLevelItem(list_->topLevelItemCount() - 1));
}

void CommandLogWindow::setView(const KoCommandLogView& v) {
    autoScroll_ = v.autoScroll != 0;
    QPalette p = list_->palette();
    p.setColor(QPalette::Base, colour(v.background));
    p.setColor(QPalette::Text, colour(v.text));
    list_->setPalette(p);
    list_->setStyleSheet(v.grid ? "QTreeView::item { border-bottom: 1px solid gray; }" : QString());
    // The old suffix goes first, so two paused views in a row still show one " (paused)".
    setWindowTitle(windowTitle().remove(" (paused)") + (v.paused ? " (paused)" : ""));
}

void CommandLogWindow::closeEvent(QCloseEvent* e) {
    // The engine closes the window: it calls destroy, which deletes us.
    e->ignore();
    KoCommandLogWindowCommand(window_, KO_CLOG_CLOSE, nullptr);
}

CommandLogHost::CommandLogHost(QObject* parent) : QObject(parent) {
    activeHost = this;
    // Static, because the engine is handed its address, and capture-free, because the lambdas have
    // to convert to C function pointers.
    static const KoCommandLogProvider provider = {
        nullptr,
        [](void*, int32_t window, const char* title, int32_t offset) -> int32_t {
            const QString t = QString::fromUtf8(title ? title : "");
            QMetaObject::invokeMethod(activeHost, [window, t, offset] {
                if (!activeHost) return;
                // operator[] adds a null entry for a new number; a repeated open finds the living
                // window and just shows it again.
                auto& w = activeHost->windows_[window];
                if (!w) w = new CommandLogWindow(window, t, offset);
                w->show();
                std::fprintf(stderr, "miru: command log window %d opened\n", window);
                std::fflush(stderr);
            }, Qt::QueuedConnection);
            return 0;
        },
        [](void*, int32_t window) {
            QMetaObject::invokeMethod(activeHost, [window] {
                if (auto w = activeHost->windows_.value(window)) {
                    w->show();
                    w->raise();
                    w->activateWindow();
                }
            }, Qt::QueuedConnection);
        },
        [](void*, int32_t window, int32_t dropOldest, const KoCommandLogRow* rows, int32_t count) {
            // A negative count becomes an empty copy rather than a bad range.
            std::vector<KoCommandLogRow> copy(rows, rows + std::max(0, count));
            QMetaObject::invokeMethod(activeHost, [window, dropOldest, copy = std::move(copy)] {
                if (auto w = activeHost->windows_.value(window)) w->addRows(dropOldest, copy);
            }, Qt::QueuedConnection);
        },
        [](void*, int32_t window, const KoCommandLogView* view) {
            const KoCommandLogView v = *view;
            QMetaObject::invokeMethod(activeHost, [window, v] {
                if (auto w = activeHost->windows_.value(window)) w->setView(v);
            }, Qt::QueuedConnection);
        },
        [](void*, int32_t window) {
            QMetaObject::invokeMethod(activeHost, [window] {
                // take drops the map entry at once, so later rows for this number find nothing
                // until it is opened again, while deleteLater leaves the deletion to the event
                // loop.
                if (auto w = activeHost->windows_.take(window)) w->deleteLater();
            }, Qt::QueuedConnection);
        },
    };
    KoSetCommandLogProvider(&provider);
}

CommandLogHost::~CommandLogHost() {
    // Unregistering comes first, so the engine has no provider while the windows go. They have no
    // parent widget and must be deleted here.
    KoSetCommandLogProvider(nullptr);
    for (auto& w : windows_)
        if (w) delete w.data();
    activeHost = nullptr;
}

int CommandLogHost::openCount() const { return int(windows_.size()); }

}  // namespace miru::ui
