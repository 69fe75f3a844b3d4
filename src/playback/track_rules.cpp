/*
 * Matches the dubs and subtitles a source lists with the player's tracks and picks the subtitle to
 * show. Subtitle ids from subtitleTrackFor go into subtitleCandidates, and chooseSubtitle returns
 * an index into that candidate list, so the same list must be used to read the result. Nothing is
 * stored between calls, and -1 stands for no track or no candidate.
 */
#include "playback/track_rules.h"

#include <QSet>

namespace cvd {

// Prefixes bring codes and names together: "rus", "ru-RU" and "Russian" give "ru", "jpn" gives
// "ja". Other texts keep two letters, so "deu" gives "de".
QString normalizeLanguage(const QString& text) {
  const QString t = text.trimmed().toLower();
  if (t.isEmpty()) return {};
  if (t.startsWith(QLatin1String("rus")) || t.startsWith(QLatin1String("ru"))) return QStringLiteral("ru");
  if (t.startsWith(QLatin1String("jpn")) || t.startsWith(QLatin1String("jp")) ||
      t.startsWith(QLatin1String("ja")))
    return QStringLiteral("ja");
  if (t.startsWith(QLatin1String("eng")) || t.startsWith(QLatin1String("en"))) return QStringLiteral("en");
  return t.left(2);
}

bool isSignsTitle(const QString& text) {
  const QString t = text.toLower();
  for (const char16_t* word : {u"надпис", u"sign", u"forced", u"форс"})
    if (t.contains(QString::fromUtf16(word))) return true;
  return false;
}

// Any one of the three signs is enough: the kind, a Japanese language or the label.
bool isOriginalAudioDub(const DubTrack& dub) {
  if (dub.kind == QLatin1String("original")) return true;
  if (normalizeLanguage(dub.lang) == QLatin1String("ja")) return true;
  const QString label = dub.label.trimmed().toLower();
  return label == QLatin1String("original") || label == QStringLiteral("оригинал");
}

namespace {

// Track numbers of a source count embedded tracks only, so attached files must not shift them.
QList<PlayerTrack> ownTracks(const QList<PlayerTrack>& tracks) {
  QList<PlayerTrack> own;
  for (const PlayerTrack& t : tracks)
    if (!t.external) own.append(t);
  return own;
}

}  // namespace

int audioTrackForDub(const DubTrack& dub, const QList<PlayerTrack>& audioTracks,
                     const QString& externalUrl) {
  if (dub.isExternal()) {
    if (externalUrl.isEmpty()) return -1;
    for (const PlayerTrack& t : audioTracks)
      if (t.external && t.externalFilename == externalUrl) return t.id;
    return -1;
  }
  const QList<PlayerTrack> own = ownTracks(audioTracks);
  // Without a track number the file's default track is taken, or else its first.
  if (dub.trackNo < 1) {
    for (const PlayerTrack& t : own)
      if (t.isDefault) return t.id;
    return own.isEmpty() ? -1 : own.first().id;
  }
  if (dub.trackNo > own.size()) {
    // An empty prefix would match every track, so a dub without a language stops here.
    if (dub.lang.isEmpty()) return -1;
    const QString prefix = dub.lang.left(2);
    for (const PlayerTrack& t : own)
      if (t.lang.startsWith(prefix, Qt::CaseInsensitive)) return t.id;
    return -1;
  }
  // Track numbers start at 1: number 2 is the second embedded track, at index 1.
  return own.at(dub.trackNo - 1).id;
}

int subtitleTrackFor(const SubtitleTrack& subtitle, const QList<PlayerTrack>& subTracks,
                     const QString& externalUrl) {
  if (subtitle.isExternal()) {
    if (externalUrl.isEmpty()) return -1;
    for (const PlayerTrack& t : subTracks)
      if (t.externalFilename == externalUrl) return t.id;
    return -1;
  }
  const QList<PlayerTrack> own = ownTracks(subTracks);
  // Unlike a dub, a subtitle whose number is out of range gets no substitute by language.
  if (subtitle.trackNo >= 1 && subtitle.trackNo <= own.size()) return own.at(subtitle.trackNo - 1).id;
  return -1;
}

QList<int> unmappedAudioTracks(const QList<PlayerTrack>& audioTracks, const QList<int>& dubTrackIds) {
  QSet<int> mapped;
  for (int id : dubTrackIds)
    if (id > 0) mapped.insert(id);
  QList<int> out;
  for (const PlayerTrack& t : audioTracks)
    if (!mapped.contains(t.id)) out.append(t.id);
  return out;
}

bool dubSwitchSettled(const DubSwitchProbe& p) {
  // The test for a positive id keeps two values of -1 from counting as a match.
  const bool selected = p.mappedTrack > 0 && p.mappedTrack == p.playerAid;
  // Selection alone proves little while the player still buffers, so the position must also have
  // passed the start by more than half a second.
  const bool moving = !p.pausedForCache && !p.seeking && !p.coreIdle && p.timePos > p.fromPos + 0.5;
  return selected && moving;
}

// Source subtitles come first, so they win over unlisted player tracks when both fit equally.
QList<SubtitleCandidate> subtitleCandidates(const QList<SubtitleTrack>& sourceSubtitles,
                                            const QList<int>& sourceSids,
                                            const QList<PlayerTrack>& subTracks) {
  QList<SubtitleCandidate> out;
  QSet<int> covered;
  for (int i = 0; i < sourceSubtitles.size(); ++i) {
    const SubtitleTrack& s = sourceSubtitles.at(i);
    SubtitleCandidate c;
    c.label = s.label;
    c.lang = normalizeLanguage(s.lang);
    c.signs = s.isForced || isSignsTitle(s.label);
    c.sourceIndex = i;
    c.sid = i < sourceSids.size() ? sourceSids.at(i) : -1;
    // Keeps the loop below from listing the same player track a second time.
    if (c.sid > 0) covered.insert(c.sid);
    out.append(c);
  }
  for (const PlayerTrack& t : subTracks) {
    if (covered.contains(t.id)) continue;
    SubtitleCandidate c;
    c.lang = normalizeLanguage(t.lang);
    c.label = t.title.isEmpty() ? c.lang : t.title;
    c.signs = t.forced || isSignsTitle(t.title);
    c.sid = t.id;
    out.append(c);
  }
  return out;
}

SubtitleChoice chooseSubtitle(const QList<SubtitleCandidate>& candidates, const QString& preference,
                              bool originalAudio) {
  const QString pref = preference.trimmed();
  // Checked before the labels, so that the word is not searched for inside a title.
  if (pref.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0 ||
      pref.compare(QLatin1String("no"), Qt::CaseInsensitive) == 0)
    return {-1, QStringLiteral("preference off")};

  auto first = [&](auto&& fits) {
    for (int i = 0; i < candidates.size(); ++i)
      if (fits(candidates.at(i))) return i;
    return -1;
  };

  if (!pref.isEmpty()) {
    const QString lang = normalizeLanguage(pref);
    // The passes go from strict to loose: equal label, label containing the text, full subtitles
    // in the language, then signs in it. "jpn" found in no label still reaches tracks with "ja".
    int found = first([&](const SubtitleCandidate& c) { return c.label.compare(pref, Qt::CaseInsensitive) == 0; });
    if (found < 0)
      found = first([&](const SubtitleCandidate& c) {
        return !c.label.isEmpty() && c.label.contains(pref, Qt::CaseInsensitive);
      });
    if (found < 0) found = first([&](const SubtitleCandidate& c) { return !c.signs && c.lang == lang; });
    if (found < 0) found = first([&](const SubtitleCandidate& c) { return c.lang == lang; });
    // A preference that fits nothing falls through to the automatic rule instead of turning
    // subtitles off.
    if (found >= 0) return {found, QStringLiteral("preference '%1'").arg(pref)};
  }

  const QLatin1String ru("ru");
  // Original audio needs the full text, a dub only the signs. If no candidate fits, `first` gives
  // -1 and subtitles go off; neither kind replaces the other.
  if (originalAudio)
    return {first([&](const SubtitleCandidate& c) { return c.lang == ru && !c.signs; }),
            QStringLiteral("original audio -> full Russian")};
  return {first([&](const SubtitleCandidate& c) { return c.lang == ru && c.signs; }),
          QStringLiteral("dub -> Russian signs only")};
}

QString subtitleChoiceLogLine(const QString& trigger, const SubtitleChoice& choice,
                              const QList<SubtitleCandidate>& candidates) {
  if (choice.candidate < 0 || choice.candidate >= candidates.size())
    return QStringLiteral("player: subtitles (%1): %2 -> off").arg(trigger, choice.reason);
  const SubtitleCandidate& c = candidates.at(choice.candidate);
  return QStringLiteral("player: subtitles (%1): %2 -> '%3' [%4]").arg(trigger, choice.reason, c.label, c.lang);
}

// With 2 chosen and 5 in the player it returns 2, and with 0 chosen it returns 0 for off. Equal
// sids, or a choice of -1 that is still open, give -1 and leave the player alone.
qint64 sidToRestore(qint64 currentSid, qint64 playerSid) {
  if (currentSid > 0 && currentSid != playerSid) return currentSid;
  if (currentSid == 0 && playerSid > 0) return 0;
  return -1;
}

}  // namespace cvd
