/*
 * Accepts local connections from later starts and turns the bytes they send into text signals.
 * Each socket carries its own decoder, deadline timer and handlers; both an abort and a normal
 * disconnect lead to deleteLater(), which frees them together.
 */
#include "app/ui/instance_server.h"

#include <QLocalSocket>
#include <QTimer>
#include <memory>

#include "app/core/command_text.h"

namespace miru::ui {

InstanceServer::InstanceServer(QObject* parent) : QObject(parent) {
    connect(&server_, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

bool InstanceServer::listen(const QString& path, QString& error) {
    QLocalServer::removeServer(path);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(path)) {
        error = server_.errorString();
        return false;
    }
    return true;
}

void InstanceServer::close() { server_.close(); }

void InstanceServer::accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        // Held by the readyRead handler, so it lives as long as that connection does.
        auto decoder = std::make_shared<core::HandOverDecoder>();
        // A sender that stalls or never finishes is dropped after the same time a
        // sender waits for us.
        auto* deadline = new QTimer(socket);
        // As a child of the socket, the timer goes with it and cannot fire on a deleted
        // connection.
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, socket, &QLocalSocket::abort);
        deadline->start(int(core::kHandOverTimeoutMs));
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, decoder] {
            while (socket->bytesAvailable() > 0 && decoder->state() == core::HandOverDecoder::State::NeedMore) {
                const QByteArray chunk = socket->read(4096);
                decoder->feed(chunk.constData(), std::size_t(chunk.size()));
            }
            if (decoder->state() == core::HandOverDecoder::State::TooLarge) {
                socket->abort();
            } else if (decoder->state() == core::HandOverDecoder::State::Complete) {
                // The acknowledgement is sent before the signal is emitted, so the sender does not
                // wait while the text is acted on.
                socket->write("K", 1);
                socket->flush();
                socket->disconnectFromServer();
                emit textReceived(QByteArray::fromStdString(decoder->text()));
            }
        });
    }
}

}  // namespace miru::ui
