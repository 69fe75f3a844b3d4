// The web mode through the real binary on a private X server: the site in
// its named profile with the product token in the user agent and the HTTP
// cache rule, the bridge in every document, and the page's play road end to
// end against a loopback seeder and a backend of the test.
// test-labels: slow
#include "support/child_process.h"
#include "support/loopback_seeder.h"
#include "support/private_display.h"
#include "support/seeded_episode.h"
#include "support/test_env.h"
#include "support/test_site.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

using namespace cvdtest;

namespace {

QString readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The index of the first message at or after `from` that starts with prefix, -1 when none.
int indexStartingWith(const QStringList& lines, const QString& prefix, int from = 0) {
  for (int i = qMax(0, from); i < lines.size(); ++i)
    if (lines.at(i).startsWith(prefix)) return i;
  return -1;
}

QStringList startingWith(const QStringList& lines, const QString& prefix) {
  QStringList out;
  for (const QString& line : lines)
    if (line.startsWith(prefix)) out << line;
  return out;
}

// The JSON object of an "event {...}" or "<name> {...}" page line.
QJsonObject jsonOf(const QString& line) {
  return QJsonDocument::fromJson(line.mid(line.indexOf('{')).toUtf8()).object();
}

}  // namespace

class WebModeTest : public QObject {
  Q_OBJECT

  PrivateDisplay display;
  TestSite site;
  QTemporaryDir scratch;
  int runs = 0;

  struct Run {
    ChildResult result;
    QStringList log;    // messages without stamps
    QStringList page;   // the page's own lines
    QString home;
  };

  // One run of the program in `home` (a fresh one when empty), ended by
  // SIGTERM once the page printed `until` (empty: the run ends by itself).
  Run run(const QStringList& args, const QString& until = QStringLiteral("DONE"), QString home = {},
          int timeoutMs = 120000) {
    if (home.isEmpty()) home = scratch.filePath(QStringLiteral("home-%1").arg(++runs));
    QDir().mkpath(home);
    ChildOptions options;
    options.env = {{"DISPLAY", display.name()},
                   {"HOME", home},
                   {"XDG_CONFIG_HOME", home + "/config"},
                   {"XDG_DATA_HOME", home + "/data"},
                   {"XDG_CACHE_HOME", home + "/cache"}};
#ifdef CVD_SANITIZED
    options.env["ASAN_OPTIONS"] = qEnvironmentVariable("ASAN_OPTIONS") + ":new_delete_type_mismatch=0";
#endif
    options.unsetEnv = {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY"};
    options.timeoutMs = timeoutMs;
    options.logFile = home + "/run.log";
    if (!until.isEmpty()) {
      options.signalOnStderr = "corvellaDesktop test: " + until;
      options.signalNumber = SIGTERM;
    }
    Run r;
    r.home = home;
    r.result = runChild(args + QStringList{"--log", options.logFile, "--cache-dir", home + "/cache-dir"}, options);
    r.log = logMessages(r.result.logText);
    r.page = pageLines(r.result.logText);
    return r;
  }

 private slots:
  void initTestCase() {
    QVERIFY2(display.isValid(), qPrintable(display.error()));
    QVERIFY(scratch.isValid());
    QVERIFY(site.http().isListening());
  }

  // The start-up lines in order, the bridge in the page, the token once in
  // the user agent, also in a second run on the same profile, whose first
  // load must arrive all the same.
  void startsTheSiteInItsProfile() {
    site.page("/start", "out('agent ' + navigator.userAgent);");
    const QString home = scratch.filePath("home-profile");
    for (int round = 0; round < 2; ++round) {
      site.http().clearRequests();
      const Run r = run({"--site", site.url("/start").toString(), "--no-update", "--quit-after", "8"}, {}, home);
      QVERIFY2(r.result.exitCode == 0, qPrintable(r.result.describe()));
      const int agent = indexStartingWith(r.log, "shell: user agent ");
      const int cache = indexStartingWith(r.log, "shell: HTTP cache off (local site)");
      const int loading = indexStartingWith(r.log, "shell: loading " + site.url("/start").toString());
      const int loaded = indexStartingWith(r.log, "shell: page loaded " + site.url("/start").toString());
      const int gpu = indexStartingWith(r.log, "gpu: Qt Quick ");
      QVERIFY2(agent >= 0 && agent < cache && cache < loading && loading < loaded && loaded < gpu,
               qPrintable(r.log.join('\n')));
      QCOMPARE(r.log.at(agent).count("CorvellaDesktop/"), 1);
      QVERIFY(r.log.at(agent).endsWith(" CorvellaDesktop/0.1.3"));
      QVERIFY2(r.log.at(gpu).startsWith("gpu: Qt Quick OpenGL on \"see QSG RHI Device above\"; video output "),
               qPrintable(r.log.at(gpu)));
      QVERIFY(r.log.contains("update: checks off (--no-update)"));
      QVERIFY(indexStartingWith(r.log, "shell: --quit-after reached") > gpu);
      QCOMPARE(r.log.last(), QString("exit 0"));
      const QStringList agents = startingWith(r.page, "agent ");
      QCOMPARE(agents.size(), 1);
      QCOMPARE(agents.first().count("CorvellaDesktop/0.1.3"), 1);
      QVERIFY(r.page.contains("ready"));
      QCOMPARE(site.http().requestsTo("/start").size(), 1);
      // The named profile keeps its storage in the data folder between runs.
      QVERIFY(QDir(home + "/data/Corvella/CorvellaDesktop/QtWebEngine/CorvellaDesktop").exists());
    }
  }
};

CVD_TEST_MAIN(WebModeTest)
#include "tst_web_mode.moc"
