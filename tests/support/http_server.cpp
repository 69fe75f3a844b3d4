/*
 * Plays scripted HTTP answers to clients on a loopback port. accept() wraps each socket in a
 * Connection, which gathers one request and calls back into HttpServer::answer, where the request
 * is logged and a route or the fallback picks the HttpResponse. The Connection then sends that
 * response in steps driven by timers and socket signals. All of this needs a running event loop,
 * so a caller that blocks without spinning it gets nothing served. A Connection handles a single
 * request and is deleted when its socket disconnects.
 */
#include "support/http_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace cvdtest {
namespace {

QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// One client connection: reads one request, hands it to the server, then
// plays the scripted answer out.
class Connection : public QObject {
 public:
  Connection(QTcpSocket* socket, std::function<HttpResponse(const HttpRequest&)> dispatch, QObject* parent)
      : QObject(parent), socket(socket), dispatch(std::move(dispatch)) {
    // The socket becomes a child, so deleting this object on disconnect takes the socket with it.
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, &Connection::onReadable);
    connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
  }

 private:
  void onReadable() {
    // One request per connection: later bytes are read and dropped.
    if (handled) {
      socket->readAll();
      return;
    }
    buffer += socket->readAll();
    // Not HTTP at all (a TLS hello, say): hang up rather than wait for a head.
    if (!buffer.isEmpty() && !(buffer.front() >= 'A' && buffer.front() <= 'Z')) {
      socket->abort();
      deleteLater();
      return;
    }
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    // The head may arrive in pieces; the buffer is kept and parsed again from its start on the
    // next readyRead.
    if (end < 0) return;
    HttpRequest request;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    // Splitting at '\n' leaves a '\r' on each line, which trimmed() removes. value() gives an
    // empty string for a missing part, so a short request line still parses.
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    request.method = start.value(0);
    request.target = start.value(1);
    qint64 length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QByteArray line = lines.at(i).trimmed();
      const qsizetype colon = line.indexOf(':');
      if (colon <= 0) continue;
      request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    length = request.header("Content-Length").toLongLong();
    // Waits for the whole body: with the blank line found at offset 50 and a Content-Length of 10,
    // the buffer must hold 64 bytes. Without that header the length is 0 and the body stays empty.
    if (buffer.size() - (end + 4) < length) return;
    request.body = buffer.mid(end + 4, length);
    const qsizetype q = request.target.indexOf('?');
    // The target is split at '?' before decoding, so a "%3F" in the path stays part of the path.
    request.path = QUrl::fromPercentEncoding(q < 0 ? request.target : request.target.left(q));
    if (q >= 0) request.query = QUrlQuery(QString::fromUtf8(request.target.mid(q + 1)));
    // Set before dispatch, because a handler that spins the event loop could otherwise let
    // readyRead dispatch the same request again.
    handled = true;
    buffer.clear();
    response = dispatch(request);
    // A silent answer sends nothing and leaves the connection open until the client hangs up.
    if (response.silent) return;
    // The timer is bound to this object, so a client that leaves during the delay cancels the
    // answer.
    QTimer::singleShot(response.delayMs, this, &Connection::sendHead);
  }

  void sendHead() {
    // The announced length may differ from the body on purpose: a contentLength of 1000 with a
    // 10-byte body still announces 1000.
    const qint64 length = response.contentLength >= 0 ? response.contentLength : response.body.size();
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                      reasonPhrase(response.status) + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : response.headers) {
      head += name + ": " + value + "\r\n";
      hasLength = hasLength || name.compare("Content-Length", Qt::CaseInsensitive) == 0;
    }
    // No length is added when the script set its own, asked for none, or uses a status that
    // carries no body, nor for an endless answer without an explicit length.
    if (!hasLength && !response.noContentLength && response.status != 204 && response.status != 304 &&
        (!response.endless || response.contentLength >= 0))
      head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    toSend = response.body;
    // The cut comes after the head was built: a 500-byte body with stopAfter 100 announces 500 and
    // sends 100.
    if (response.stopAfter >= 0) toSend.truncate(response.stopAfter);
    sendMore();
  }

  void sendMore() {
    // Ten bytes with chunkBytes 4 go out as 4, 4 and 2, with the interval between the pieces but
    // not after the last one.
    if (response.chunkBytes > 0 && !toSend.isEmpty()) {
      socket->write(toSend.left(response.chunkBytes));
      toSend.remove(0, response.chunkBytes);
      if (!toSend.isEmpty()) {
        QTimer::singleShot(response.chunkIntervalMs, this, &Connection::sendMore);
        return;
      }
    } else {
      socket->write(toSend);
      toSend.clear();
    }
    finish();
  }

  void finish() {
    if (response.endless) {
      // Without an interval, as fast as the client reads.
      if (response.chunkIntervalMs <= 0) connect(socket, &QTcpSocket::bytesWritten, this, &Connection::sendEndlessly);
      sendEndlessly();
      return;
    }
    // A cut answer normally stalls: the connection stays open and the client keeps waiting for the
    // rest. closeAtStop hangs up instead.
    if (response.stopAfter >= 0 && !response.closeAtStop) {
      socket->flush();
      return;
    }
    // Closes only after the queued bytes are written, so the tail of the body is not lost.
    socket->disconnectFromHost();
  }

  // Ends with the connection: the client's hang-up deletes this object.
  void sendEndlessly() {
    // Without chunkBytes a piece is 64 KiB. The queue is checked before writing, so it stays below
    // five pieces, here 320 KiB. With an interval the timer is set again even when the write was
    // skipped.
    const qint64 piece = response.chunkBytes > 0 ? response.chunkBytes : 64 * 1024;
    // Never more queued than a few pieces: the server itself piles nothing up.
    if (socket->bytesToWrite() < 4 * piece) socket->write(QByteArray(piece, ' '));
    if (response.chunkIntervalMs > 0) QTimer::singleShot(response.chunkIntervalMs, this, &Connection::sendEndlessly);
  }

  QTcpSocket* socket;
  std::function<HttpResponse(const HttpRequest&)> dispatch;
  QByteArray buffer;
  bool handled = false;
  HttpResponse response;
  QByteArray toSend;
};

}  // namespace

// The first match wins. A missing header and an empty one both give an empty value; hasHeader
// tells them apart.
QByteArray HttpRequest::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers)
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  return QByteArray();
}

bool HttpRequest::hasHeader(const QByteArray& name) const {
  for (const auto& h : headers)
    if (h.first.compare(name, Qt::CaseInsensitive) == 0) return true;
  return false;
}

HttpResponse HttpResponse::ok(const QByteArray& body, const QByteArray& contentType) {
  HttpResponse r;
  r.body = body;
  r.header("Content-Type", contentType);
  return r;
}

HttpResponse HttpResponse::json(const QByteArray& body, int status) {
  HttpResponse r = ok(body, "application/json");
  r.status = status;
  return r;
}

HttpResponse HttpResponse::withStatus(int status, const QByteArray& body) {
  HttpResponse r = ok(body, "text/plain");
  r.status = status;
  return r;
}

HttpResponse HttpResponse::redirect(const QByteArray& location, int status) {
  HttpResponse r = withStatus(status, "redirect\n");
  r.header("Location", location);
  return r;
}

HttpResponse HttpResponse::ranged(const HttpRequest& request, const QByteArray& file) {
  const QByteArray range = request.header("Range").trimmed();
  // Only a single open-ended range is understood; another form, such as "bytes=0-99", gets the
  // whole file with status 200.
  if (!range.startsWith("bytes=") || !range.endsWith('-')) return ok(file);
  bool valid = false;
  // Takes the digits between "bytes=" and the final '-': "bytes=100-" has 10 characters, so 3 are
  // read. For a 1000-byte file the answer is 206 with "bytes 100-999/1000".
  const qint64 from = range.mid(6, range.size() - 7).toLongLong(&valid);
  if (!valid || from < 0) return ok(file);
  // A start equal to the size is already past the last byte, so an empty file answers 416 even to
  // "bytes=0-".
  if (from >= file.size()) {
    HttpResponse r = withStatus(416, "range not satisfiable\n");
    r.header("Content-Range", "bytes */" + QByteArray::number(file.size()));
    return r;
  }
  HttpResponse r = ok(file.mid(from));
  r.status = 206;
  r.header("Content-Range", "bytes " + QByteArray::number(from) + '-' + QByteArray::number(file.size() - 1) + '/' +
                                QByteArray::number(file.size()));
  return r;
}

// Appends without replacing, so a name given twice is sent twice.
HttpResponse& HttpResponse::header(const QByteArray& name, const QByteArray& value) {
  headers.append({name, value});
  return *this;
}

HttpServer::HttpServer(QObject* parent) : QObject(parent), server(new QTcpServer(this)) {
  fallback = [](const HttpRequest&) { return HttpResponse::withStatus(404, "not found\n"); };
  connect(server, &QTcpServer::newConnection, this, &HttpServer::accept);
  // Port 0 lets the system pick a free one, which port() and url() report; isListening() tells
  // whether this worked.
  server->listen(QHostAddress::LocalHost, 0);
}

HttpServer::~HttpServer() = default;

bool HttpServer::isListening() const { return server->isListening(); }

quint16 HttpServer::port() const { return server->serverPort(); }

QUrl HttpServer::url(const QString& pathAndQuery) const {
  return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(pathAndQuery));
}

void HttpServer::route(const QString& path, const HttpResponse& response) {
  // The handler holds its own copy, so later changes to the caller's response have no effect.
  routes.insert(path, [response](const HttpRequest&) { return response; });
}

void HttpServer::route(const QString& path, Handler handler) { routes.insert(path, std::move(handler)); }

void HttpServer::setFallback(Handler handler) { fallback = std::move(handler); }

QList<HttpRequest> HttpServer::requests() const { return received; }

QList<HttpRequest> HttpServer::requestsTo(const QString& path) const {
  QList<HttpRequest> out;
  for (const HttpRequest& r : received)
    if (r.path == path) out.append(r);
  return out;
}

void HttpServer::clearRequests() { received.clear(); }

bool HttpServer::waitForRequests(int count, int timeoutMs) {
  // The demo's seeder serves with this class too, so the wait is written
  // without Qt Test.
  const QDeadlineTimer deadline(timeoutMs);
  // Counts from the last clearRequests(), not from the start of this call. A request is counted
  // before it is answered, so the client may still be waiting when this returns.
  while (received.size() < count) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // processEvents leaves deferred deletes alone, so finished connections are deleted here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (received.size() < count) QThread::msleep(2);
  }
  return true;
}

HttpResponse HttpServer::answer(const HttpRequest& request) {
  // Logged before the signal and the handler, so both already find this request in requests().
  received.append(request);
  emit requestReceived(request);
  const auto it = routes.constFind(request.path);
  return it != routes.constEnd() ? (*it)(request) : fallback(request);
}

void HttpServer::accept() {
  // One signal may stand for several waiting connections, so the queue is emptied.
  while (QTcpSocket* socket = server->nextPendingConnection())
    new Connection(socket, [this](const HttpRequest& r) { return answer(r); }, this);
}

}  // namespace cvdtest
