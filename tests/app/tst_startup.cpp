// test-labels: slow
// test-shard: exitCodes
// test-shard: modeChoice
#include "support/child_process.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>

// The start-up sequence of the real binary: exit codes, where its messages go
// and which log file a run creates or leaves alone.
class TestStartup : public QObject {
  Q_OBJECT

  QString dataDir_;
  // The log that a normal run writes. Tests plant a known line in it first and then see from its
  // content whether the run opened the file.
  QString lastLog_;

  // Gives each test its own copy to change. The offscreen platform lets the program run without a
  // display, and the time limit ends a run that hangs.
  static cvdtest::ChildOptions childOptions() {
    cvdtest::ChildOptions o;
    o.env = {{"QT_QPA_PLATFORM", "offscreen"}};
    o.timeoutMs = 60000;
    return o;
  }
  void writePreviousLog() {
    // Opening a file does not create its folder, and the logs folder may not exist before the
    // first run.
    QDir().mkpath(QFileInfo(lastLog_).path());
    QFile f(lastLog_);
    // Truncating makes the planted line the whole content, so the tests can compare the file for
    // equality.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("previous run\n");
  }

 private slots:
  void initTestCase() {
    dataDir_ = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    // Makes sure that the data folder lies within the test's home before any test overwrites a log
    // there; otherwise the tests would write into the user's real data.
    QVERIFY(dataDir_.startsWith(cvdtest::testHome()));
    lastLog_ = QDir(dataDir_).filePath("logs/last.log");
  }

  // --version has to win wherever it stands, even next to a --lite value that would otherwise be
  // refused.
  void versionLineAloneAndNoLog_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("--version with others") << QStringList{"--anime", "5", "--version", "--lite", "bad"};
    QTest::newRow("-v last") << QStringList{"--selftest", "-v"};
  }
  void versionLineAloneAndNoLog() {
    QFETCH(QStringList, args);
    writePreviousLog();
    auto o = childOptions();
    // Takes away the offscreen platform as well, so that a graphical application object would have
    // to connect to the display named below.
    o.unsetEnv = {"QT_QPA_PLATFORM"};
    o.env.clear();
    o.env.insert("DISPLAY", ":987");  // no application object may be needed
    const auto r = cvdtest::runChild(args, o);
    QVERIFY2(r.exitCode == 0, qPrintable(r.describe()));
    // anchoredPattern makes the expression cover the whole output, final line break included, so
    // one extra line fails the test. The library versions are matched loosely, but the program's
    // own version is literal and has to be changed along with it.
    const QRegularExpression line(QRegularExpression::anchoredPattern(
        "Corvella Desktop 0\\.1\\.3 \\(Qt 6\\.\\d+\\.\\d+, libtorrent 2\\.\\d+\\.\\d+\\.\\d+, "
        "mpv client API \\d+\\.\\d+, OpenSSL [^)]+\\)\n"));
    QVERIFY2(line.match(r.stdoutText).hasMatch(), qPrintable(r.stdoutText));
    // The planted line is still there, so the run ended without opening its log.
    QCOMPARE(cvdtest::readTextFile(lastLog_), QString("previous run\n"));
  }

  // The rows fall into two groups. Errors found before the log is opened show on stderr and leave
  // the previous log alone; later ones replace it and are looked up there. Exit code 1 stands for
  // a command line that cannot be parsed, 2 for one that parses but asks for something impossible.
  void exitCodes_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("stderrHas");
    QTest::addColumn<QStringList>("logLines");  // empty: the previous log stays untouched
    QTest::newRow("bad lite") << QStringList{"--lite", "maybe"} << 2 << "--lite must be on, off or auto\n"
                              << QStringList{};
    // An option given with an empty value is not the same as one left out, so it is refused too.
    QTest::newRow("empty lite") << QStringList{"--lite="} << 2 << "--lite must be on, off or auto\n"
                                << QStringList{};
    QTest::newRow("wall cap not finite")
        << QStringList{"--selftest", "--anime", "5", "--max-wall", "inf"} << 2
        << "--max-wall must be a finite number of seconds\n" << QStringList{};
    QTest::newRow("download cap not a number")
        << QStringList{"--selftest", "--anime", "5", "--max-mb", "nan"} << 2 << "--max-mb must be a finite number of MB\n"
        << QStringList{};
    QTest::newRow("negative cache cap") << QStringList{"--cache-max-mb", "-5"} << 2
                                        << "--cache-max-mb must be a whole number of MB, 0 or more\n" << QStringList{};
    QTest::newRow("cache cap not a number") << QStringList{"--cache-max-mb", "lots"} << 2
                                            << "--cache-max-mb must be a whole number of MB, 0 or more\n"
                                            << QStringList{};
    QTest::newRow("bad video mode") << QStringList{"--video-mode", "sideways"} << 2 << "--video-mode must be "
                                    << QStringList{};
    // The row looks for just the option's name, so it does not depend on the wording of the
    // parser's message.
    QTest::newRow("unknown option") << QStringList{"--no-such-option"} << 1 << "no-such-option"
                                    << QStringList{};
    QTest::newRow("missing value") << QStringList{"--anime"} << 1 << "anime" << QStringList{};
    // "AUTO" passes the --lite check because it is lower-cased first, so the run gets past it and
    // stops at the channel. That check comes after the log is opened.
    QTest::newRow("bad channel")
        << QStringList{"--lite", "AUTO", "--update-channel", "Beta"} << 2 << ""
        << QStringList{"Corvella Desktop 0.1.3, data ", "shell: ", "--update-channel must be stable or beta"};
    QTest::newRow("selftest alone")
        << QStringList{"--selftest"} << 2 << ""
        << QStringList{"Corvella Desktop 0.1.3, data ", "shell: ",
                       "--selftest needs --play-fixture <file> or --anime <id>"};
    // The engine and the sources are set up before the mode is refused, hence the two lines
    // between the header and the error.
    QTest::newRow("no torrent with an anime")
        << QStringList{"--no-torrent", "--anime", "5"} << 2 << ""
        << QStringList{"Corvella Desktop 0.1.3, data ", "shell: ", "engine: off (--no-torrent)",
                       "sources: api ", "--no-torrent only works in the web mode"};
    // The missing file is reported twice: first when the sources are loaded, which leaves 0 files,
    // and again when the self-test wants to play it.
    QTest::newRow("missing play fixture")
        << QStringList{"--play-fixture", "/nonexistent/f.json", "--selftest"} << 2 << ""
        << QStringList{"Corvella Desktop 0.1.3, data ", "shell: ", "fixtures: cannot open /nonexistent/f.json",
                       "sources: fixtures (0 files)", "cannot load fixture /nonexistent/f.json"};
  }
  void exitCodes() {
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, stderrHas);
    QFETCH(QStringList, logLines);
    writePreviousLog();
    const auto r = cvdtest::runChild(args, childOptions());
    QVERIFY2(r.exitCode == code, qPrintable(r.describe()));
    // Rows that look into the log leave stderrHas empty, and an empty text is found in anything,
    // so this line tests nothing for them.
    QVERIFY2(r.stderrText.contains(stderrHas), qPrintable(r.describe()));
    const QString log = cvdtest::readTextFile(lastLog_);
    if (logLines.isEmpty()) {
      QCOMPARE(log, QString("previous run\n"));
      return;
    }
    const QStringList lines = log.split('\n', Qt::SkipEmptyParts);
    // The header line ends with the data folder, which shows that the run used the test's folder
    // and that the log starts afresh.
    QVERIFY2(!lines.isEmpty() && lines.first().endsWith(dataDir_), qPrintable(log));
    QVERIFY(!log.contains("previous run"));
    // The expected messages appear in this order; the last one ends the log.
    int at = 0;
    // "at" is not set back between the messages, so a later one cannot be found above an earlier
    // one. Other lines may stand in between. section() drops the prefix up to the first "] " and
    // leaves the message.
    for (const QString& want : logLines) {
      while (at < lines.size() && !lines[at].section("] ", 1).startsWith(want)) ++at;
      QVERIFY2(at < lines.size(), qPrintable(QString("no \"%1\" in order in\n%2").arg(want, log)));
    }
    // A line from the engine may come after the expected last message, so such an ending is
    // accepted as well.
    QVERIFY2(lines.last().section("] ", 1).startsWith(logLines.last()) ||
                 lines.last().contains("engine: "),
             qPrintable(log));
    // Every log line also reached stderr.
    for (const QString& l : lines) QVERIFY2(r.stderrText.contains(l), qPrintable(l));
  }

  void helpListsVisibleOptionsOnly() {
    const auto r = cvdtest::runChild({"--help"}, childOptions());
    QVERIFY2(r.exitCode == 0, qPrintable(r.describe()));
    const QString& help = r.stdoutText;
    QVERIFY(help.contains("Corvella Desktop: website shell + native torrent-streaming player"));
    // Compares positions in the text, so the video options must come before --site and the order
    // of the groups is kept.
    QVERIFY(help.indexOf("--video-mode") < help.indexOf("--site"));
    QVERIFY(help.indexOf("--max-down-kbps") < help.indexOf("--update-max-kbps"));
    for (const char* hidden : {"--quit-after", "--no-torrent", "--page-tweaks", "--autoplay-test"})
      QVERIFY2(!help.contains(hidden), hidden);
  }

  // Both rows use a command line that is refused with exit code 2 after the log is opened, which
  // gives a short run that still writes its header.
  void logFileChoice_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("log");
    const QString own = QDir(cvdtest::testHome()).filePath("own.log");
    QTest::newRow("--log") << QStringList{"--log", own, "--selftest"} << own;
    QTest::newRow("check-update") << QStringList{"--check-update", "--update-channel", "x"}
                                  << QDir(dataDir_).filePath("logs/update-check.log");
  }
  void logFileChoice() {
    QFETCH(QStringList, args);
    QFETCH(QString, log);
    writePreviousLog();
    auto o = childOptions();
    o.logFile = log;
    const auto r = cvdtest::runChild(args, o);
    QVERIFY2(r.exitCode == 2, qPrintable(r.describe()));
    QVERIFY2(r.logText.contains("] Corvella Desktop 0.1.3, data "), qPrintable(r.logText));
    // A run that logs elsewhere must leave the normal log as it was.
    QCOMPARE(cvdtest::readTextFile(lastLog_), QString("previous run\n"));
  }

  void diskSelfTestPasses() {
    const auto r = cvdtest::runChild({"--selftest-disk"}, childOptions());
    QVERIFY2(r.exitCode == 0, qPrintable(r.describe()));
    QVERIFY2(r.stdoutText.contains("-> PASS"), qPrintable(r.describe()));
  }

  // The anime, episode and label that the self-test is started with; the
  // wall cap 0 ends each run at its first tick.
  void modeChoice_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("started");
    QTest::addColumn<QString>("sources");
    const QDir home(cvdtest::testHome());
    // Writes a fixture into the test's home and returns its path. The file is flushed and closed
    // when f goes out of scope, before any child process reads it. The name matters, since the
    // self-test's label is the file name without its ending.
    const auto fixture = [&](const QString& name, const QByteArray& json) {
      QFile f(home.filePath(name));
      f.open(QIODevice::WriteOnly | QIODevice::Truncate);
      f.write(json);
      return f.fileName();
    };
    // A piece of JSON without outer braces, so that it fits both into an entry of an episode list
    // and into a fixture with a single episode.
    const QByteArray source = R"("sources": [{"id": "s", "label": "none", "magnet": "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"}])";
    // Episode 3 comes before episode 2 on purpose: a start with episode 2 then proves that the
    // lowest number is chosen and not the first entry.
    const QString two = fixture("two-episodes.json",
                                "{\"animeId\": 41, \"episodes\": [{\"episode\": 3, " + source +
                                    "}, {\"episode\": 2, " + source + "}]}");
    const QString other = fixture("other.json", "{\"animeId\": 42, \"episode\": 5, " + source + "}");
    QTest::newRow("lowest fixture episode") << QStringList{"--play-fixture", two} << "anime 41 episode 2 (two-episodes)"
                                            << "sources: fixtures (1 files)";
    // --anime and --episode replace the numbers from the fixture, but the label still names the
    // fixture file.
    QTest::newRow("anime option wins") << QStringList{"--play-fixture", two, "--anime", "7", "--episode", "4"}
                                       << "anime 7 episode 4 (two-episodes)" << "sources: fixtures (1 files)";
    // The numbers come from the other fixture, which did load, while the label keeps the name of
    // the missing file. The file count includes just the one that loaded.
    QTest::newRow("missing play fixture, another loads")
        << QStringList{"--play-fixture", home.filePath("missing.json"), "--fixtures", other}
        << "anime 42 episode 5 (missing)" << "sources: fixtures (1 files)";
    // With no fixture to play from, the API is used in spite of --no-api, and the episode defaults
    // to 1.
    QTest::newRow("api only, even with --no-api") << QStringList{"--anime", "9", "--no-api", "--api", "http://127.0.0.1:9/"}
                                                  << "anime 9 episode 1 (api anime 9)"
                                                  << "sources: api http://127.0.0.1:9/";
  }
  void modeChoice() {
    QFETCH(QStringList, args);
    QFETCH(QString, started);
    QFETCH(QString, sources);
    const auto r = cvdtest::runChild(args + QStringList{"--selftest", "--max-wall", "0"}, childOptions());
    // 1 means that the self-test ran and failed, here on its wall cap. A refused command line
    // would give 2.
    QVERIFY2(r.exitCode == 1, qPrintable(r.describe()));
    // The "] " in front and the line break behind pin down the whole message, so a longer one that
    // merely contains the text does not match.
    QVERIFY2(r.stderrText.contains("] " + sources + "\n"), qPrintable(r.stderrText));
    QVERIFY2(r.stderrText.contains("] selftest: " + started + "\n"),
             qPrintable(r.stderrText));
    QVERIFY2(r.stderrText.contains("] exit 1\n"), qPrintable(r.stderrText));
  }

  void closedOutputPipesDoNotEndTheRun() {
    auto o = childOptions();
    // Bash is run in place of the program so that it can build the pipe. The path given after the
    // script becomes $0 inside it, which avoids quoting the path in the script text. With pipefail
    // the pipeline returns the program's failure and not the success of "true"; a program killed
    // by SIGPIPE would give 141.
    o.program = "/bin/bash";
    // The reader is gone before the program writes its first line.
    const auto r = cvdtest::runChild({"-c", "set -o pipefail; \"$0\" --selftest-disk 2>&1 | true", cvdtest::programPath()}, o);
    QVERIFY2(r.exitCode == 0, qPrintable(r.describe()));
  }

  // Build machines and scripts run the program without any display: the runs
  // that open no window work there, and those that would open one say so.
  void runsWithoutADisplay_data() {
    // Code 12 marks a run that needs a display and found none. The rows with other codes must get
    // as far as their normal result without one: the headless self-test fails on its wall cap with
    // 1, as in modeChoice.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("outputHas");
    const QString fixture = QDir(cvdtest::testHome()).filePath("headless.json");
    QFile f(fixture);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(R"({"animeId": 43, "episode": 1, "sources": [{"id": "s", "label": "none", "magnet": "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"}]})");
    f.close();
    const QString noDisplay = " needs a display: neither DISPLAY nor WAYLAND_DISPLAY is set";
    QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: ";
    QTest::newRow("disk self-test") << QStringList{"--selftest-disk"} << 0 << "-> PASS";
    QTest::newRow("headless self-test")
        << QStringList{"--selftest", "--play-fixture", fixture, "--max-wall", "0"} << 1 << "] exit 1\n";
    QTest::newRow("update check") << QStringList{"--check-update", "--update-url", "http://127.0.0.1:9/"} << 2
                                  << "update-check: ";
    // Prints nothing that the test relies on, so the empty text leaves the exit code as the whole
    // check.
    QTest::newRow("update-bar shots")
        << QStringList{"--update-bar-shot", QDir(cvdtest::testHome()).filePath("headless-bar.png")} << 0 << "";
    // The message starts with the mode that was asked for, so each of these rows also shows which
    // mode the program had chosen.
    QTest::newRow("web mode") << QStringList{} << 12 << "] web mode" + noDisplay;
    QTest::newRow("player-only mode") << QStringList{"--play-fixture", fixture} << 12
                                      << "] player-only mode" + noDisplay;
    QTest::newRow("visible self-test") << QStringList{"--selftest", "--show", "--play-fixture", fixture} << 12
                                       << "] --selftest --show" + noDisplay;
    QTest::newRow("smoke-ui") << QStringList{"--smoke-ui", "shot.png"} << 12 << "] --smoke-ui" + noDisplay;
  }
  void runsWithoutADisplay() {
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, outputHas);
    auto o = childOptions();
    o.env.clear();
    // QT_QPA_PLATFORM has to go too: with the offscreen platform set, a window could be opened
    // without any display and the rows with code 12 would not apply.
    o.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    const auto r = cvdtest::runChild(args, o);
    QVERIFY2(r.exitCode == code, qPrintable(r.describe()));
    // The streams are joined because the help goes to stdout while log messages go to stderr.
    QVERIFY2((r.stdoutText + r.stderrText).contains(outputHas), qPrintable(r.describe()));
    // The message must appear once, so a second check further on in the start-up must not repeat
    // it.
    if (code == 12) QCOMPARE(r.stderrText.count("needs a display"), 1);
  }

  void smokeWithoutItsPlatformPlugin() {
    writePreviousLog();
    auto o = childOptions();
    // Qt takes what follows the colon as arguments for the platform plugin. The expected message
    // and file name contain just the part before it.
    o.env["QT_QPA_PLATFORM"] = "nosuchplatform:x=1";
    const auto r = cvdtest::runChild({"--smoke-ui", "shot.png"}, o);
    QVERIFY2(r.exitCode == 8, qPrintable(r.describe()));
    // The path in the middle depends on where Qt is installed, so only the start and the end are
    // compared. Together they also show that nothing was printed before or after the message.
    QVERIFY2(r.stderrText.startsWith("smoke: QT_QPA_PLATFORM=nosuchplatform but /") &&
                 r.stderrText.endsWith("/platforms/libqnosuchplatform.so is not deployed\n"),
             qPrintable(r.stderrText));
    QCOMPARE(cvdtest::readTextFile(lastLog_), QString("previous run\n"));

    // An attached value is not the raw option: no pre-check, Qt's own failure.
    const auto attached = cvdtest::runChild({"--smoke-ui=shot.png"}, o);
    // The exit code of Qt's own failure is not pinned down; it is enough that it differs from the
    // 8 of the pre-check.
    QVERIFY(attached.exitCode != 8);
    QVERIFY(!attached.stderrText.contains("is not deployed"));
  }
};

CVD_TEST_MAIN_CORE(TestStartup)
#include "tst_startup.moc"
