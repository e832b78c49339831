// The log panel (dialog 144): the event log newest first, its counters and
// fill gauge, filters, Copy, Empty, Save and Print.
#pragma once
#include <QDialog>
#include <QPagedPaintDevice>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTreeWidget>
#include <QCheckBox>

#include "app/core/event_log.h"
#include "app/core/log_panel.h"

namespace miru::ui {

class LogPanelWindow : public QDialog {
    Q_OBJECT
public:
    LogPanelWindow(core::EventLog& log, const QString& title, QWidget* parent = nullptr);
    // A record appended to the log while the panel is open.
    void appended(const core::LogRecord& record, std::size_t droppedFromFront);
    QString title() const { return title_; }
    bool save(const QString& path, QString& error);  // the whole log in the saved layout
    void print();
    // Every record on the device's pages (a printer, a PDF writer); returns
    // the number of pages.
    int printTo(QPagedPaintDevice& device);
    void empty(bool ask = true);

signals:
    void geometryChanged(QRect rect);

protected:
    void moveEvent(QMoveEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void refill();
    void copySelection();
    core::EventLog& log_;
    core::LogPanelModel model_;
    QString title_;
    QTreeWidget* list_;
    QLabel* status_;
    QProgressBar* gauge_;
    QLineEdit* filter_;
    QCheckBox* shown_[3];
};

}  // namespace miru::ui
