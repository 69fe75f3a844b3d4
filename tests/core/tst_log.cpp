/*
 * Exercises line formatting, the log file that opens once, concurrent writing, the Qt message
 * filter and the product strings. The formatting slots call formatLogLine directly and leave no
 * state behind. Others send lines through logLine or Qt's message macros and read them back from
 * the log file in dir_, from the file that initTestCase puts in place of stderr, or from both. The
 * descriptor, concurrency and Qt message slots need the log that
 * lineBeforeOpenReachesStderrOnlyAndSecondOpenIsIgnored has opened, so they cannot run alone or
 * move ahead of it.
 */
#include "core/log.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>
#include <QSysInfo>
#include <QTemporaryDir>

#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

// The log state is process-wide and its file opens once per process, so the
// slots below run in order and build on each other: stderr is captured for
// the whole run, the file is opened in the third slot.
class TestLog : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  QString stderrPath_;
  // Duplicate of the original descriptor 2, used to put stderr back at the end; -1 means there is
  // nothing to restore.
  int savedStderr_ = -1;

  QString logPath() const { return dir_.filePath("run.log"); }

  // A file that cannot be opened reads as an empty string. A check that some text is absent would
  // then pass, so pair it with one that expects text.
  static QString readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
  }
  QString capturedStderr() const {
    // Text still in stdio's buffer would be missing from the file read next.
    std::fflush(stderr);
    return readAll(stderrPath_);
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    stderrPath_ = dir_.filePath("stderr.txt");
    // Flushing first sends earlier output to the real stderr instead of the capture. The duplicate
    // must be taken before dup2, which closes the old descriptor 2.
    std::fflush(stderr);
    savedStderr_ = ::dup(2);
    const int fd = ::open(QFile::encodeName(stderrPath_).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    QVERIFY(fd >= 0);
    QVERIFY(::dup2(fd, 2) == 2);
    ::close(fd);
  }

  void cleanupTestCase() {
    // Flushed before the switch so that leftover test output lands in the capture file, not on the
    // restored stderr.
    std::fflush(stderr);
    if (savedStderr_ >= 0) ::dup2(savedStderr_, 2);
  }

  void timeFieldIsSevenWideWithTwoDecimals_data() {
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("zero") << 0.0 << QByteArray("[t=   0.00] m\n");
    QTest::newRow("fraction") << 0.05 << QByteArray("[t=   0.05] m\n");
    QTest::newRow("rounds") << 3.14159 << QByteArray("[t=   3.14] m\n");
    QTest::newRow("hundreds") << 125.4 << QByteArray("[t= 125.40] m\n");
    QTest::newRow("thousands") << 9999.99 << QByteArray("[t=9999.99] m\n");
    // Seven is a minimum width: 9999.99 fills it exactly, while 12345.68 takes eight characters
    // and is written whole.
    QTest::newRow("wider than the field") << 12345.678 << QByteArray("[t=12345.68] m\n");
  }
  void timeFieldIsSevenWideWithTwoDecimals() {
    QFETCH(double, seconds);
    QFETCH(QByteArray, line);
    QCOMPARE(cvd::formatLogLine(seconds, "m"), line);
  }

  void messagesCannotForgeLines_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("written");
    QTest::newRow("plain") << "engine: ok 100%1 %2" << "engine: ok 100%1 %2";
    QTest::newRow("utf-8 kept") << QString::fromUtf8("[ab] Фильм ✓ 日本語 🎬")
                                << QString::fromUtf8("[ab] Фильм ✓ 日本語 🎬");
    // Written raw, the line feed would end the entry and the rest would look like a separate one
    // with its own time.
    QTest::newRow("LF") << "name\n[t=   1.00] forged" << "name\\n[t=   1.00] forged";
    QTest::newRow("CR LF") << "a\r\nb" << "a\\r\\nb";
    QTest::newRow("tab") << "a\tb" << "a\\tb";
    QTest::newRow("escape sequence") << "a\x1b[2Jb" << "a\\u001b[2Jb";
    // Built from a QChar because a C string literal would end at the NUL.
    QTest::newRow("NUL") << QString(QChar(0)) + "x" << "\\u0000x";
    QTest::newRow("DEL") << "a\x7f" << "a\\u007f";
    QTest::newRow("C1 next line") << QString("a") + QChar(0x85) + "b" << "a\\u0085b";
    QTest::newRow("line separator") << QString("a") + QChar(0x2028) + "b" << "a\\u2028b";
    // Shown raw, the override would reverse the tail, and the name would read as evilexe.pdf.
    QTest::newRow("right-to-left override") << QString("evil") + QChar(0x202e) + "fdp.exe"
                                            << "evil\\u202efdp.exe";
    QTest::newRow("isolates") << QString(QChar(0x2067)) + "x" + QChar(0x2069) << "\\u2067x\\u2069";
    QTest::newRow("right-to-left mark") << QString("a") + QChar(0x200f) << "a\\u200f";
    QTest::newRow("byte-order mark") << QString(QChar(0xfeff)) + "name" << "\\ufeffname";
    // Escapes go by UTF-16 unit: U+E0041 less 0x10000 is 0xD0041, whose upper ten bits give db40
    // and lower ten dc41.
    QTest::newRow("tag beyond the BMP") << "a" + QString::fromUcs4(U"\U000E0041") + "b" << "a\\udb40\\udc41b";
    QTest::newRow("letters around them kept") << QString::fromUtf8("é\u00a0ü") << QString::fromUtf8("é\u00a0ü");
  }
  void messagesCannotForgeLines() {
    QFETCH(QString, message);
    QFETCH(QString, written);
    QCOMPARE(QString::fromUtf8(cvd::formatLogLine(1.0, message)), "[t=   1.00] " + written + "\n");
  }

  // Reports are logged as one JSON line that scripts parse.
  void jsonMessageStaysValidJson() {
    const QString label = QString("a") + QChar(0x7f) + QChar(0x85) + QChar(0x9f) + QChar(0x202e) + QChar(0xfeff) +
                          QChar(0x01) + "\n" + QString::fromUcs4(U"\U000E0041") + QString::fromUtf8("й🎬");
    const QJsonObject report{{"label", label}, {"pass", true}};
    const QByteArray json = QJsonDocument(report).toJson(QJsonDocument::Compact);
    const QByteArray line = cvd::formatLogLine(2.0, "SELFTEST RESULT " + QString::fromUtf8(json));
    const QByteArray prefix = "[t=   2.00] SELFTEST RESULT ";
    QVERIFY(line.startsWith(prefix) && line.endsWith('\n'));
    QJsonParseError error;
    const QJsonDocument back = QJsonDocument::fromJson(line.mid(prefix.size()).chopped(1), &error);
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString() + ": " + line));
    QCOMPARE(back.object(), report);
  }

  void lineBeforeOpenReachesStderrOnlyAndSecondOpenIsIgnored() {
    const double t0 = cvd::elapsedSeconds();
    QVERIFY(t0 >= 0.0);
    QVERIFY(cvd::elapsedSeconds() >= t0);

    cvd::logLine("before-open line");
    QVERIFY(capturedStderr().contains("] before-open line\n"));

    // Silent failure: the log goes on without a file.
    cvd::openLogFile(dir_.filePath("missing/folder/x.log"));
    // The missing parent folders are not created.
    QVERIFY(!QFile::exists(dir_.filePath("missing")));
    cvd::openLogFile(QString());
    cvd::logLine("still stderr only");

    {  // An earlier run's log is replaced.
      QFile old(logPath());
      QVERIFY(old.open(QIODevice::WriteOnly));
      old.write("previous run\n");
    }
    // Neither the failed open nor the empty path used up the single open, so this one takes
    // effect. Lines logged before it are not copied into the file.
    cvd::openLogFile(logPath());
    cvd::logLine("after-open line");
    const QString second = dir_.filePath("second.log");
    cvd::openLogFile(second);
    cvd::logLine("after-second-open line");

    const QString file = readAll(logPath());
    QVERIFY2(!file.contains("previous run"), qPrintable(file));
    QVERIFY2(!file.contains("before-open"), qPrintable(file));
    QVERIFY2(!file.contains("still stderr only"), qPrintable(file));
    QVERIFY2(file.contains("] after-open line\n"), qPrintable(file));
    QVERIFY2(file.contains("] after-second-open line\n"), qPrintable(file));
    QVERIFY(!QFile::exists(second));

    const QString err = capturedStderr();
    QVERIFY(err.contains("] still stderr only\n"));
    QVERIFY(err.contains("] after-second-open line\n"));
  }

  // A program started from the process (the update installer) must not
  // inherit the run's log: every descriptor on the log file is close-on-exec.
  void theLogFileIsNotInheritedByStartedPrograms() {
    // The links under /proc/self/fd show resolved paths, so a temporary folder reached through a
    // symlink would not match without canonicalising.
    const QByteArray target = QFile::encodeName(QFileInfo(logPath()).canonicalFilePath());
    QDir fds("/proc/self/fd");
    int found = 0;
    for (const QString& name : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
      char link[4096] = {};
      const ssize_t n = ::readlink(QFile::encodeName(fds.filePath(name)).constData(), link, sizeof link - 1);
      // Descriptors that are already closed, such as the one used to list the folder, fail
      // readlink and are skipped. The length is passed on because readlink adds no terminator.
      if (n <= 0 || QByteArray(link, int(n)) != target) continue;
      ++found;
      const int flags = ::fcntl(name.toInt(), F_GETFD);
      QVERIFY2(flags >= 0 && (flags & FD_CLOEXEC), qPrintable("fd " + name + " on the log is inherited"));
    }
    // Without this the slot would pass when no descriptor matched at all.
    QVERIFY2(found > 0, target.constData());
  }

  // Each worker and line number pair is unique, so the checks catch torn lines by pattern, repeats
  // by the set and losses by the count of 8 * 4000 = 32000.
  void concurrentWritersLeaveOnlyWholeLines() {
    const int threads = 8, lines = 4000;
    const QString pad(40, QChar('x'));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([t, lines, pad] {
        for (int i = 0; i < lines; ++i)
          cvd::logLine(QStringLiteral("worker %1 line %2 %3").arg(t).arg(i).arg(pad));
      });
    }
    for (auto& w : workers) w.join();

    // The worker number is matched as one digit, which holds for up to ten threads.
    const QRegularExpression whole(QStringLiteral("^\\[t= *\\d+\\.\\d\\d\\] worker (\\d) line (\\d+) x{40}$"));
    for (const QString& output : {readAll(logPath()), capturedStderr()}) {
      QSet<QString> seen;
      int workerLines = 0;
      for (const QString& line : output.split('\n', Qt::SkipEmptyParts)) {
        // Skips lines from earlier slots. A line torn inside this word is skipped too, but then
        // the total falls short.
        if (!line.contains("worker ")) continue;
        ++workerLines;
        const auto m = whole.match(line);
        QVERIFY2(m.hasMatch(), qPrintable("broken line: " + line));
        QVERIFY2(!seen.contains(m.captured(1) + ":" + m.captured(2)), qPrintable("twice: " + line));
        seen.insert(m.captured(1) + ":" + m.captured(2));
      }
      QCOMPARE(workerLines, threads * lines);
    }
  }

  void qtMessagesPassTheFilter() {
    // Installing nullptr returns the handler in place so far, which is put back once the messages
    // are sent.
    const QtMessageHandler previous = qInstallMessageHandler(nullptr);
    cvd::installMessageHandler();
    cvd::installMessageHandler();

    static const QLoggingCategory context("qt.webenginecontext.info");
    static const QLoggingCategory other("qt.webengine");
    // Debug output of both categories is switched on, so only the handler's
    // own filter can drop the second one.
    QLoggingCategory::setFilterRules("qt.webenginecontext.info.debug=true\nqt.webengine.debug=true");
    qCDebug(context) << "context report";
    // Messages that must not arrive contain the word "dropped", which the last check of this slot
    // looks for.
    qCDebug(other) << "other category dropped";
    qDebug() << "default category dropped";
    qWarning() << "a warning";
    qCWarning(other) << "category warning";
    qInfo() << "some info";
    qCritical() << "a critical";
    // Called directly with a value outside Qt's message types: it must be logged under the
    // qt-debug label, not filtered out like ordinary debug output.
    cvd::qtMessageHandler(QtMsgType(42), QMessageLogContext(), "odd type");
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());

    const QString file = readAll(logPath());
    QVERIFY2(file.contains("] qt-debug: context report\n"), qPrintable(file));
    QVERIFY2(file.contains("] qt-warning: a warning\n"), qPrintable(file));
    QVERIFY2(file.contains("] qt-warning: category warning\n"), qPrintable(file));
    QVERIFY2(file.contains("] qt-info: some info\n"), qPrintable(file));
    QVERIFY2(file.contains("] qt-critical: a critical\n"), qPrintable(file));
    QVERIFY2(file.contains("] qt-debug: odd type\n"), qPrintable(file));
    QVERIFY(!file.contains("dropped"));
  }

  // The version is spelled out here, so raising it means changing these strings as well.
  void productIdentity() {
    QCOMPARE(cvd::appVersion(), QString("0.1.3"));
    QCOMPARE(cvd::productToken(), QString("CorvellaDesktop/0.1.3"));
    const QString arch = QSysInfo::buildCpuArchitecture();
    const QString expectedArch = arch == "x86_64" ? QString("x64") : arch;
    QCOMPARE(cvd::platformDescription(), "CorvellaDesktop/0.1.3 (Linux; " + expectedArch + ")");
  }

  void architectureName_data() {
    QTest::addColumn<QString>("build");
    QTest::addColumn<QString>("shown");
    QTest::newRow("x86_64") << "x86_64" << "x64";
    // The match is case-sensitive: only the exact "x86_64" becomes "x64", and the other names here
    // pass through unchanged.
    QTest::newRow("upper case kept") << "X86_64" << "X86_64";
    QTest::newRow("arm64") << "arm64" << "arm64";
    QTest::newRow("i386") << "i386" << "i386";
  }
  void architectureName() {
    QFETCH(QString, build);
    QFETCH(QString, shown);
    QCOMPARE(cvd::architectureName(build), shown);
  }
};

CVD_TEST_MAIN_CORE(TestLog)
#include "tst_log.moc"
