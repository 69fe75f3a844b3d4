// The player view's texts and painted icons: the time format, the sentence of
// every failure reason, the rate and status lines, the track labels, and the
// icons sampled at a few pixels each.
#include "support/test_env.h"

#include "playback/playback_rules.h"
#include "shell/player_view.h"

#include <QIcon>
#include <QImage>
#include <QStyle>

#include <cmath>
#include <limits>

using cvd::PlayerView;

// Compares PlayerView's static functions with tables of expected results, without ever creating a
// view. Each slot walks its own table and shares nothing with the others, and a failed check
// leaves the slot at once, so later rows of that table go unchecked. The Russian wording is
// compared letter by letter, so a change of text in the view needs the same change here. The
// sentences for failures are checked twice, directly and as part of the status line.
class PlayerTextsTest : public QObject {
  Q_OBJECT

 private slots:
  // Fractions are cut, so 59.9 stays at 00:59, and hours appear from 3600 on without padding.
  // -0.001 would become 0 if it were cut first, so the sign has to be judged before that; negative
  // and non-finite values give dashes.
  void formatTimeTable() {
    const struct {
      double seconds;
      const char* text;
    } cases[] = {
        {0, "00:00"},
        {59.9, "00:59"},
        {61, "01:01"},
        {3599, "59:59"},
        {3600, "1:00:00"},
        {3661.5, "1:01:01"},
        {36000, "10:00:00"},
        {-1, "--:--"},
        {-0.001, "--:--"},
        {std::nan(""), "--:--"},
        {std::numeric_limits<double>::infinity(), "--:--"},
    };
    // The message carries the input and the result, as all rows share this one check.
    for (const auto& c : cases)
      QVERIFY2(PlayerView::formatTime(c.seconds) == QString::fromUtf8(c.text),
               qPrintable(QStringLiteral("%1 gave %2").arg(c.seconds).arg(PlayerView::formatTime(c.seconds))));
  }

  // Spaces and line ends around a reason are ignored, but letter case is not: "Low-disk-space"
  // gets the general sentence.
  void errorTextForEveryReason() {
    const QString disk = "мало свободного места на диске";
    // Needs the whole reason to be "no-torrent-source: blocked"; with " by region" after it the
    // sentence for a missing video is used.
    const QString blocked = "она недоступна в приложении";
    const QString none = "для неё пока нет видео в приложении";
    const QString storage = "не удалось записать видео на диск";
    const QString playback = "ошибка воспроизведения";
    const QString init = "не удалось запустить плеер";
    // Depends on the detail after "all-sources-failed": no peers, or a playback that did not
    // start, leads here, while "engine refused" gets the general sentence.
    const QString stalled = "видео не загружается, попробуйте позже";
    // The fallback for unknown, empty and blank reasons.
    const QString other = "не удалось загрузить видео";
    const struct {
      QString reason;
      QString text;
    } cases[] = {
        {"low-disk-space", disk},
        {"  low-disk-space \n", disk},
        {"Low-disk-space", other},
        {"no-torrent-source: blocked", blocked},
        {" no-torrent-source: blocked ", blocked},
        {"no-torrent-source: blocked by region", none},
        {"no-torrent-source", none},
        {"no-torrent-source: HTTP 404", none},
        {"storage-error: disk full", storage},
        {"playback error: unrecognized file format", playback},
        {"player-init-failed", init},
        {"all-sources-failed: no peers after 30 s", stalled},
        {"all-sources-failed: playback did not start within 45 s", stalled},
        {"all-sources-failed: engine refused", other},
        {"", other},
        {"   ", other},
        {"something new", other},
    };
    for (const auto& c : cases)
      QVERIFY2(PlayerView::errorText(c.reason) == c.text,
               qPrintable("'" + c.reason + "' gave '" + PlayerView::errorText(c.reason) + "'"));
  }

  void rateTexts() {
    // Units are decimal and chosen from the raw rate before rounding: 999999 is still below a
    // million, so it shows as 1000 КБ/с, while one more gives 1.0 МБ/с. Whole kilobytes are
    // rounded, 499 to 0 and 1500 to 2.
    const struct {
      qint64 rate;
      const char* text;
    } cases[] = {
        {0, "0 КБ/с"},
        {499, "0 КБ/с"},
        {1500, "2 КБ/с"},
        {999999, "1000 КБ/с"},
        {1000000, "1.0 МБ/с"},
        {12345678, "12.3 МБ/с"},
    };
    for (const auto& c : cases) QCOMPARE(PlayerView::rateText(c.rate), QString::fromUtf8(c.text));
  }

  void statusLinePerState() {
    // Sets just the five fields that the rows vary; the rest of the stats keep their defaults.
    const auto stats = [](const char* state, const QString& message, qint64 rate, double buffering,
                          double sinceStart) {
      cvd::PlayerStats s;
      s.state = QString::fromLatin1(state);
      s.message = message;
      s.downloadRate = rate;
      s.bufferingPercent = buffering;
      s.secondsSinceStart = sinceStart;
      return s;
    };
    // A buffering message wins over the percentage, which is cut from 37.9 to 37 when shown.
    // Connecting adds whole seconds, 12.7 as 12. A failure takes its message as the reason for the
    // sentence and drops the rate, even at 900000. State names are case-sensitive: "Playing" shows
    // its message, not the play sign.
    const struct {
      cvd::PlayerStats stats;
      QString line;
    } cases[] = {
        {stats("playing", "", 1500000, 0, 0), "▶  ·  1.5 МБ/с"},
        {stats("buffering", "Буферизация…", 0, 0, 0), "Буферизация…  ·  0 КБ/с"},
        {stats("buffering", "", 250000, 37.9, 0), "Буферизация 37%  ·  250 КБ/с"},
        {stats("connecting", "Подключение…", 0, 0, 12.7), "Подключение… 12 с  ·  0 КБ/с"},
        {stats("failed", "all-sources-failed: no peers after 30 s", 900000, 0, 0),
         "Серия недоступна: видео не загружается, попробуйте позже"},
        {stats("failed", "low-disk-space", 0, 0, 0), "Серия недоступна: мало свободного места на диске"},
        {stats("resolving", "Ищем серию 3…", 0, 0, 0), "Ищем серию 3…  ·  0 КБ/с"},
        // A message with a placeholder-like text is shown as it came.
        {stats("loading-torrent", "50% %1", 2000, 0, 0), "50% %1  ·  2 КБ/с"},
        {stats("idle", "", 0, 0, 0), "  ·  0 КБ/с"},
        {stats("Playing", "x", 0, 0, 0), "x  ·  0 КБ/с"},
    };
    for (const auto& c : cases) QCOMPARE(PlayerView::statusLine(c.stats), c.line);
  }

  void trackLabels() {
    // The title comes first, with the language in brackets if there is one, then the language
    // alone, then the number from the id. An empty title or language counts as missing.
    const struct {
      QVariantMap track;
      QString label;
    } cases[] = {
        {{{"id", 3}}, "Дорожка 3"},
        {{{"id", 3}, {"lang", "rus"}}, "rus"},
        {{{"id", 3}, {"lang", "rus"}, {"title", "T"}}, "T [rus]"},
        {{{"id", 3}, {"title", "T"}}, "T"},
        {{{"id", 4}, {"title", ""}, {"lang", ""}}, "Дорожка 4"},
    };
    // The map goes through playerTrackFrom first, so the conversion of its keys is checked along
    // with the label.
    for (const auto& c : cases) QCOMPARE(PlayerView::trackLabel(cvd::playerTrackFrom(c.track)), c.label);
  }

  // The points also tell similar icons apart: (12,12) is painted for maximize but clear for
  // restore, and (56,32) is painted for volume but clear for muted.
  void iconsAreDrawnAtTheirPixels() {
    // Opaque pixels lie well inside a shape or a stroke, clear ones well
    // outside every shape of that kind.
    const struct {
      int kind;
      QList<QPoint> opaque;
      QList<QPoint> clear;
    } cases[] = {
        {QStyle::SP_TitleBarMaxButton, {{12, 12}, {12, 18}, {52, 46}, {18, 52}}, {{32, 32}, {24, 24}, {2, 2}}},
        {QStyle::SP_TitleBarNormalButton, {{24, 18}, {18, 24}, {46, 40}, {40, 46}}, {{12, 12}, {32, 32}, {52, 52}}},
        {QStyle::SP_ArrowBack, {{40, 32}, {21, 23}, {21, 41}}, {{40, 45}, {40, 20}, {5, 32}}},
        {QStyle::SP_MediaPlay, {{25, 32}, {40, 32}}, {{45, 20}, {10, 32}, {55, 32}}},
        {QStyle::SP_MediaPause, {{23, 32}, {41, 32}}, {{32, 32}, {15, 32}, {23, 55}}},
        {QStyle::SP_MediaSkipForward, {{20, 32}, {47, 32}}, {{43, 18}, {55, 32}, {8, 32}}},
        {QStyle::SP_MediaSkipBackward, {{16, 32}, {40, 32}}, {{21, 18}, {8, 32}, {55, 32}}},
        {QStyle::SP_MediaVolume, {{15, 32}, {46, 32}, {56, 32}}, {{51, 32}, {5, 32}, {15, 55}}},
        {QStyle::SP_MediaVolumeMuted, {{15, 32}, {49, 32}, {43, 25}}, {{56, 32}, {46, 44}, {5, 32}}},
    };
    for (const auto& c : cases) {
      // Converted to a format with plain, not premultiplied, colour so that the channels can be
      // compared directly.
      const QImage image = PlayerView::makeIcon(c.kind).pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32);
      // QIcon may hand out a smaller pixmap than asked for, and the points below hold only at 64 x
      // 64.
      QCOMPARE(image.size(), QSize(64, 64));
      for (const QPoint& p : c.opaque) {
        const QRgb px = image.pixel(p);
        // The alpha has some room, but the colour must be exactly e6e6e6.
        QVERIFY2(qAlpha(px) > 220 && qRed(px) == 0xe6 && qGreen(px) == 0xe6 && qBlue(px) == 0xe6,
                 qPrintable(QStringLiteral("kind %1 at (%2,%3): %4").arg(c.kind).arg(p.x()).arg(p.y()).arg(px, 8, 16)));
      }
      // Clear means an alpha of exactly 0, so even a faint smoothed edge at such a point fails.
      for (const QPoint& p : c.clear)
        QVERIFY2(qAlpha(image.pixel(p)) == 0,
                 qPrintable(QStringLiteral("kind %1 at (%2,%3) is not clear").arg(c.kind).arg(p.x()).arg(p.y())));
    }
  }

  // A kind without a drawing must still give an image of full size, not a null one. All 4096
  // pixels are looked at, since a few samples could miss a stray stroke.
  void unknownKindIsFullyTransparent() {
    for (int kind : {0, 3, 62, 70, 999, -1}) {
      const QImage image = PlayerView::makeIcon(kind).pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32);
      QCOMPARE(image.size(), QSize(64, 64));
      for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
          QVERIFY2(qAlpha(image.pixel(x, y)) == 0, qPrintable(QStringLiteral("kind %1 at (%2,%3)").arg(kind).arg(x).arg(y)));
    }
  }
};

CVD_TEST_MAIN(PlayerTextsTest)
#include "tst_player_texts.moc"
