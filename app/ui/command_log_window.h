// The command-log windows the engine keeps: the engine owns rows, ring and
// flags; these windows only draw them and hand menu commands back.
#pragma once
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTreeWidget>
#include <QWidget>

#include "kokit.h"

namespace miru::ui {

class CommandLogWindow : public QWidget {
    Q_OBJECT
public:
    CommandLogWindow(int window, const QString& title, int offset);
    void addRows(int dropOldest, const std::vector<KoCommandLogRow>& rows);
    void setView(const KoCommandLogView& view);
    int window() const { return window_; }

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    int window_;
    QTreeWidget* list_;
    bool autoScroll_ = true;
};

// Registers itself as the engine's provider for its lifetime. The engine
// calls on its own threads; every call is posted to this object's thread and
// returns at once.
class CommandLogHost : public QObject {
    Q_OBJECT
public:
    explicit CommandLogHost(QObject* parent = nullptr);
    ~CommandLogHost() override;
    int openCount() const;

private:
    QMap<int, QPointer<CommandLogWindow>> windows_;
};

}  // namespace miru::ui
