// Tables for the dub and subtitle rules, and the dub mapping against the track
// list a real player reports for a generated clip.
#include "core/log.h"
#include "playback/track_rules.h"
#include "player/mpv_player.h"
#include "support/media_clips.h"
#include "support/test_env.h"

#include <QSignalSpy>

using namespace cvd;

// QTest::addColumn and QFETCH move these types through Qt's metatype system, alone or inside a
// QList, so each is declared to it. The macros specialise a Qt template and so must stand at
// global scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(cvd::PlayerTrack)
Q_DECLARE_METATYPE(cvd::DubTrack)
Q_DECLARE_METATYPE(cvd::DubSwitchProbe)

namespace {

// The defaults describe an embedded track that is neither default nor forced, so a table row
// spells out just the fields its case depends on. The flags are positional: track(2, "rus", {},
// false, {}, true) sets isDefault, not external.
PlayerTrack track(int id, const QString& lang, const QString& title = {}, bool external = false,
                  const QString& file = {}, bool isDefault = false, bool forced = false) {
  PlayerTrack t;
  t.id = id;
  t.lang = lang;
  t.title = title;
  t.external = external;
  t.externalFilename = file;
  t.isDefault = isDefault;
  t.forced = forced;
  return t;
}

// kind and label keep their DubTrack defaults, so a test that depends on them has to fill its own
// object, as originalAudio does.
DubTrack dub(int trackNo, const QString& lang, const QString& origin = QStringLiteral("embedded")) {
  DubTrack d;
  d.trackNo = trackNo;
  d.lang = lang;
  d.origin = origin;
  return d;
}

// trackNo is left at its default. subtitleToTrack sets it afterwards, and the policy tests pass
// the player track ids separately in TrackSet::sids.
SubtitleTrack subtitle(const QString& label, const QString& lang, bool forced = false) {
  SubtitleTrack s;
  s.label = label;
  s.lang = lang;
  s.origin = QStringLiteral("embedded");
  s.isForced = forced;
  return s;
}

// source and sids run in parallel: sids[i] is the player track that source[i] is mapped to, or -1
// if it has none. player is the player's own list, which may hold tracks that no source entry
// covers.
struct TrackSet {
  QList<SubtitleTrack> source;
  QList<int> sids;
  QList<PlayerTrack> player;
};

// The track sets of the policy table, by name.
TrackSet trackSet(const QString& name) {
  // Ids 3, 4 and 5 in sids cover the first three player tracks, so just track 9 adds a candidate
  // of its own: 3 from the source and 1 from the player.
  if (name == "mixed")
    return {{subtitle("Надписи", "rus"), subtitle("Полные", "ru"), subtitle("English", "eng")},
            {3, 4, 5},
            {track(3, "rus", "Надписи"), track(4, "rus", "Полные"), track(5, "eng", "English"),
             track(9, "jpn")}};
  // The order matters: the first label merely contains "russian", the second equals it, so taking
  // the first match of any kind would pick the wrong track.
  if (name == "contains first")
    return {{subtitle("Russian Full", "ru"), subtitle("russian", "ru")}, {1, 2}, {}};
  if (name == "signs only")
    return {{subtitle("Signs & Songs", "ru")}, {-1}, {}};
  if (name == "full only")
    return {{subtitle("Полные", "ru")}, {-1}, {}};
  // The source track counts as signs by its flag, although its label does not say so, and track 7
  // by its title alone. With sid -1 nothing is covered, so both player tracks join the candidates
  // and "Full" is the one full track.
  if (name == "forced flags")
    return {{subtitle("Русские", "ru", true)}, {-1}, {track(7, "rus", "FORCED rus"), track(8, "rus", "Full")}};
  // Track 3 has no title, so its candidate takes the label "ru" from the normalised language.
  if (name == "player only")
    return {{}, {}, {track(2, "rus", "Надписи"), track(3, "rus", {})}};
  // Any other name gives three empty lists; the policy rows named "none" rely on this.
  return {};
}

}  // namespace

// Qt Test runs a slot once for each row of the slot with the same name plus _data, so the two
// names must stay paired. The slots without a table build their input themselves. Apart from the
// real clip test, they call the rules on plain values and need no player.
class TrackRulesTest : public QObject {
  Q_OBJECT

 private slots:
  void normalizeLanguage_data();
  void normalizeLanguage();
  void signsTitles_data();
  void signsTitles();
  void originalAudio_data();
  void originalAudio();
  void dubToTrack_data();
  void dubToTrack();
  void dubToTrackOnRealClip();
  void subtitleToTrack_data();
  void subtitleToTrack();
  void unmappedAudio();
  void switchSettles_data();
  void switchSettles();
  void candidatesSkipCoveredPlayerTracks();
  void subtitlePolicy_data();
  void subtitlePolicy();
  void restoreAfterAutomaticAdd_data();
  void restoreAfterAutomaticAdd();
};

// The expected codes show the steps: blanks are trimmed, case is ignored, known names and codes
// map to two letters, and anything else is cut to its first two letters.
void TrackRulesTest::normalizeLanguage_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("code");
  QTest::newRow("empty") << "" << "";
  QTest::newRow("blanks only") << "   " << "";
  QTest::newRow("RUS with blanks") << "  RUS " << "ru";
  QTest::newRow("ru") << "ru" << "ru";
  QTest::newRow("russian") << "Russian" << "ru";
  QTest::newRow("jpn") << "jpn" << "ja";
  QTest::newRow("jp") << "JP" << "ja";
  QTest::newRow("Japanese") << "Japanese" << "ja";
  QTest::newRow("english") << "english" << "en";
  QTest::newRow("eng") << "ENG" << "en";
  QTest::newRow("ukr") << "ukr" << "uk";
  QTest::newRow("x") << "x" << "x";
  // No known name matches, so "german" is cut to "ge" and not turned into the standard code "de".
  // The result is a key for comparing languages, not a checked language code.
  QTest::newRow("German") << " German" << "ge";
}

void TrackRulesTest::normalizeLanguage() {
  QFETCH(QString, text);
  QFETCH(QString, code);
  // The qualification is needed: inside the class, the plain name would find this test slot and
  // hide the function under test.
  QCOMPARE(cvd::normalizeLanguage(text), code);
}

// A marker word counts wherever it stands in the title and in any case, in Russian or English. An
// empty title is not signs, so an untitled track passes as a full one.
void TrackRulesTest::signsTitles_data() {
  QTest::addColumn<QString>("title");
  QTest::addColumn<bool>("signs");
  QTest::newRow("Надписи") << "Надписи" << true;
  QTest::newRow("надписи in a phrase") << "Русские (надписи)" << true;
  QTest::newRow("Signs & Songs") << "Signs & Songs" << true;
  QTest::newRow("FORCED capitals") << "Rus FORCED" << true;
  QTest::newRow("Форсированные") << "Форсированные" << true;
  QTest::newRow("full") << "Полные" << false;
  QTest::newRow("English") << "English" << false;
  QTest::newRow("empty") << "" << false;
}

void TrackRulesTest::signsTitles() {
  QFETCH(QString, title);
  QFETCH(bool, signs);
  QCOMPARE(isSignsTitle(title), signs);
}

// Any one of three signs is enough: the kind "original", a language that normalises to Japanese,
// or a label that says original.
void TrackRulesTest::originalAudio_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("lang");
  QTest::addColumn<QString>("label");
  QTest::addColumn<bool>("original");
  // The kind decides even against a Russian language and a studio label.
  QTest::newRow("kind original, Russian") << "original" << "ru" << "AniDub" << true;
  // Unlike language and label, the kind is compared exactly, including case.
  QTest::newRow("kind Original is not exact") << "Original" << "ru" << "AniDub" << false;
  QTest::newRow("jpn") << "" << "jpn" << "Japanese" << true;
  QTest::newRow("Japanese spelled out") << "" << " Japanese" << "JP" << true;
  QTest::newRow("Оригинал with blanks") << "" << "" << "  Оригинал " << true;
  QTest::newRow("ORIGINAL") << "" << "" << "ORIGINAL" << true;
  // The label has to equal the word after trimming, ignoring case; containing it is not enough.
  QTest::newRow("label only contains it") << "" << "" << "Original+" << false;
  QTest::newRow("Russian dub") << "voice" << "rus" << "AniLibria" << false;
}

void TrackRulesTest::originalAudio() {
  QFETCH(QString, kind);
  QFETCH(QString, lang);
  QFETCH(QString, label);
  QFETCH(bool, original);
  DubTrack d;
  d.kind = kind;
  d.lang = lang;
  d.label = label;
  QCOMPARE(isOriginalAudioDub(d), original);
}

// The rows follow the order of the rule. An external dub is found by its address alone. An
// embedded one goes by its number, counted from 1 among the tracks that are not external; a number
// past the end falls back to the language, and an unknown number to the default track, then to the
// first own track.
void TrackRulesTest::dubToTrack_data() {
  QTest::addColumn<QList<PlayerTrack>>("tracks");
  QTest::addColumn<DubTrack>("dub");
  QTest::addColumn<QString>("url");
  QTest::addColumn<int>("aid");
  const QString ext = "cvtorrent://t/2";
  // An added file first: it never counts among the file's own tracks.
  const QList<PlayerTrack> tracks{track(5, "eng", "Added", true, ext), track(1, "jpn"),
                                  track(2, "rus", {}, false, {}, true)};
  // List index 0 holds the added track 5, so the file's own tracks are 1 and 2, and number 1 means
  // id 1.
  QTest::newRow("number 1 skips the added track") << tracks << dub(1, "") << "" << 1;
  QTest::newRow("number 2") << tracks << dub(2, "") << "" << 2;
  // There are two own tracks, so number 3 is past the end and the language decides: "ru" is a
  // prefix of "rus", which gives id 2.
  QTest::newRow("number 3, ru prefix of rus") << tracks << dub(3, "ru") << "" << 2;
  QTest::newRow("number 3, RUS ignores case") << tracks << dub(3, "RUS") << "" << 2;
  // The fall-back compares the raw codes. Normalising both sides would have matched "ja" with
  // "jpn" and returned 1.
  QTest::newRow("number 3, ja is no prefix of jpn") << tracks << dub(3, "ja") << "" << -1;
  QTest::newRow("number 3, no language") << tracks << dub(3, "") << "" << -1;
  // With an unknown number the language is not consulted: the dub says jpn, yet the default
  // Russian track 2 is taken.
  QTest::newRow("unknown number takes the default") << tracks << dub(-1, "jpn") << "" << 2;
  // The added track carries the default flag here and still must not be chosen, so the answer is
  // the first own track.
  QTest::newRow("unknown number, no default: first own")
      << QList<PlayerTrack>{track(5, "eng", {}, true, ext, true), track(1, "jpn"), track(2, "rus")}
      << dub(0, "") << "" << 1;
  QTest::newRow("unknown number, no own track")
      << QList<PlayerTrack>{track(5, "eng", {}, true, ext)} << dub(-1, "") << "" << -1;
  QTest::newRow("external by address") << tracks << dub(-1, "eng", "external") << ext << 5;
  QTest::newRow("external, other address") << tracks << dub(-1, "eng", "external") << "cvtorrent://t/3" << -1;
  // An empty address matches nothing, not even own tracks, whose file name is empty too.
  QTest::newRow("external, file not in torrent") << tracks << dub(-1, "eng", "external") << "" << -1;
  // The address alone is not enough; the track must also be marked external.
  QTest::newRow("external address on an own track")
      << QList<PlayerTrack>{track(1, "jpn", {}, false, ext)} << dub(-1, "", "external") << ext << -1;
}

void TrackRulesTest::dubToTrack() {
  QFETCH(QList<PlayerTrack>, tracks);
  QFETCH(DubTrack, dub);
  QFETCH(QString, url);
  QFETCH(int, aid);
  QCOMPARE(audioTrackForDub(dub, tracks, url), aid);
}

// Checks that a real track list has the shape the tables assume: own tracks in file order, a
// default flag, and an added file marked external under the path it was loaded with.
void TrackRulesTest::dubToTrackOnRealClip() {
  cvdtest::ClipSpec spec;
  spec.baseName = "rules";
  spec.audio = {{"jpn", "Japanese"}, {"rus", "Russian"}};
  spec.externalAudio = true;
  spec.externalAudioTrack = {"ukr", "Ukrainian"};
  const cvdtest::Clip clip = cvdtest::makeClip(cvdtest::testHome(), spec);
  QVERIFY2(clip.ok, qPrintable(clip.error));

  MpvOptions options;
  options.headless = true;
  MpvPlayer player;
  QVERIFY(player.initMpv(options, nullptr));
  // The spy has to exist before loadFile so that the signal cannot pass unseen. The wait then runs
  // the event loop for up to 20 seconds.
  QSignalSpy loaded(&player, &MpvPlayer::fileLoaded);
  player.loadFile(clip.path, {clip.externalAudioPath});
  QVERIFY(loaded.wait(20000));

  const QList<PlayerTrack> audio = playerTracksOfType(player.getProperty("track-list").toList(), "audio");
  // Two embedded tracks and the added one. The cast gives both sides of QCOMPARE the same type.
  QCOMPARE(audio.size(), qsizetype(3));
  QCOMPARE(audio.at(0).lang, QStringLiteral("jpn"));
  QVERIFY(audio.at(0).isDefault);
  QCOMPARE(audio.at(1).lang, QStringLiteral("rus"));
  QVERIFY(!audio.at(1).external);
  QVERIFY(audio.at(2).external);
  QCOMPARE(audio.at(2).externalFilename, clip.externalAudioPath);

  QCOMPARE(audioTrackForDub(dub(2, ""), audio, {}), audio.at(1).id);
  // Number 7 is past the two own tracks, so "ru" finds "rus" by prefix; in the next check "ja"
  // finds nothing in "jpn".
  QCOMPARE(audioTrackForDub(dub(7, "ru"), audio, {}), audio.at(1).id);
  QCOMPARE(audioTrackForDub(dub(7, "ja"), audio, {}), -1);
  QCOMPARE(audioTrackForDub(dub(-1, ""), audio, {}), audio.at(0).id);
  // The language "uk" plays no part here; the address is the path given to loadFile. The clip's
  // own path, tried next, belongs to no added track.
  QCOMPARE(audioTrackForDub(dub(-1, "uk", "external"), audio, clip.externalAudioPath), audio.at(2).id);
  QCOMPARE(audioTrackForDub(dub(-1, "uk", "external"), audio, clip.path), -1);
  QCOMPARE(unmappedAudioTracks(audio, {audio.at(1).id}), (QList<int>{audio.at(0).id, audio.at(2).id}));
  player.shutdown();
}

// Numbers and addresses work as they do for dubs, but there is no fall-back: a number that fits no
// own track gives -1.
void TrackRulesTest::subtitleToTrack_data() {
  QTest::addColumn<int>("trackNo");
  QTest::addColumn<bool>("external");
  QTest::addColumn<QString>("url");
  QTest::addColumn<int>("sid");
  QTest::newRow("number 1 skips the added file") << 1 << false << "" << 1;
  QTest::newRow("number 2") << 2 << false << "" << 2;
  QTest::newRow("number 0") << 0 << false << "" << -1;
  QTest::newRow("beyond the file's tracks, no language fall-back") << 3 << false << "" << -1;
  QTest::newRow("external by address") << -1 << true << "cvtorrent://t/4" << 6;
  QTest::newRow("external, not added") << -1 << true << "cvtorrent://t/5" << -1;
  QTest::newRow("external, no file") << -1 << true << "" << -1;
}

void TrackRulesTest::subtitleToTrack() {
  QFETCH(int, trackNo);
  QFETCH(bool, external);
  QFETCH(QString, url);
  QFETCH(int, sid);
  // The added file comes first so that list index and track number differ. Both own tracks are
  // Russian, like the subtitle, so a fall-back by language would show up as a wrong id for number
  // 3.
  const QList<PlayerTrack> subs{track(6, "eng", {}, true, "cvtorrent://t/4"), track(1, "rus"), track(2, "rus")};
  SubtitleTrack s = subtitle("x", "ru");
  s.trackNo = trackNo;
  if (external) s.origin = QStringLiteral("external");
  QCOMPARE(subtitleTrackFor(s, subs, url), sid);
}

void TrackRulesTest::unmappedAudio() {
  const QList<PlayerTrack> audio{track(1, "jpn"), track(2, "rus"), track(3, "eng", {}, true, "a")};
  // Dubs without a track leave -1 or 0 in the list of mapped ids. These match no track, so just id
  // 2 drops out and the rest keep their order, the external one included.
  QCOMPARE(unmappedAudioTracks(audio, {2, -1, 0}), (QList<int>{1, 3}));
  QCOMPARE(unmappedAudioTracks(audio, {}), (QList<int>{1, 2, 3}));
  QCOMPARE(unmappedAudioTracks(audio, {1, 2, 3}), QList<int>{});
}

// The first row meets all the conditions. Each later row starts from it again and breaks one, so a
// failure points to the condition that was lost.
void TrackRulesTest::switchSettles_data() {
  QTest::addColumn<DubSwitchProbe>("probe");
  QTest::addColumn<bool>("settled");
  // Positional initialisation, so the order of the fields in DubSwitchProbe matters. The position
  // has moved from 10.0 to 10.6, which is 0.6 seconds and above the limit of 0.5.
  const DubSwitchProbe moving{2, 2, false, false, false, 10.6, 10.0};
  QTest::newRow("selected and moving") << moving << true;
  DubSwitchProbe p = moving;
  // Both 10.5 and 10.0 are exact in binary, so the difference is exactly 0.5 and the row tests the
  // strict comparison without rounding.
  p.timePos = 10.5;
  QTest::newRow("exactly half a second is not enough") << p << false;
  p = moving;
  p.playerAid = 1;
  QTest::newRow("other track") << p << false;
  p = moving;
  // Both values are -1 and therefore equal, so comparing them is not enough; the mapped track must
  // be a real one.
  p.mappedTrack = -1;
  p.playerAid = -1;
  QTest::newRow("no track") << p << false;
  p = moving;
  p.pausedForCache = true;
  QTest::newRow("paused for cache") << p << false;
  p = moving;
  p.seeking = true;
  QTest::newRow("seeking") << p << false;
  p = moving;
  p.coreIdle = true;
  QTest::newRow("core idle") << p << false;
}

void TrackRulesTest::switchSettles() {
  QFETCH(DubSwitchProbe, probe);
  QFETCH(bool, settled);
  QCOMPARE(dubSwitchSettled(probe), settled);
}

void TrackRulesTest::candidatesSkipCoveredPlayerTracks() {
  const TrackSet set = trackSet("mixed");
  const QList<SubtitleCandidate> c = subtitleCandidates(set.source, set.sids, set.player);
  QCOMPARE(c.size(), qsizetype(4));
  QCOMPARE(c.at(0).label, QStringLiteral("Надписи"));
  QVERIFY(c.at(0).signs);
  // The source says "rus"; candidates carry the normalised code.
  QCOMPARE(c.at(0).lang, QStringLiteral("ru"));
  QCOMPARE(c.at(0).sourceIndex, 0);
  QCOMPARE(c.at(0).sid, 3);
  QCOMPARE(c.at(3).label, QStringLiteral("ja"));  // no title: the language stands in
  // There is no source entry behind this candidate, so the sid is the one way to reach its track.
  QCOMPARE(c.at(3).sourceIndex, -1);
  QCOMPARE(c.at(3).sid, 9);
}

// The rows show the order of the decision: the words for off, then an exact label, a partial
// label, the language, and last the automatic rule picked by the original flag. The reason names
// the step that decided.
void TrackRulesTest::subtitlePolicy_data() {
  QTest::addColumn<QString>("set");
  QTest::addColumn<QString>("preference");
  QTest::addColumn<bool>("original");
  QTest::addColumn<QString>("label");  // empty: off
  QTest::addColumn<QString>("reason");
  QTest::newRow("original, no preference") << "mixed" << "" << true << "Полные" << "original audio -> full Russian";
  QTest::newRow("dub, no preference") << "mixed" << "" << false << "Надписи" << "dub -> Russian signs only";
  QTest::newRow("off") << "mixed" << "off" << true << "" << "preference off";
  QTest::newRow("No with blanks") << "mixed" << " No " << false << "" << "preference off";
  QTest::newRow("OFF, no tracks") << "none" << "OFF" << true << "" << "preference off";
  QTest::newRow("exact label") << "mixed" << "полные" << false << "Полные" << "preference 'полные'";
  QTest::newRow("partial label") << "mixed" << "Eng" << true << "English" << "preference 'Eng'";
  // No label in this set contains "ru", so the language decides. The signs track comes first in
  // the list, yet the full one wins.
  QTest::newRow("ru: full before signs") << "mixed" << "ru" << false << "Полные" << "preference 'ru'";
  QTest::newRow("rus normalised") << "mixed" << "rus" << false << "Полные" << "preference 'rus'";
  QTest::newRow("ja matches an untitled track's label") << "mixed" << "ja" << false << "ja" << "preference 'ja'";
  // A preference that finds nothing is dropped, and the reason then names the automatic rule
  // instead of the preference.
  QTest::newRow("matches nothing: automatic rule") << "mixed" << "de" << true << "Полные"
                                                   << "original audio -> full Russian";
  QTest::newRow("exact beats an earlier partial") << "contains first" << "RUSSIAN" << true << "russian"
                                                  << "preference 'RUSSIAN'";
  // Original audio never falls back to signs: with no full Russian track the choice is off, and
  // the reason stays that of the rule.
  QTest::newRow("original, only signs") << "signs only" << "" << true << "" << "original audio -> full Russian";
  QTest::newRow("dub, only signs") << "signs only" << "" << false << "Signs & Songs" << "dub -> Russian signs only";
  QTest::newRow("dub, only full") << "full only" << "" << false << "" << "dub -> Russian signs only";
  QTest::newRow("original, forced flags are signs") << "forced flags" << "" << true << "Full"
                                                     << "original audio -> full Russian";
  QTest::newRow("dub, forced source track") << "forced flags" << "" << false << "Русские" << "dub -> Russian signs only";
  // A language preference is less strict than the automatic rule and accepts signs when there is
  // no full track.
  QTest::newRow("ru, signs only when nothing else") << "signs only" << "ru" << true << "Signs & Songs"
                                                     << "preference 'ru'";
  QTest::newRow("player only, original") << "player only" << "" << true << "ru" << "original audio -> full Russian";
  QTest::newRow("no tracks at all") << "none" << "" << true << "" << "original audio -> full Russian";
}

void TrackRulesTest::subtitlePolicy() {
  QFETCH(QString, set);
  QFETCH(QString, preference);
  QFETCH(bool, original);
  QFETCH(QString, label);
  QFETCH(QString, reason);
  const TrackSet tracks = trackSet(set);
  const QList<SubtitleCandidate> c = subtitleCandidates(tracks.source, tracks.sids, tracks.player);
  const SubtitleChoice choice = chooseSubtitle(c, preference, original);
  // Compared first because an off choice carries a reason too, and the reason tells apart rows
  // that end with the same label.
  QCOMPARE(choice.reason, reason);
  if (label.isEmpty()) {
    QCOMPARE(choice.candidate, -1);
    QCOMPARE(subtitleChoiceLogLine("load", choice, c), QStringLiteral("player: subtitles (load): %1 -> off").arg(reason));
  } else {
    // Must come before c.at(), which may not be called with the -1 that stands for off.
    QVERIFY2(choice.candidate >= 0, qPrintable("expected " + label + ", got off"));
    QCOMPARE(c.at(choice.candidate).label, label);
    QCOMPARE(subtitleChoiceLogLine("dub change", choice, c),
             QStringLiteral("player: subtitles (dub change): %1 -> '%2' [%3]")
                 .arg(reason, label, c.at(choice.candidate).lang));
  }
}

void TrackRulesTest::restoreAfterAutomaticAdd_data() {
  QTest::addColumn<qint64>("current");
  QTest::addColumn<qint64>("player");
  QTest::addColumn<qint64>("restore");
  // The casts are needed because a row value must have exactly the type of its column. As current,
  // -1 means unknown and 0 means off; as result, -1 means that nothing has to be set.
  QTest::newRow("unknown: leave it") << qint64(-1) << qint64(4) << qint64(-1);
  // Adding a file made the player select track 4 although subtitles were off, so 0 is returned to
  // switch them off again.
  QTest::newRow("off, player selected the new file") << qint64(0) << qint64(4) << qint64(0);
  QTest::newRow("off, player shows none") << qint64(0) << qint64(0) << qint64(-1);
  QTest::newRow("chosen track replaced") << qint64(2) << qint64(4) << qint64(2);
  QTest::newRow("chosen track kept") << qint64(2) << qint64(2) << qint64(-1);
}

void TrackRulesTest::restoreAfterAutomaticAdd() {
  QFETCH(qint64, current);
  QFETCH(qint64, player);
  QFETCH(qint64, restore);
  QCOMPARE(sidToRestore(current, player), restore);
}

CVD_TEST_MAIN_CORE(TrackRulesTest)
#include "tst_track_rules.moc"
