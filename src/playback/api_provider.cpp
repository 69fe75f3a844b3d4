#include "playback/api_provider.h"

#include "core/log.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUrlQuery>

namespace cvd {
namespace {

constexpr int kTransferTimeoutMs = 20000;
// An episode's sources are a few KiB; the time-out only catches a stall, so
// this is what stops a server that streams without end.
constexpr qint64 kMaxSourcesBytes = 4 * 1024 * 1024;
constexpr char kAbortReason[] = "cvdAbortReason";

// Addresses in error texts and logs never carry user name or password.
QString shown(const QUrl& url) { return url.toDisplayString(QUrl::RemoveUserInfo); }

// "%1: %2" with the address and Qt's error text, which quotes the address
// with its password.
QString transferError(const QUrl& url, const QNetworkReply* reply) {
  QString text = reply->errorString();
  if (!url.userInfo().isEmpty()) {
    text.replace(url.toString(), shown(url));
    text.replace(QString::fromUtf8(url.toEncoded()), shown(url));
  }
  return QStringLiteral("%1: %2").arg(shown(url), text);
}

// Aborts the transfer as soon as the announced or the received size passes
// `limit`. Qt reports every received piece before the reply finishes, so an
// answer that finishes without this reason holds at most `limit` bytes.
void capAnswer(QNetworkReply* reply, qint64 limit, const QString& what) {
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                   [reply, limit, what](qint64 received, qint64 total) {
                     if ((received <= limit && total <= limit) || reply->property(kAbortReason).isValid()) return;
                     reply->setProperty(kAbortReason, QStringLiteral("%1 larger than %2 MiB")
                                                          .arg(what, QString::number(limit / (1024 * 1024))));
                     reply->abort();
                   });
}

// "%1: %2" with the address and why capAnswer cut the answer off; empty when it did not.
QString abortError(const QUrl& url, const QNetworkReply* reply) {
  const QString reason = reply->property(kAbortReason).toString();
  return reason.isEmpty() ? QString() : QStringLiteral("%1: %2").arg(shown(url), reason);
}

}  // namespace

QNetworkRequest apiRequest(const QUrl& url) {
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::UserAgentHeader, platformDescription());
  request.setRawHeader("Accept", "application/json");
  request.setTransferTimeout(kTransferTimeoutMs);
  return request;
}

ApiProvider::ApiProvider(const QUrl& baseUrl, QObject* parent)
    : SourceProvider(parent), base(baseUrl), network(new QNetworkAccessManager(this)) {}

QString ApiProvider::describe() const { return QStringLiteral("api ") + shown(base); }

void ApiProvider::fetchSources(qint64 animeId, int episode, std::function<void(EpisodeSources)> done) {
  QUrl url = base.resolved(QUrl(QStringLiteral("/api/anime/%1/torrents").arg(animeId)));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("episode"), QString::number(episode));
  url.setQuery(query);
  QNetworkReply* reply = network->get(apiRequest(url));
  capAnswer(reply, kMaxSourcesBytes, QStringLiteral("answer"));
  connect(reply, &QNetworkReply::finished, this, [this, reply, done = std::move(done), animeId, episode, url] {
    onSourcesReply(reply, done, animeId, episode, url);
  });
}

void ApiProvider::onSourcesReply(QNetworkReply* reply, const std::function<void(EpisodeSources)>& done,
                                 qint64 animeId, int episode, const QUrl& url) {
  reply->deleteLater();
  EpisodeSources answer;
  answer.animeId = animeId;
  answer.episode = episode;
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QString cutOff = abortError(url, reply);
  if (!cutOff.isEmpty()) {
    answer.error = cutOff;
  } else if (reply->error() != QNetworkReply::NoError) {
    answer.error = status == 404 ? QStringLiteral("404")
                                 : transferError(url, reply);
  } else if (status == 404) {
    answer.error = QStringLiteral("404");
  } else {
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
      answer.error = QStringLiteral("bad JSON: ") + parseError.errorString();
    } else {
      answer = parseEpisodeSources(doc.object(), QString());
      if (answer.animeId == 0) answer.animeId = animeId;
      if (answer.episode == 0) answer.episode = episode;
    }
  }
  done(answer);
}

void ApiProvider::fetchTorrent(const TorrentSource& source, std::function<void(QByteArray, QString)> done) {
  const QString& where = source.torrentUrl;
  QUrl url;
  if (where.startsWith(QLatin1String("http://")) || where.startsWith(QLatin1String("https://")))
    url = QUrl(where, QUrl::TolerantMode);
  else if (where.isEmpty())
    url = base.resolved(QUrl(QStringLiteral("/api/torrents/%1/file").arg(source.id)));
  else
    url = base.resolved(QUrl(where));

  // The network manager would also read file:, qrc: and data: addresses; a
  // backend answer must not make us read local files. No file here means the
  // caller goes on with the magnet link.
  const QString scheme = url.scheme();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
    const QString error = QStringLiteral("not an http address: ") + shown(url);
    QTimer::singleShot(0, this, [done = std::move(done), error] { done(QByteArray(), error); });
    return;
  }

  QNetworkRequest request = apiRequest(url);
  request.setRawHeader("Accept", "application/x-bittorrent");
  QNetworkReply* reply = network->get(request);
  capAnswer(reply, kMaxTorrentFileBytes, QStringLiteral(".torrent"));
  connect(reply, &QNetworkReply::finished, this,
          [this, reply, done = std::move(done), url] { onTorrentReply(reply, done, url); });
}

void ApiProvider::onTorrentReply(QNetworkReply* reply, const std::function<void(QByteArray, QString)>& done,
                                 const QUrl& url) {
  reply->deleteLater();
  const QString cutOff = abortError(url, reply);
  if (!cutOff.isEmpty() || reply->error() != QNetworkReply::NoError) {
    done(QByteArray(), cutOff.isEmpty() ? transferError(url, reply) : cutOff);
    return;
  }
  const QByteArray body = reply->readAll();
  if (body.isEmpty() || body.front() != 'd') {
    done(QByteArray(), QStringLiteral("not a .torrent: ") + shown(url));
    return;
  }
  done(body, QString());
}

}  // namespace cvd
