/*
 * Decides by a file lock which process is the first instance, and carries later command lines to
 * it over a local socket. claim() takes the lock before it touches the socket path, and the
 * descriptor stays open in lockFd_ until the object goes, because closing it gives the lock up.
 * serve() then answers from the event loop what handOver(), which blocks, sends from another
 * process.
 */
#include "app/shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace tiderun::app {

QString SingleInstance::defaultBase(const QString& stateDirectory) {
  // Made absolute first, so a relative and an absolute spelling of one directory give the same
  // name.
  const QString absolute = QDir(stateDirectory).absolutePath();
  const QString hash = QString::fromLatin1(
      QCryptographicHash::hash(absolute.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
  QString directory = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (directory.isEmpty() || !QFileInfo(directory).isDir()) {
    directory = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  }
  if (directory.isEmpty()) directory = absolute;
  return directory + "/tiderun-app-" + hash;
}

SingleInstance::SingleInstance(QString base, QObject* parent)
    : QObject(parent), base_(std::move(base)) {}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
  if (lockFd_ >= 0) close(lockFd_);  // releases the lock
}

bool SingleInstance::claim() {
  if (lockFd_ >= 0) return true;
  QDir().mkpath(QFileInfo(base_).path());
  const QByteArray lockPath = QFile::encodeName(base_ + ".lock");
  // O_CLOEXEC matters for the lock: a program started by the app would otherwise inherit the
  // descriptor and could keep the flock held after the app has ended.
  const int fd = open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is read before close(), which may overwrite it. Only EWOULDBLOCK means that another
    // process has the lock.
    const bool taken = errno == EWOULDBLOCK;
    close(fd);
    return !taken;
  }
  lockFd_ = fd;
  // The lock is ours, so a socket left at this path belongs to an instance
  // that is gone.
  const QString socketPath = base_ + ".sock";
  QLocalServer::removeServer(socketPath);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::serve);
  // A failed listen() keeps the lock and still counts as a successful claim; listening() tells the
  // two cases apart.
  if (!server_->listen(socketPath)) {
    delete server_;
    server_ = nullptr;
  }
  return true;
}

bool SingleInstance::listening() const { return server_ && server_->isListening(); }

void SingleInstance::serve() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (!socket->canReadLine()) {
        // A peer that never ends its line is cut off at a sane size.
        if (socket->bytesAvailable() > 64 * 1024) socket->abort();
        return;
      }
      const QJsonDocument doc = QJsonDocument::fromJson(socket->readLine().trimmed());
      QStringList arguments;
      for (const auto& value : doc.array()) arguments << value.toString();
      // The answer goes out before activated() is emitted, so a slow handler does not keep the
      // other launch waiting.
      socket->write("ok\n");
      socket->flush();
      socket->disconnectFromServer();
      emit activated(arguments);
    });
  }
}

bool SingleInstance::handOver(const QString& base, const QStringList& arguments,
                              std::chrono::milliseconds limit) {
  QDeadlineTimer deadline(limit);
  // Compact JSON contains no raw line feed, and one inside an argument is escaped, so the byte
  // added below is the only line end.
  QByteArray line = QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact);
  line += '\n';
  while (true) {
    QLocalSocket socket;
    socket.connectToServer(base + ".sock");
    // Waiting at least 1 ms means that a limit of 0 still makes one attempt.
    if (socket.waitForConnected(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) {
      socket.write(line);
      socket.flush();
      while (!socket.canReadLine() && !deadline.hasExpired() &&
             socket.state() == QLocalSocket::ConnectedState) {
        socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
      }
      if (socket.canReadLine() && socket.readLine().trimmed() == "ok") return true;
    }
    if (deadline.hasExpired()) return false;
    // The first instance may hold the lock and not listen yet.
    QThread::msleep(100);
  }
}

}  // namespace tiderun::app
