#pragma once
// A small HTTP/1.1 server for tests, on 127.0.0.1 and a free port, driven by the
// event loop of the test. Each path gets a scripted answer (status, headers,
// body, a delay, a trickled, cut-off or endless body, silence, a redirect) or a handler
// that builds one from the request; every request is recorded. One request per
// connection: every answer says "Connection: close".

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <functional>

class QTcpServer;

namespace cvdtest {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest {
  QByteArray method;
  QByteArray target;  // as sent: path and query, still encoded
  QString path;       // decoded, without the query
  QUrlQuery query;
  HttpHeaders headers;  // in the order and spelling sent
  QByteArray body;

  // The first header of that name, ignoring case; empty when there is none.
  QByteArray header(const QByteArray& name) const;
  bool hasHeader(const QByteArray& name) const;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;  // sent as given, after the status line
  QByteArray body;
  int delayMs = 0;         // wait this long before sending anything
  bool silent = false;     // never answer; the connection stays open
  int chunkBytes = 0;      // > 0: send the body in pieces of this size ...
  int chunkIntervalMs = 0; // ... this far apart
  qint64 stopAfter = -1;   // >= 0: send only this many body bytes, then ...
  bool closeAtStop = false;  // ... close the connection, else keep it open and silent
  qint64 contentLength = -1; // the Content-Length sent; -1 gives the body's size
  // After the body, blanks without end (chunkBytes of them every
  // chunkIntervalMs, 64 KiB when chunkBytes is 0) until the client hangs up;
  // no Content-Length unless contentLength gives one.
  bool endless = false;
  bool noContentLength = false;  // send no Content-Length: the body ends when the connection closes

  static HttpResponse ok(const QByteArray& body, const QByteArray& contentType = "application/octet-stream");
  static HttpResponse json(const QByteArray& body, int status = 200);
  static HttpResponse withStatus(int status, const QByteArray& body = "");
  // With a small body: Qt mistakes a bodiless 3xx for an interim answer.
  static HttpResponse redirect(const QByteArray& location, int status = 302);
  // A file served as a server with byte ranges would: 200 with the whole file,
  // or for "Range: bytes=N-" a 206 with the rest and its Content-Range, or 416
  // when N is at or past the end.
  static HttpResponse ranged(const HttpRequest& request, const QByteArray& file);
  HttpResponse& header(const QByteArray& name, const QByteArray& value);
};

class HttpServer : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit HttpServer(QObject* parent = nullptr);
  ~HttpServer() override;

  bool isListening() const;
  quint16 port() const;
  // "http://127.0.0.1:<port>" followed by the path (which may carry a query).
  QUrl url(const QString& pathAndQuery = QString()) const;

  // The answer for a decoded path, replacing an earlier one. Unrouted paths go
  // to the fallback, which answers 404 unless set.
  void route(const QString& path, const HttpResponse& response);
  void route(const QString& path, Handler handler);
  void setFallback(Handler handler);

  QList<HttpRequest> requests() const;
  QList<HttpRequest> requestsTo(const QString& path) const;
  void clearRequests();
  // Runs the event loop until `count` requests have arrived in all.
  bool waitForRequests(int count, int timeoutMs = 10000);

 signals:
  void requestReceived(const cvdtest::HttpRequest& request);

 private:
  HttpResponse answer(const HttpRequest& request);
  void accept();

  QTcpServer* server;
  QHash<QString, Handler> routes;
  Handler fallback;
  QList<HttpRequest> received;
};

}  // namespace cvdtest
