#include "support/child_process.h"
#include "support/test_env.h"
#include "update/installer_lock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using cvdtest::readFileBytes;

namespace {

QByteArray sha256Of(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

bool writeAll(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The stand-in's record: "key value" lines, the arguments in order.
struct Record {
  QMap<QString, QString> values;
  QStringList args;
  QStringList fds;  // "<number> <target>", as the installer found them open
};

Record readRecord(const QString& path) {
  Record r;
  for (const QByteArray& line : readFileBytes(path).split('\n')) {
    const int space = line.indexOf(' ');
    if (space <= 0) continue;
    const QString key = QString::fromUtf8(line.left(space)), value = QString::fromUtf8(line.mid(space + 1));
    if (key == "arg") r.args << value;
    else if (key == "fd") r.fds << value;
    else r.values.insert(key, value);
  }
  return r;
}

const QStringList kSwitches{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS",
                            "/NORESTARTAPPLICATIONS", "/RELAUNCH=1"};

}  // namespace

class TestInstallerLock : public QObject {
  Q_OBJECT
 private slots:
  void quotesArgumentsForTheWindowsParser_data() {
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("quoted");
    QTest::newRow("switch") << "/VERYSILENT" << "/VERYSILENT";
    QTest::newRow("blank in path") << "C:\\x y\\setup.exe" << "\"C:\\x y\\setup.exe\"";
    QTest::newRow("blank, trailing backslash") << "C:\\x y\\" << "\"C:\\x y\\\\\"";
    QTest::newRow("inner quotes") << "say \"hi\"" << "\"say \\\"hi\\\"\"";
    QTest::newRow("backslash before quote") << "a\\\"b" << "\"a\\\\\\\"b\"";
    QTest::newRow("empty") << "" << "\"\"";
    QTest::newRow("plain backslash") << "a\\b" << "a\\b";
    QTest::newRow("tab") << "a\tb" << "\"a\tb\"";
    QTest::newRow("newline") << "a\nb" << "\"a\nb\"";
    QTest::newRow("two trailing backslashes") << "a b\\\\" << "\"a b\\\\\\\\\"";
    QTest::newRow("log switch with blank") << "/LOG=C:\\Program Files\\x.log" << "\"/LOG=C:\\Program Files\\x.log\"";
  }
  void quotesArgumentsForTheWindowsParser() {
    QFETCH(QString, argument);
    QFETCH(QString, quoted);
    QCOMPARE(cvd::update::quoteWindowsArgument(argument), quoted);
  }

  void installerSwitches() {
    QCOMPARE(cvd::update::installerArguments(QString()), kSwitches);
    QCOMPARE(cvd::update::installerArguments("/logs/update-install.log"),
             kSwitches + QStringList{QStringLiteral("/LOG=") + QDir::toNativeSeparators("/logs/update-install.log")});
  }

  void refusesWhatIsNotARegularFile_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("symbolic link") << "link";
    QTest::newRow("folder") << "folder";
    QTest::newRow("fifo") << "fifo";
    QTest::newRow("missing") << "missing";
  }
  void refusesWhatIsNotARegularFile() {
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QByteArray bytes(1000, 'x');
    const QString real = dir.filePath("real.exe");
    QVERIFY(writeAll(real, bytes));
    const QString path = dir.filePath("Corvella-Setup-9.9.9.exe");
    if (kind == "link") QVERIFY(QFile::link(real, path));
    if (kind == "folder") QVERIFY(QDir().mkdir(path));
    if (kind == "fifo") QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    cvd::update::InstallerLock lock;
    QString error;
    QVERIFY(!lock.open(path, bytes.size(), sha256Of(bytes), &error));
    QVERIFY(!lock.isOpen());
    if (kind == "folder" || kind == "fifo") {
      QCOMPARE(error, path + " is not a regular file");
    } else {
      const int code = kind == "link" ? ELOOP : ENOENT;
      QVERIFY2(error.startsWith(QStringLiteral("cannot open %1 exclusively: error %2 ").arg(path).arg(code)),
               qPrintable(error));
    }
  }

  void verifiesSizeAndDigestOfTheHeldBytes() {
    QTemporaryDir dir;
    const QByteArray bytes(300000, 'z');
    const QString path = dir.filePath("Corvella-Setup-9.9.9.exe");
    QVERIFY(writeAll(path, bytes));
    const QByteArray digest = sha256Of(bytes);
    QString error;
    {
      cvd::update::InstallerLock lock;
      QVERIFY(!lock.verify(&error));
      QCOMPARE(error, QStringLiteral("installer is not open"));
      QVERIFY2(lock.open(path, 300000, digest, &error), qPrintable(error));
      QVERIFY(lock.isOpen());
      QCOMPARE(lock.filePath(), QDir::toNativeSeparators(path));
      // Others may read; a change on disk does not reach the held bytes.
      QCOMPARE(readFileBytes(path), bytes);
      QVERIFY(writeAll(path, QByteArray(10, 'q')));
      QVERIFY2(lock.verify(&error), qPrintable(error));
      QVERIFY(lock.verify(&error));
      lock.close();
      QVERIFY(!lock.isOpen());
    }
    QVERIFY(writeAll(path, bytes));
    cvd::update::InstallerLock lock;
    QVERIFY(!lock.open(path, 300000, QByteArray(64, '0'), &error));
    QCOMPARE(error, QStringLiteral("SHA-256 %1, expected %2").arg(QString::fromLatin1(digest), QString(64, '0')));
    QVERIFY(!lock.isOpen());
    QVERIFY(!lock.open(path, 300001, digest, &error));
    QCOMPARE(error, QStringLiteral("installer size 300000, expected 300001"));
    QVERIFY(!lock.isOpen());
    QVERIFY2(lock.open(path, 300000, digest, &error), qPrintable(error));
  }

  void startsTheHeldBytesWithTheSwitchesInItsFolder() {
    QTemporaryDir dir;
    const QString folder = dir.filePath("dl");
    QVERIFY(QDir().mkdir(folder));
    const QString path = folder + "/Corvella-Setup-0.2.0.exe";
    QVERIFY(QFile::copy(cvdtest::toolPath("installer-stub"), path));
    const QByteArray bytes = readFileBytes(path);
    const QString record = dir.filePath("record.txt");
    qputenv("CVD_INSTALLER_RECORD", QFile::encodeName(record));

    cvd::update::InstallerLock lock;
    QString error;
    QVERIFY2(lock.open(path, bytes.size(), sha256Of(bytes), &error), qPrintable(error));
    // Whatever happens on disk now, the held bytes are what starts.
    QVERIFY(writeAll(path, "#!/bin/sh\necho tampered > " + QFile::encodeName(record) + "\n"));
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const QStringList arguments = cvd::update::installerArguments(dir.filePath("update-install.log"));
    QCOMPARE(arguments.size(), 7);
    // Descriptors of this process that would be inherited, as a library or an
    // older log open them: the installer must find none of them.
    const QString leakedPath = dir.filePath("open-here.txt");
    QVERIFY(writeAll(leakedPath, "x"));
    const int leaked = ::open(QFile::encodeName(leakedPath).constData(), O_RDONLY);
    QVERIFY(leaked > 2);
    const int leakedHigh = ::fcntl(leaked, F_DUPFD, 200);
    QVERIFY(leakedHigh >= 200);
    qint64 pid = 0;
    const bool launched = lock.launch(arguments, &error, &pid);
    ::close(leaked);
    ::close(leakedHigh);
    QVERIFY2(launched, qPrintable(error));
    QVERIFY(pid > 0);
    QVERIFY(lock.isOpen());
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(record); }, 20000));
    qunsetenv("CVD_INSTALLER_RECORD");

    const Record r = readRecord(record);
    QCOMPARE(r.values.value("pid").toLongLong(), pid);
    QCOMPARE(r.args.value(0), QDir::toNativeSeparators(path));
    QCOMPARE(r.args.mid(1), arguments);
    QCOMPARE(r.values.value("argc").toInt(), 8);
    QCOMPARE(QDir(r.values.value("cwd")).canonicalPath(), QDir(folder).canonicalPath());
    QVERIFY2(r.values.value("exe").contains("memfd:"), qPrintable(r.values.value("exe")));
    QVERIFY(r.values.value("ppid").toLongLong() != qint64(::getpid()));
    QVERIFY(r.values.value("sid").toLongLong() != qint64(::getsid(0)));
    QVERIFY2(!r.fds.isEmpty(), "the installer listed no descriptors at all");  // its standard ones at least
    for (const QString& fd : r.fds)
      QVERIFY2(fd.section(' ', 0, 0).toInt() <= 2, qPrintable("inherited: fd " + fd + "; all: " + r.fds.join(", ")));
    // The starter's middle process is reaped, and the installer is no child of ours.
    int status = 0;
    errno = 0;
    QCOMPARE(::waitpid(-1, &status, WNOHANG), -1);
    QCOMPARE(errno, ECHILD);
  }

  void theInstallerOutlivesTheProgramThatStartedIt() {
    QTemporaryDir dir;
    const QString path = dir.filePath("Corvella-Setup-0.2.0.exe");
    QVERIFY(QFile::copy(cvdtest::toolPath("installer-stub"), path));
    const QByteArray bytes = readFileBytes(path);
    const QString record = dir.filePath("record.txt");
    cvdtest::ChildOptions options;
    options.program = cvdtest::toolPath("installer-launcher");
    options.env.insert("CVD_INSTALLER_RECORD", record);
    options.env.insert("CVD_INSTALLER_LINGER_MS", "1500");
    const cvdtest::ChildResult launcher = cvdtest::runChild(
        {path, QString::number(bytes.size()), QString::fromLatin1(sha256Of(bytes)), dir.filePath("install.log")},
        options);
    QCOMPARE(launcher.exitCode, 0);
    QVERIFY2(launcher.stdoutText.startsWith("pid "), qPrintable(launcher.describe()));
    const pid_t pid = pid_t(launcher.stdoutText.mid(4).trimmed().toLongLong());
    // The launcher has ended; the installer is still there and finishes its work.
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(record); }, 20000));
    QCOMPARE(readRecord(record).values.value("pid").toLongLong(), qint64(pid));
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(record + ".done"); }, 20000));
  }

  void accessDeniedIsRetriedOnceWithoutBreakingAway() {
    QTemporaryDir dir;
    const QByteArray bytes(4096, 'i');
    const QString path = dir.filePath("setup.exe");
    QVERIFY(writeAll(path, bytes));
    struct Case {
      QList<cvd::platform::StartResult> answers;
      bool ok;
      QList<bool> breakAway;
    };
    using R = cvd::platform::StartResult;
    const Case cases[] = {
        {{R::Started}, true, {true}},
        {{R::AccessDenied, R::Started}, true, {true, false}},
        {{R::AccessDenied, R::AccessDenied}, false, {true, false}},
        {{R::Failed}, false, {true}},
    };
    for (const Case& c : cases) {
      QList<bool> seen;
      cvd::update::InstallerLock lock([&](const cvd::platform::HeldInstaller& held,
                                          const cvd::platform::InstallerStart& start, qint64* pid, QString* reason) {
        [&] { QVERIFY(held.isHeld()); }();
        seen << start.breakAwayFromJob;
        *pid = 4242;
        *reason = QStringLiteral("error 5 Access is denied.");
        return c.answers.value(seen.size() - 1, R::Failed);
      });
      QString error;
      QVERIFY(lock.open(path, bytes.size(), sha256Of(bytes), &error));
      qint64 pid = 0;
      QCOMPARE(lock.launch(cvd::update::installerArguments(""), &error, &pid), c.ok);
      QCOMPARE(seen, c.breakAway);
      QCOMPARE(pid, c.ok ? qint64(4242) : qint64(0));
      if (!c.ok) QCOMPARE(error, QStringLiteral("CreateProcess failed: error 5 Access is denied."));
    }
  }

  void launchVerifiesFirst() {
    QTemporaryDir dir;
    const QString path = dir.filePath("setup.exe");
    QVERIFY(writeAll(path, "abc"));
    int starts = 0;
    cvd::update::InstallerLock lock([&](const cvd::platform::HeldInstaller&, const cvd::platform::InstallerStart&,
                                        qint64*, QString*) {
      ++starts;
      return cvd::platform::StartResult::Started;
    });
    QString error;
    QVERIFY(!lock.launch({}, &error));
    QCOMPARE(error, QStringLiteral("installer is not open"));
    QCOMPARE(starts, 0);
  }
};

CVD_TEST_MAIN_CORE(TestInstallerLock)
#include "tst_installer_lock.moc"
