/*
 * Exercises the start-up helpers that work on raw arguments, environment variables and the parsed
 * command line, then the lookups of the program and its platform plugin. Two cases are tables: the
 * _data slot fills the rows, and QtTest runs the slot of the same name once for each. The
 * environment belongs to the whole process, so the cases that write to it set their own starting
 * value and reset it afterwards.
 */
#include "app/early_setup.h"
#include "app/options.h"
#include "platform/program_path.h"
#include "support/test_env.h"

#include <QCommandLineParser>
#include <QFileInfo>

#include <vector>

class TestEarlySetup : public QObject {
  Q_OBJECT
 private slots:
  void rawArgumentsMatchExactlyAfterTheProgramName() {
    // The vector has no closing null pointer as a real argv has, so the count alone must end the
    // search; the empty list passes a count of 0.
    const auto has = [](std::vector<const char*> args, const char* arg) {
      return cvd::hasRawArgument(int(args.size()), const_cast<char**>(args.data()), arg);
    };
    QVERIFY(has({"prog", "--anime", "5", "--version"}, "--version"));
    QVERIFY(has({"prog", "-v"}, "-v"));
    QVERIFY(has({"prog", "--smoke-ui", "shot.png"}, "--smoke-ui"));
    QVERIFY(!has({"prog", "--VERSION"}, "--version"));
    QVERIFY(!has({"prog", "--version=1"}, "--version"));
    QVERIFY(!has({"prog", "--smoke-ui=shot.png"}, "--smoke-ui"));
    // The only entry stands in the program name's place, which the search skips.
    QVERIFY(!has({"--smoke"}, "--smoke"));
    QVERIFY(!has({}, "--smoke"));
  }

  void qtEnvironmentSetsTheBackendOnlyForTheGlWidget() {
    qunsetenv("QSG_RHI_BACKEND");
    cvd::prepareQtEnvironment(false);
    QVERIFY(!qEnvironmentVariableIsSet("QSG_RHI_BACKEND"));
    cvd::prepareQtEnvironment(true);
    QCOMPARE(qgetenv("QSG_RHI_BACKEND"), QByteArray("opengl"));
    // A backend chosen beforehand must survive: the call fills in "opengl" only when the variable
    // is not set.
    qputenv("QSG_RHI_BACKEND", "vulkan");
    cvd::prepareQtEnvironment(true);
    QCOMPARE(qgetenv("QSG_RHI_BACKEND"), QByteArray("vulkan"));
    qunsetenv("QSG_RHI_BACKEND");
  }

  void offscreenOnlyWithoutAnyDisplay() {
    using Env = cvd::DisplayEnvironment;
    // Each later line sets a single flag, which shows that any one of the three is enough to rule
    // out offscreen.
    QVERIFY(cvd::usesOffscreenPlatform(Env{false, false, false}));
    QVERIFY(!cvd::usesOffscreenPlatform(Env{true, false, false}));
    QVERIFY(!cvd::usesOffscreenPlatform(Env{false, true, false}));
    QVERIFY(!cvd::usesOffscreenPlatform(Env{false, false, true}));
  }

  void windowOfRun_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("window");
    QTest::newRow("web") << QStringList{} << "web mode";
    QTest::newRow("web with fixtures") << QStringList{"--fixtures", "f.json", "--dev"} << "web mode";
    QTest::newRow("player-only fixture") << QStringList{"--play-fixture", "f.json"} << "player-only mode";
    QTest::newRow("player-only anime") << QStringList{"--anime", "5"} << "player-only mode";
    // The parser takes -5 as the value of --anime, so parsing succeeds and the number decides: 5
    // gives player-only mode, -5 falls back to web mode.
    QTest::newRow("anime not positive") << QStringList{"--anime", "-5"} << "web mode";
    QTest::newRow("headless self-test") << QStringList{"--selftest", "--play-fixture", "f.json"} << "";
    QTest::newRow("visible self-test") << QStringList{"--selftest", "--show", "--anime", "5"} << "--selftest --show";
    QTest::newRow("smoke") << QStringList{"--smoke"} << "";
    QTest::newRow("smoke-ui") << QStringList{"--smoke-ui", "shot.png"} << "--smoke-ui";
    QTest::newRow("smoke-ui without a path") << QStringList{"--smoke-ui="} << "";
    QTest::newRow("update-bar shots") << QStringList{"--update-bar-shot", "bar.png"} << "";
    QTest::newRow("disk self-test") << QStringList{"--selftest-disk", "--anime", "5"} << "";
    QTest::newRow("updater self-test") << QStringList{"--selftest-update"} << "";
    QTest::newRow("update check") << QStringList{"--check-update", "--update-download"} << "";
  }
  void windowOfRun() {
    QFETCH(QStringList, args);
    QFETCH(QString, window);
    QCommandLineParser parser;
    cvd::setUpCommandLine(parser);
    // Unlike process(), parse() returns false on a bad option instead of ending the program, so
    // the row can fail with the error text.
    QVERIFY2(parser.parse(QStringList{"corvella-desktop"} + args), qPrintable(parser.errorText()));
    QCOMPARE(cvd::windowOfRun(parser), window);
  }

  void platformPluginCheck_data() {
    QTest::addColumn<QByteArray>("platform");
    QTest::addColumn<bool>("passes");
    QTest::newRow("unset") << QByteArray() << true;
    QTest::newRow("blanks") << QByteArray("   ") << true;
    // The plugin name ends at the first colon: here nothing is left to look up, while "xcb:foo=1"
    // is checked as xcb.
    QTest::newRow("leading colon") << QByteArray(":nosuch") << true;
    QTest::newRow("offscreen") << QByteArray("offscreen") << true;
    QTest::newRow("minimal with blanks") << QByteArray(" minimal ") << true;
    QTest::newRow("with options") << QByteArray("xcb:foo=1") << true;
    QTest::newRow("missing") << QByteArray("nosuchplatform") << false;
  }
  void platformPluginCheck() {
    QFETCH(QByteArray, platform);
    QFETCH(bool, passes);
    const QByteArray saved = qgetenv("QT_QPA_PLATFORM");
    // Tests for null, not empty, so that only the "unset" row removes the variable.
    if (platform.isNull()) qunsetenv("QT_QPA_PLATFORM");
    else qputenv("QT_QPA_PLATFORM", platform);
    // Held until the resets below are done, because a failing QCOMPARE returns at once and would
    // leave this row's platform name set for later rows.
    const bool result = cvd::checkPlatformPluginDeployed();
    qputenv("QT_QPA_PLATFORM", saved);
    qInstallMessageHandler(nullptr);
    QCOMPARE(result, passes);
  }

  void pluginFileAndProgramPath() {
    const QString file = cvd::platform::platformPluginFile("offscreen");
    QVERIFY2(file.endsWith("/platforms/libqoffscreen.so") && QFileInfo::exists(file), qPrintable(file));
    QCOMPARE(cvd::platform::executablePath(), QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    QCOMPARE(cvd::applicationDir(), QCoreApplication::applicationDirPath());
  }
};

CVD_TEST_MAIN_CORE(TestEarlySetup)
#include "tst_early_setup.moc"
