/*
 * Checks how the video output kind and the vertical flip are chosen at start, from the command
 * line first, then the environment, then the stored settings, then a default. The smaller tests
 * cover the raw option lookup, the two parsers and the description text. The large table runs
 * these together through resolveVideoOutput and compares the choice, the error and what is stored
 * afterwards. Environment and settings are shared by the whole process, so they are emptied after
 * each test and before each table row.
 */
#include "support/test_env.h"

#include "player/video_output.h"

#include <QSettings>

#include <optional>
#include <vector>

using cvd::VideoOutputKind;

namespace {

// Owns a raw argument vector built from strings, as main receives it.
struct Argv {
  explicit Argv(const QStringList& args) {
    bytes.push_back("corvella-desktop");
    for (const QString& a : args) bytes.push_back(a.toLocal8Bit());
    // Pointers are taken only when the last string is in place, and through a non-const reference,
    // so that data() gives a writable buffer as main would get.
    for (QByteArray& b : bytes) ptrs.push_back(b.data());
    ptrs.push_back(nullptr);
  }
  // Counts the program name but not the closing null pointer, so an empty argument list gives 1.
  int argc() const { return int(bytes.size()); }
  char** argv() { return ptrs.data(); }
  // `ptrs` points into these arrays, so they may not change after construction, and the object
  // must outlive any use of argv().
  std::vector<QByteArray> bytes;
  std::vector<char*> ptrs;
};

using Opt = std::optional<QString>;

// An absent value removes the variable, while an empty one sets it to an empty text; the table
// below uses both.
void setEnv(const char* name, const Opt& value) {
  if (value) qputenv(name, value->toLocal8Bit());
  else qunsetenv(name);
}

void setStored(const char* key, const Opt& value) {
  QSettings s;
  if (value) s.setValue(key, *value);
  else s.remove(key);
}

// contains() is asked first because value() gives an empty text for a missing key, which would
// look the same as a stored empty value.
Opt stored(const char* key) {
  QSettings s;
  if (!s.contains(key)) return std::nullopt;
  return s.value(key).toString();
}

QString show(const Opt& o) { return o ? "\"" + *o + "\"" : QString("(absent)"); }

}  // namespace

class VideoOutputTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this after each test function, and resolveTable calls it before each row as
  // well. clear() removes everything in the default settings store, not only the two video keys.
  void cleanup() {
    qunsetenv("CVD_VIDEO_MODE");
    qunsetenv("CVD_VIDEO_FLIP");
    QSettings().clear();
  }

  void argvOptionValueFollowsTheRawArgumentRules() {
    // The rows fix these rules: the first usable match wins; the detached form takes the next
    // argument whatever it looks like, even "--other"; the name must match in full, so
    // "--video-modes=window" is no match; and an option with nothing after it counts as absent.
    const struct {
      QStringList args;
      Opt value;
    } cases[] = {
        {{}, std::nullopt},
        {{"--video-mode", "window"}, "window"},
        {{"--video-mode", "--other"}, "--other"},
        {{"--video-mode=glwidget"}, "glwidget"},
        {{"--video-mode="}, ""},
        {{"--video-mode"}, std::nullopt},
        {{"--video-modes=window"}, std::nullopt},
        {{"--video-mode=wid", "--video-mode", "window"}, "wid"},
        {{"--video-mode=window", "--video-mode"}, "window"},
        {{"x", "--video-mode", "a b"}, "a b"},
    };
    for (const auto& c : cases) {
      Argv a(c.args);
      const QString v = cvd::argvOptionValue(a.argc(), a.argv(), "--video-mode");
      // Null and empty QStrings compare equal in Qt, so null is turned into an absent value first.
      // Otherwise "--video-mode=" and no option at all would look the same.
      const Opt got = v.isNull() ? Opt() : Opt(v);
      QVERIFY2(got == c.value, qPrintable(c.args.join(' ') + ": expected " + show(c.value) +
                                          ", got " + show(got)));
    }
    Argv empty({"--video-mode="});
    const QString v = cvd::argvOptionValue(empty.argc(), empty.argv(), "--video-mode");
    QVERIFY(!v.isNull() && v.isEmpty());
  }

  void parsersAcceptTheDocumentedSpellings() {
    // Letter case and outer blanks do not matter. "auto" is refused here, so resolveVideoOutput
    // has to handle it apart from this parser.
    const struct {
      QString text;
      bool ok;
      VideoOutputKind kind;
    } kinds[] = {
        {"wid", true, VideoOutputKind::Wid},          {" Window ", true, VideoOutputKind::Window},
        {"GLWIDGET", true, VideoOutputKind::GlWidget}, {"gl-widget", false, VideoOutputKind::Wid},
        {"auto", false, VideoOutputKind::Wid},         {"", false, VideoOutputKind::Wid},
    };
    for (const auto& c : kinds) {
      // The start value is Wid, which is why the refused rows expect Wid. The check after the loop
      // starts from GlWidget, where a parser that wrote Wid on failure would be caught.
      VideoOutputKind out = VideoOutputKind::Wid;
      QCOMPARE(cvd::parseVideoOutputKind(c.text, &out), c.ok);
      QCOMPARE(out, c.kind);
    }
    // A failed parse leaves the output alone.
    VideoOutputKind keep = VideoOutputKind::GlWidget;
    QVERIFY(!cvd::parseVideoOutputKind("foo", &keep));
    QCOMPARE(keep, VideoOutputKind::GlWidget);

    // Unlike the kinds, "auto" is a proper value here: it gives -1, beside 1 for on and 0 for off.
    const struct {
      QString text;
      bool ok;
      int flip;
    } flips[] = {
        {"auto", true, -1}, {" AUTO", true, -1}, {"on", true, 1},  {"1", true, 1},  {"Yes", true, 1},
        {"off", true, 0},   {"0", true, 0},      {"NO ", true, 0}, {"2", false, 7}, {"", false, 7},
        {"true", false, 7},
    };
    for (const auto& c : flips) {
      // 7 is no flip value, so finding it again proves that a refused text wrote nothing.
      int out = 7;
      QVERIFY2(cvd::parseVideoFlip(c.text, &out) == c.ok, qPrintable(c.text));
      QCOMPARE(out, c.flip);
    }
  }

  void kindNamesAndEffectiveFlip() {
    QCOMPARE(cvd::videoOutputKindName(0), "wid");
    QCOMPARE(cvd::videoOutputKindName(1), "window");
    QCOMPARE(cvd::videoOutputKindName(2), "glwidget");
    QCOMPARE(cvd::videoOutputKindName(3), "?");
    QCOMPARE(cvd::videoOutputKindName(-1), "?");
    QCOMPARE(cvd::defaultVideoOutputKind(), VideoOutputKind::Wid);
    cvd::VideoOutputChoice c;
    // Automatic (-1) counts as flipped, so it becomes 1; the explicit values 0 and 1 pass through.
    for (auto [flip, effective] : {std::pair{-1, 1}, {0, 0}, {1, 1}}) {
      c.flipY = flip;
      QCOMPARE(c.effectiveFlipY(), effective);
    }
    // Outside the enumeration the description names the kind "?".
    c.kind = static_cast<VideoOutputKind>(9);
    c.kindSource = "x";
    c.flipY = 0;
    c.flipSource = "CVD_VIDEO_FLIP";
    // The flip is printed here because the kind is not Wid; for Wid the description leaves it out,
    // as the "wid hides the flip" row shows.
    QCOMPARE(c.describeVideoOutput(), QString("video output ? (x), flip-y 0 (CVD_VIDEO_FLIP)"));
  }

  void resolveTable() {
    // A bad --mac-video-mode gives this same text: that option is another spelling, used only when
    // --video-mode is absent.
    const QString modeErr = "--video-mode must be wid, window, glwidget or auto";
    const QString flipErr = "--video-flip must be on, off or auto";
    const QString remMode = "remembered (--video-mode auto resets)";
    const QString remFlip = "remembered (--video-flip auto resets)";
    // A row gives the arguments, then environment and settings as they are before the call, then
    // the expected outcome. For the optional columns {} means absent and "" means present but
    // empty.
    const struct Case {
      const char* name;
      QStringList args;
      Opt envMode, envFlip, storedMode, storedFlip;
      QString error;  // empty: success
      // The choice is compared after a failure too. A bad mode leaves Wid and "default", while a
      // bad flip after a good mode still shows the new mode, because the mode is handled first.
      VideoOutputKind kind;
      QString kindSource;
      // -1 is automatic. The source is empty when nothing chose the flip, but an explicit "auto"
      // keeps its source: "--video-flip auto" gives -1 with "--video-flip, remembered", and the
      // environment's "off" is passed over.
      int flipY;
      QString flipSource;
      // Compared only after success, so rows with an error leave it empty.
      QString description;
      // Only options change the store: a valid value is written and "auto" removes the key.
      // Environment values are not stored, and an unreadable stored value is ignored but kept.
      Opt modeAfter, flipAfter;
    } cases[] = {
        {"nothing chosen", {}, {}, {}, {}, {}, "", VideoOutputKind::Wid, "default", -1, "",
         "video output wid (default)", {}, {}},
        {"option window is remembered", {"--video-mode", "window"}, {}, {}, {}, {}, "",
         VideoOutputKind::Window, "--video-mode, remembered", -1, "",
         "video output window (--video-mode, remembered), flip-y 1 (auto)", "window", {}},
        {"remembered window", {}, {}, {}, "window", {}, "", VideoOutputKind::Window, remMode, -1, "",
         "video output window (" + remMode + "), flip-y 1 (auto)", "window", {}},
        {"auto forgets and ignores the environment", {"--video-mode", " Auto"}, "glwidget", {}, "window",
         {}, "", VideoOutputKind::Wid, "default", -1, "", "video output wid (default)", {}, {}},
        {"attached GLWIDGET with blanks", {"--video-mode= GLWIDGET "}, {}, {}, {}, {}, "",
         VideoOutputKind::GlWidget, "--video-mode, remembered", -1, "",
         "video output glwidget (--video-mode, remembered), flip-y 1 (auto)", "glwidget", {}},
        {"empty attached value", {"--video-mode="}, {}, {}, "window", {}, modeErr,
         VideoOutputKind::Wid, "default", -1, "", "", "window", {}},
        {"invalid value", {"--video-mode", "foo", "--video-flip", "on"}, {}, {}, {}, {}, modeErr,
         VideoOutputKind::Wid, "default", -1, "", "", {}, {}},
        {"trailing option counts as absent", {"--video-mode"}, {}, {}, "glwidget", {}, "",
         VideoOutputKind::GlWidget, remMode, -1, "",
         "video output glwidget (" + remMode + "), flip-y 1 (auto)", "glwidget", {}},
        {"mac option when video-mode is absent", {"--mac-video-mode", "window"}, {}, {}, {}, {}, "",
         VideoOutputKind::Window, "--video-mode, remembered", -1, "",
         "video output window (--video-mode, remembered), flip-y 1 (auto)", "window", {}},
        {"video-mode wins over the mac option", {"--mac-video-mode=glwidget", "--video-mode=window"}, {},
         {}, {}, {}, "", VideoOutputKind::Window, "--video-mode, remembered", -1, "",
         "video output window (--video-mode, remembered), flip-y 1 (auto)", "window", {}},
        {"invalid mac option", {"--mac-video-mode", "x"}, {}, {}, {}, {}, modeErr, VideoOutputKind::Wid,
         "default", -1, "", "", {}, {}},
        {"environment over settings, not stored", {}, "GlWidget", {}, "window", {}, "",
         VideoOutputKind::GlWidget, "CVD_VIDEO_MODE", -1, "",
         "video output glwidget (CVD_VIDEO_MODE), flip-y 1 (auto)", "window", {}},
        {"invalid environment falls back to settings", {}, "bogus", {}, "window", {}, "",
         VideoOutputKind::Window, remMode, -1, "", "video output window (" + remMode + "), flip-y 1 (auto)",
         "window", {}},
        {"empty environment falls back to the default", {}, "", {}, {}, {}, "", VideoOutputKind::Wid,
         "default", -1, "", "video output wid (default)", {}, {}},
        {"invalid remembered mode is ignored and kept", {}, {}, {}, "tv", {}, "", VideoOutputKind::Wid,
         "default", -1, "", "video output wid (default)", "tv", {}},
        {"option over environment", {"--video-mode", "wid"}, "window", {}, {}, {}, "", VideoOutputKind::Wid,
         "--video-mode, remembered", -1, "", "video output wid (--video-mode, remembered)", "wid", {}},
        {"flip yes stores on", {"--video-mode=window", "--video-flip", "yes"}, {}, {}, {}, {}, "",
         VideoOutputKind::Window, "--video-mode, remembered", 1, "--video-flip, remembered",
         "video output window (--video-mode, remembered), flip-y 1 (--video-flip, remembered)", "window",
         "on"},
        {"flip 0 stores off", {"--video-flip=0"}, {}, {}, "glwidget", {}, "", VideoOutputKind::GlWidget,
         remMode, 0, "--video-flip, remembered",
         "video output glwidget (" + remMode + "), flip-y 0 (--video-flip, remembered)", "glwidget", "off"},
        {"flip auto forgets", {"--video-flip", "auto"}, {}, "off", "window", "off", "",
         VideoOutputKind::Window, remMode, -1, "--video-flip, remembered",
         "video output window (" + remMode + "), flip-y 1 (auto)", "window", {}},
        {"invalid flip keeps the stored mode", {"--video-mode", "window", "--video-flip", "up"}, {}, {}, {},
         {}, flipErr, VideoOutputKind::Window, "--video-mode, remembered", -1, "", "", "window", {}},
        {"environment flip", {}, "glwidget", "off", {}, "on", "", VideoOutputKind::GlWidget,
         "CVD_VIDEO_MODE", 0, "CVD_VIDEO_FLIP",
         "video output glwidget (CVD_VIDEO_MODE), flip-y 0 (CVD_VIDEO_FLIP)", {}, "on"},
        {"environment flip auto", {"--video-mode=window"}, {}, "auto", {}, "off", "",
         VideoOutputKind::Window, "--video-mode, remembered", -1, "CVD_VIDEO_FLIP",
         "video output window (--video-mode, remembered), flip-y 1 (auto)", "window", "off"},
        {"invalid environment flip falls back to settings", {}, "glwidget", "sideways", {}, "off", "",
         VideoOutputKind::GlWidget, "CVD_VIDEO_MODE", 0, remFlip,
         "video output glwidget (CVD_VIDEO_MODE), flip-y 0 (" + remFlip + ")", {}, "off"},
        {"wid hides the flip", {"--video-flip", "off"}, {}, {}, {}, {}, "", VideoOutputKind::Wid, "default",
         0, "--video-flip, remembered", "video output wid (default)", {}, "off"},
        {"invalid remembered flip", {}, "window", {}, {}, "maybe", "", VideoOutputKind::Window,
         "CVD_VIDEO_MODE", -1, "", "video output window (CVD_VIDEO_MODE), flip-y 1 (auto)", {}, "maybe"},
        {"flip value taken from the next argument", {"--video-flip", "--video-mode"}, {}, {}, {}, {},
         flipErr, VideoOutputKind::Wid, "default", -1, "", "", {}, {}},
    };
    for (const Case& c : cases) {
      // Without this, a mode remembered by one row would decide the next row that gives no option.
      cleanup();
      setEnv("CVD_VIDEO_MODE", c.envMode);
      setEnv("CVD_VIDEO_FLIP", c.envFlip);
      setStored("video/mode", c.storedMode);
      setStored("video/flip", c.storedFlip);
      Argv a(c.args);
      QString error;
      cvd::VideoOutputChoice choice;
      // Traced for "environment flip auto": the option sets window and stores it. CVD_VIDEO_FLIP
      // then says auto, which gives -1 and ends the search, so the stored "off" is not used, yet
      // it stays. As -1 counts as flipped, the text ends in "flip-y 1 (auto)".
      const bool ok = cvd::resolveVideoOutput(a.argc(), a.argv(), &choice, &error);
      const cvd::VideoOutputChoice* r = &choice;
      // QVERIFY2 leaves the function at the first mismatch, so the rows after it do not run; the
      // row's name in the message tells where it stopped.
      const QString where = QString("case \"%1\": ").arg(c.name);
      QVERIFY2(ok == c.error.isEmpty(), qPrintable(where + "result " + QString::number(ok) + " " + error));
      QVERIFY2(error == c.error, qPrintable(where + "error \"" + error + "\""));
      QVERIFY2(r->kind == c.kind, qPrintable(where + "kind " + cvd::videoOutputKindName(r->kind)));
      QVERIFY2(r->kindSource == c.kindSource, qPrintable(where + "kind source " + r->kindSource));
      QVERIFY2(r->flipY == c.flipY, qPrintable(where + "flip " + QString::number(r->flipY)));
      QVERIFY2(r->flipSource == c.flipSource, qPrintable(where + "flip source " + r->flipSource));
      if (ok) {
        QVERIFY2(r->describeVideoOutput() == c.description,
                 qPrintable(where + "description " + r->describeVideoOutput()));
      }
      // Read back from the settings themselves, since the choice does not show what was stored.
      QVERIFY2(stored("video/mode") == c.modeAfter, qPrintable(where + "video/mode " + show(stored("video/mode"))));
      QVERIFY2(stored("video/flip") == c.flipAfter, qPrintable(where + "video/flip " + show(stored("video/flip"))));
    }
  }

  void anOptionIsRememberedForTheNextRun() {
    Argv first({"--video-mode", "window", "--video-flip", "off"});
    QString error;
    cvd::VideoOutputChoice choice;
    QVERIFY(cvd::resolveVideoOutput(first.argc(), first.argv(), &choice, &error));
    // With no arguments and no environment, the result can come only from what the first call
    // stored.
    Argv next({});
    QVERIFY(cvd::resolveVideoOutput(next.argc(), next.argv(), &choice, &error));
    QCOMPARE(choice.describeVideoOutput(),
             QString("video output window (remembered (--video-mode auto resets)), "
                     "flip-y 0 (remembered (--video-flip auto resets))"));
    Argv reset({"--video-mode=auto", "--video-flip=auto"});
    QVERIFY(cvd::resolveVideoOutput(reset.argc(), reset.argv(), &choice, &error));
    // The same `choice` goes through all four calls, so resolveVideoOutput must set each field
    // anew. The reset call leaves "--video-flip, remembered" as the flip source, and this one has
    // to empty it again.
    QVERIFY(cvd::resolveVideoOutput(next.argc(), next.argv(), &choice, &error));
    QCOMPARE(choice.describeVideoOutput(), QString("video output wid (default)"));
    QCOMPARE(choice.flipY, -1);
    QVERIFY(choice.flipSource.isEmpty());
  }
};

CVD_TEST_MAIN_CORE(VideoOutputTest)
#include "tst_video_output.moc"
