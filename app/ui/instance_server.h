// The first instance's end of the hand-over: texts from later starts arrive
// here. Each connection is bounded in size and time and read without ever
// blocking the user-interface thread.
#pragma once
#include <QLocalServer>
#include <QObject>
#include <QString>

namespace miru::ui {

class InstanceServer : public QObject {
    Q_OBJECT
public:
    explicit InstanceServer(QObject* parent = nullptr);
    // Listens at `path`; a stale socket there is removed first, which the
    // caller may only ask for while it holds the instance lock.
    bool listen(const QString& path, QString& error);
    void close();

signals:
    void textReceived(const QByteArray& text);

private:
    void accept();
    QLocalServer server_;
};

}  // namespace miru::ui
