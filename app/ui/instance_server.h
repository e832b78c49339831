// The first instance's end of the hand-over: texts from later starts arrive
// here. Each connection is bounded in size and time and read without ever
// blocking the user-interface thread.
//
// A plain local socket under a socket notifier: the toolkit's network module
// would load a dozen libraries (Kerberos, proxy lookup) at every start for
// this one socket.
#pragma once
#include <QObject>
#include <QString>
#include <memory>
#include <string>

class QSocketNotifier;

namespace miru::ui {

class InstanceServer : public QObject {
    Q_OBJECT
public:
    explicit InstanceServer(QObject* parent = nullptr);
    ~InstanceServer() override;
    // Listens at `path`; a stale socket there is removed first, which the
    // caller may only ask for while it holds the instance lock.
    bool listen(const QString& path, QString& error);
    void close();

signals:
    void textReceived(const QByteArray& text);

private:
    void accept();
    int fd_ = -1;
    std::string path_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace miru::ui
