#pragma once
// Sources and .torrent files from the backend HTTP API.

#include "playback/source_provider.h"

#include <QNetworkRequest>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

namespace cvd {

// The request both kinds of API call start from: user agent, JSON accept
// header and a 20 s stall time-out.
QNetworkRequest apiRequest(const QUrl& url);

class ApiProvider : public SourceProvider {
  Q_OBJECT
 public:
  explicit ApiProvider(const QUrl& base, QObject* parent = nullptr);

  void fetchSources(qint64 animeId, int episode, std::function<void(EpisodeSources)> done) override;
  void fetchTorrent(const TorrentSource& source, std::function<void(QByteArray, QString)> done) override;
  QString describe() const override;

 private:
  void onSourcesReply(QNetworkReply* reply, const std::function<void(EpisodeSources)>& done,
                      qint64 animeId, int episode, const QUrl& url);
  void onTorrentReply(QNetworkReply* reply, const std::function<void(QByteArray, QString)>& done,
                      const QUrl& url);

  QUrl base;
  QNetworkAccessManager* network;
};

}  // namespace cvd
