/*
 * Shows the event log as a filtered list and copies, empties, saves or prints it. The model holds
 * the rows and the filters; every change goes to the model first, and refill() then rebuilds the
 * whole list from its visible rows. List row i is therefore visible row i, which copying relies
 * on. Saving and printing read the log itself, so the filters don't affect them, while copying
 * takes only what is visible.
 */
#include "app/ui/log_panel_window.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QVBoxLayout>
#include <cstdio>

#include "app/core/strings.h"
#include "app/ui/dialogs.h"
#include "app/ui/printing.h"

namespace miru::ui {

namespace {

QString rs(int32_t id) { return QString::fromStdString(miru::core::strings().text(id)); }

// Any severity other than Info and Warning gets the critical icon.
QIcon severityIcon(core::Severity s) {
    const QStyle::StandardPixmap p = s == core::Severity::Info      ? QStyle::SP_MessageBoxInformation
                                     : s == core::Severity::Warning ? QStyle::SP_MessageBoxWarning
                                                                    : QStyle::SP_MessageBoxCritical;
    return QApplication::style()->standardIcon(p);
}

// Texts from the log are shown as they are; invalid UTF-8 becomes
// replacement characters rather than being dropped.
QString shown(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

}  // namespace

LogPanelWindow::LogPanelWindow(core::EventLog& log, const QString& title, QWidget* parent)
    : QDialog(parent), log_(log), title_(title) {
    setObjectName("dlg144");
    setAccessibleName(title);
    setWindowTitle(title);
    setWindowFlag(Qt::Tool);
    auto* layout = new QVBoxLayout(this);
    auto* filters = new QHBoxLayout;
    const char* names[3] = {"Info", "Warning", "Error"};
    // The index is cast to core::Severity in the handler, so the names must stay in that enum's
    // order.
    for (int i = 0; i < 3; ++i) {
        shown_[i] = new QCheckBox(names[i], this);
        shown_[i]->setObjectName(QString("logShow%1").arg(names[i]));
        shown_[i]->setAccessibleName(QString("Show %1").arg(names[i]));
        // Checked before the signal is connected: the handler calls refill(), which uses list_,
        // status_ and gauge_, and none of them is created yet.
        shown_[i]->setChecked(true);
        connect(shown_[i], &QCheckBox::toggled, this, [this, i](bool on) {
            model_.setSeverityShown(core::Severity(i), on);
            refill();
        });
        filters->addWidget(shown_[i]);
    }
    filter_ = new QLineEdit(this);
    filter_->setObjectName("logFilter");
    filter_->setAccessibleName("Filter");
    filter_->setPlaceholderText("Filter");
    connect(filter_, &QLineEdit::textChanged, this, [this](const QString& t) {
        model_.setTextFilter(t.toStdString());
        refill();
    });
    filters->addWidget(filter_, 1);
    layout->addLayout(filters);

    list_ = new QTreeWidget(this);
    list_->setObjectName("logList");
    list_->setAccessibleName("Events");
    list_->setRootIsDecorated(false);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setHeaderLabels({rs(591), rs(592)});
    list_->header()->resizeSection(0, core::kLogEventWidth);
    list_->setColumnWidth(1, core::kLogDescriptionWidth);
    layout->addWidget(list_, 1);
    auto* copy = new QShortcut(QKeySequence::Copy, list_);
    connect(copy, &QShortcut::activated, this, &LogPanelWindow::copySelection);

    auto* bottom = new QHBoxLayout;
    // The id picks the action in the click handler and names the button: 1181 becomes "ctl1181".
    // Copy has id 0, so it is named "logCopy" and falls through to the last branch.
    const struct {
        int id;
        const char* text;
    } buttons[] = {{1181, "&Empty"}, {1183, "&Save to File..."}, {1182, "&Print..."}, {0, "&Copy"}};
    for (const auto& b : buttons) {
        auto* button = new QPushButton(b.text, this);
        button->setObjectName(b.id ? QString("ctl%1").arg(b.id) : QString("logCopy"));
        // "&Save to File..." is announced as "Save to File".
        button->setAccessibleName(QString(b.text).remove('&').remove("..."));
        // Otherwise Enter in the filter field could press one of these buttons, as dialogs make
        // their push buttons auto-default.
        button->setAutoDefault(false);
        bottom->addWidget(button);
        connect(button, &QPushButton::clicked, this, [this, id = b.id] {
            if (id == 1181) empty(true);
            else if (id == 1183) {
                const QString path = QFileDialog::getSaveFileName(this, QString(), QString(),
                                                                  "Log Files (*.log);;All Files (*)");
                if (path.isEmpty()) return;
                QString target = path;
                // Adds the suffix when the file name itself has no dot. In "/a.b/log" the last dot
                // is at 2 and the last slash at 4, so the dot belongs to the folder and the name
                // becomes "/a.b/log.log"; "/tmp/log.txt" stays.
                if (!target.contains('.') || target.lastIndexOf('.') < target.lastIndexOf('/')) target += ".log";
                QString error;
                if (!save(target, error)) showMessage(this, error, BoxIcon::Stop);
            } else if (id == 1182) print();
            else copySelection();
        });
    }
    gauge_ = new QProgressBar(this);
    gauge_->setObjectName("logGauge");
    gauge_->setAccessibleName("Log fill");
    // The range is in bytes, matching the usedBytes() value that refill() sets.
    gauge_->setRange(0, int(core::kLogBufferSize));
    gauge_->setTextVisible(false);
    bottom->addWidget(gauge_, 1);
    status_ = new QLabel(this);
    status_->setObjectName("logStatus");
    status_->setAccessibleName("Log status");
    bottom->addWidget(status_);
    layout->addLayout(bottom);
    // Comes last because refill() needs all the widgets above.
    model_.load(log_);
    refill();
}

// Clearing the list drops its selection too, so any filter change or new record deselects the
// rows.
void LogPanelWindow::refill() {
    list_->clear();
    for (const core::LogRow* r : model_.visibleRows()) {
        auto* item = new QTreeWidgetItem(list_);
        item->setIcon(0, severityIcon(r->severity));
        item->setText(0, shown(r->event));
        item->setText(1, shown(r->message));
    }
    status_->setText(QString::fromStdString(model_.statusText()));
    gauge_->setValue(int(log_.usedBytes()));
}

// The record must already be in log_, because the gauge is read from there and not from the model.
void LogPanelWindow::appended(const core::LogRecord& record, std::size_t dropped) {
    model_.appended(record, dropped);
    refill();
}

// Selected rows are matched to the model by position: with rows 0 and 2 selected, visible[0] and
// visible[2] are copied. With nothing selected, all visible rows are. The pointers refer to the
// model's rows, so they are used up here and not kept.
void LogPanelWindow::copySelection() {
    std::vector<const core::LogRow*> rows;
    const auto visible = model_.visibleRows();
    for (int i = 0; i < list_->topLevelItemCount(); ++i)
        if (list_->topLevelItem(i)->isSelected() && std::size_t(i) < visible.size()) rows.push_back(visible[std::size_t(i)]);
    if (rows.empty()) rows = visible;
    QApplication::clipboard()->setText(QString::fromStdString(core::copiedRows(rows)));
}

// With ask false the log goes without a question. Both the log and the model are cleared before
// refill(), which reads the rows from one and the fill level from the other.
void LogPanelWindow::empty(bool ask) {
    if (ask && !askYesNo(this, rs(406), false)) return;
    log_.clear();
    model_.clear();
    refill();
}

// The error is set only on failure; on success it keeps what the caller had in it.
bool LogPanelWindow::save(const QString& path, QString& error) {
    std::string why;
    if (core::writeLogFile(path.toStdString(), core::savedLog(log_, title_.toStdString()), why)) return true;
    error = QString::fromStdString(why);
    return false;
}

void LogPanelWindow::print() {
    QString error;
    // Only Unavailable is reported, to stderr and in a box; other outcomes end quietly.
    if (printWithDialog(this, [this](QPagedPaintDevice& device) { printTo(device); }, error) == PrintOutcome::Unavailable) {
        std::fprintf(stderr, "miru: %s\n", error.toLocal8Bit().constData());
        showMessage(this, error, BoxIcon::Stop);
    }
}

// All distances are in device pixels derived from the resolution. At 600 dpi the font is 75 pixels
// high and the title starts at 300; with a line height of 85 the first line is at 470.
int LogPanelWindow::printTo(QPagedPaintDevice& device) {
    QPainter painter(&device);
    QFont font("Courier New");
    font.setStyleHint(QFont::Monospace);
    font.setBold(true);
    const int dpi = device.logicalDpiY();  // a printer's resolution
    // Below 8 dpi the division gives 0, which is no valid pixel size, hence the minimum of 1.
    font.setPixelSize(std::max(1, dpi / 8));  // one eighth of an inch
    painter.setFont(font);
    const int lineHeight = painter.fontMetrics().height();
    const QRect page = device.pageLayout().paintRectPixels(dpi);
    const int titleY = dpi / 2;
    const int firstLineY = titleY + 2 * lineHeight;
    std::vector<std::string> lines;
    for (const core::LogRecord& r : log_.records()) lines.push_back(core::savedLine(core::logRow(r), false));
    const auto pages = core::paginate(lines.size(), page.height(), lineHeight, firstLineY);
    // Runs on across the pages: if the first page takes 50 lines, the second starts at lines[50].
    std::size_t at = 0;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        // The painter starts on the first page, so only later ones need a new page.
        if (p > 0) device.newPage();
        const QString head = QString("%1 - Page %2").arg(title_).arg(p + 1);
        painter.drawText(QRect(0, titleY, page.width(), lineHeight), Qt::AlignHCenter, head);
        int y = firstLineY;
        for (std::size_t n = 0; n < pages[p]; ++n, ++at, y += lineHeight)
            painter.drawText(0, y + painter.fontMetrics().ascent(), shown(lines[at]));
    }
    return int(pages.size());
}

// Reports the geometry after the base class has handled the event, as resizeEvent() does, so a
// listener gets position and size together from either.
void LogPanelWindow::moveEvent(QMoveEvent* e) {
    QDialog::moveEvent(e);
    emit geometryChanged(geometry());
}

void LogPanelWindow::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    emit geometryChanged(geometry());
}

}  // namespace miru::ui
