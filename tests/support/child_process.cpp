/*
 * Runs a program as a child process with a prepared environment and gathers its exit state, output
 * and log file into one result. The run blocks in a local event loop until the child ends or its
 * time is up, and can send a signal once chosen text appears on stderr. A child that overstays has
 * its threads printed before it is killed. The result can describe itself briefly enough for a
 * test failure message.
 */
#include "support/child_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTimer>

#include <cstdio>

#include <csignal>
#include <sys/types.h>

namespace cvdtest {

QString programPath() { return QStringLiteral(CVD_TEST_BINARY); }

// The two literals join at compile time, so the name "x" gives the tools folder followed by
// "/cvd-x".
QString toolPath(const QString& name) { return QStringLiteral(CVD_TOOLS_DIR "/cvd-") + name; }

namespace {

// A failure message of Qt Test holds about 1 KiB: the end of a stream, where
// a run stopped or hung, is what is worth those bytes.
QString streamTail(const QString& text) {
  constexpr int kLines = 6;
  constexpr int kLineChars = 140;
  QStringList lines = text.split(QLatin1Char('\n'));
  // Text ending in a newline splits into one extra empty piece, which would otherwise use up one
  // of the six lines.
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  // With 10 lines, 4 are dropped and the loop prints indexes 4 to 9; with 6 or fewer nothing is
  // dropped and no note appears.
  const int dropped = qMax(0, int(lines.size()) - kLines);
  QString out = dropped ? QStringLiteral("(%1 earlier lines)\n").arg(dropped) : QString();
  for (int i = dropped; i < lines.size(); ++i) {
    const QString& line = lines.at(i);
    out += line.size() > kLineChars ? line.left(kLineChars) + QStringLiteral("…") : line;
    out += QLatin1Char('\n');
  }
  return out;
}

// Where each thread of a child that ran past its time stands, printed to the
// test's own output before the child is killed: a hang seen once on a loaded
// machine is then a stack to read, not a guess. Needs gdb; without it, or
// when it may not attach, the kernel's wait point of each thread is printed.
void printThreadsOfHungChild(qint64 pid) {
  std::fprintf(stderr, "--- child %lld ran past its time; its threads ---\n", static_cast<long long>(pid));
  const QString gdb = QStandardPaths::findExecutable(QStringLiteral("gdb"));
  if (!gdb.isEmpty()) {
    QProcess attach;
    attach.setProcessChannelMode(QProcess::MergedChannels);
    attach.start(gdb, {QStringLiteral("-batch"), QStringLiteral("-nx"), QStringLiteral("-p"), QString::number(pid),
                       QStringLiteral("-ex"), QStringLiteral("thread apply all bt 30")});
    if (attach.waitForFinished(60000)) {
      const QByteArray out = attach.readAll();
      // Finishing alone does not show that gdb could attach, so its output must name a thread;
      // otherwise the listing from /proc below follows.
      if (out.contains("Thread ")) {
        std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
        std::fflush(stderr);
        return;
      }
    } else {
      attach.kill();
      attach.waitForFinished(5000);
    }
  }
  const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
  for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    const auto read = [&](const char* name) {
      QFile f(tasks + QLatin1Char('/') + tid + QLatin1Char('/') + QLatin1String(name));
      return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
    };
    std::fprintf(stderr, "%s %s wchan=%s\n", qPrintable(tid), qPrintable(read("comm")), qPrintable(read("wchan")));
  }
  std::fflush(stderr);
}

}  // namespace

// Stays readable for each outcome: a child that never started has only its error text, and a
// timed-out one shows no exit code.
QString ChildResult::describe() const {
  QString text;
  if (!started) return QStringLiteral("child did not start: ") + error;
  text += timedOut ? QStringLiteral("timed out") : QStringLiteral("exit code %1").arg(exitCode);
  if (crashed) text += QStringLiteral(" (crashed)");
  text += QStringLiteral("\n--- stdout ---\n") + streamTail(stdoutText);
  text += QStringLiteral("--- stderr ---\n") + streamTail(stderrText);
  return text;
}

QProcessEnvironment childEnvironment(const ChildOptions& options) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The program under test never reaches past loopback: no DHT, no routers.
  env.insert(QStringLiteral("CVD_TEST_LOOPBACK_NETWORK"), QStringLiteral("1"));
  // Removal comes before insertion, so a name in both lists ends up set. Both come after the
  // loopback variable, so the options can also change that one.
  for (const QString& name : options.unsetEnv) env.remove(name);
  for (auto it = options.env.cbegin(); it != options.env.cend(); ++it) env.insert(it.key(), it.value());
  return env;
}

ChildResult runChild(const QStringList& args, const ChildOptions& options) {
  ChildResult result;
  QProcess process;
  process.setProcessEnvironment(childEnvironment(options));
  if (!options.workingDir.isEmpty()) process.setWorkingDirectory(options.workingDir);
  process.setProgram(options.program.isEmpty() ? programPath() : options.program);
  process.setArguments(args);

  QEventLoop loop;
  // The child may end while waitForStarted is still running, and quitting a loop that has not
  // begun has no effect. This flag keeps the loop from then being entered and idling until the
  // deadline.
  bool done = false;
  QObject::connect(&process, &QProcess::finished, &loop, [&] { done = true; loop.quit(); });
  QObject::connect(&process, &QProcess::errorOccurred, &loop, [&](QProcess::ProcessError e) {
    // Other errors do not end the wait: after a crash, for instance, the finished signal still
    // follows.
    if (e == QProcess::FailedToStart) {
      done = true;
      loop.quit();
    }
  });
  // Reading takes the bytes out of the process, so they are kept here for the final result.
  // Searching the whole text also finds a marker that arrived split over two reads.
  QByteArray stderrSoFar;
  QObject::connect(&process, &QProcess::readyReadStandardError, &loop, [&] {
    stderrSoFar += process.readAllStandardError();
    const auto reached = [&] {
      if (!options.signalOnStderr.isEmpty()) return stderrSoFar.contains(options.signalOnStderr.toUtf8());
      // An empty expression would match everywhere, so it counts as no condition. The plain text
      // above takes precedence when both are given.
      if (options.signalOnStderrPattern.pattern().isEmpty()) return false;
      // Matches are counted from the start each time: with signalAfterMatches at 3, two matches in
      // one read and a third in a later one reach the count.
      int matches = 0;
      for (auto it = options.signalOnStderrPattern.globalMatch(QString::fromUtf8(stderrSoFar)); it.hasNext(); it.next())
        ++matches;
      return matches >= options.signalAfterMatches;
    };
    // Once a signal has been delivered, later output sends no second one; after a failed kill the
    // next output tries again.
    if (result.signalled || !reached()) return;
    result.signalled = ::kill(pid_t(process.processId()), options.signalNumber) == 0;
  });
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &loop, [&] { loop.quit(); });

  process.start();
  if (!process.waitForStarted(30000)) {
    result.error = process.errorString();
    return result;
  }
  result.started = true;
  // A child that reads its standard input gets end of file instead of waiting for data that never
  // comes.
  process.closeWriteChannel();
  // The clock starts only now, so time spent starting the child is not taken from its allowance.
  deadline.start(options.timeoutMs);
  if (!done) loop.exec();

  if (!done) {
    result.timedOut = true;
    // Must come before the kill, as the stacks can be read only from a live process.
    printThreadsOfHungChild(process.processId());
    process.kill();
    process.waitForFinished(10000);
  }
  result.crashed = process.exitStatus() == QProcess::CrashExit;
  // A child killed here for overstaying normally counts as crashed too, so describe() may say
  // "timed out (crashed)". In both cases -1 replaces an exit code that would mean nothing.
  result.exitCode = result.timedOut || result.crashed ? -1 : process.exitCode();
  result.stdoutText = QString::fromUtf8(process.readAllStandardOutput());
  // Joins what the handler already took with whatever is still buffered.
  result.stderrText = QString::fromUtf8(stderrSoFar + process.readAllStandardError());

  if (!options.logFile.isEmpty()) {
    QFile log(options.logFile);
    // Recorded apart from the text, so that an empty or unreadable log can be told from an absent
    // one.
    result.logExists = log.exists();
    if (log.open(QIODevice::ReadOnly)) result.logText = QString::fromUtf8(log.readAll());
  }
  return result;
}

ChildOptions windowRunOptions(const QString& display, const QString& home) {
  ChildOptions options;
  options.env = {{QStringLiteral("DISPLAY"), display},
                 {QStringLiteral("HOME"), home},
                 {QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config")},
                 {QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data")},
                 {QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache")}};
#ifdef CVD_SANITIZED
  // The web engine's own allocations trip this check under the sanitizers.
  options.env[QStringLiteral("ASAN_OPTIONS")] =
      qEnvironmentVariable("ASAN_OPTIONS") + QStringLiteral(":new_delete_type_mismatch=0");
#endif
  // With these inherited, Qt could choose another platform than the X display given above.
  options.unsetEnv = {QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("WAYLAND_DISPLAY")};
  options.logFile = home + QStringLiteral("/run.log");
  return options;
}

// A file that cannot be opened gives the same empty result as an empty file.
QString readTextFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QByteArray readFileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace cvdtest
