#pragma once
// Runs a program (by default corvella-desktop) as a child process and
// collects what it left behind. The wait spins the caller's event loop, so
// servers and seeders living in the test process keep answering the child.

#include <QMap>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace cvdtest {

struct ChildOptions {
  QString program;                 // empty: the corvella-desktop binary under test
  QMap<QString, QString> env;      // added to (or replacing in) the test's environment
  QStringList unsetEnv;            // removed from the environment
  QString workingDir;              // empty: the test's current folder
  int timeoutMs = 120000;          // then the child is killed
  QString logFile;                 // read after the child ended, when given
  // When the child's stderr first holds this text, it gets `signalNumber`
  // (SIGTERM, SIGINT, ...): a run stopped from outside at a known point.
  QString signalOnStderr;
  // Or when it holds `signalAfterMatches` matches of this pattern (lines
  // that must come a number of times).
  QRegularExpression signalOnStderrPattern;
  int signalAfterMatches = 1;
  int signalNumber = 0;
};

struct ChildResult {
  bool started = false;
  bool timedOut = false;
  bool crashed = false;            // ended by a signal (also after a time-out)
  int exitCode = -1;
  QString stdoutText;
  QString stderrText;
  QString logText;                 // empty when no log file was given or it is missing
  bool logExists = false;
  bool signalled = false;          // signalOnStderr was seen and the signal sent
  QString error;                   // why the child did not start

  // One text naming the exit code and the last lines of both streams, for
  // failure messages.
  QString describe() const;
};

ChildResult runChild(const QStringList& args, const ChildOptions& options = {});

// The environment runChild gives its child, for a child the test starts and
// waits for itself: the test's own with `options.env` and `options.unsetEnv`
// applied, loopback networking only, and what the leak check needs.
QProcessEnvironment childEnvironment(const ChildOptions& options = {});

// Options for a run of the program's window on the X display `display`, with
// `home` as its home and XDG folders and home/run.log as its log.
ChildOptions windowRunOptions(const QString& display, const QString& home);

// The whole text of a file; empty when it cannot be read.
QString readTextFile(const QString& path);
// A file's bytes, empty when it cannot be read.
QByteArray readFileBytes(const QString& path);

// The path of the corvella-desktop binary under test.
QString programPath();

// The path of a helper program of the test kit ("cvd-" + name, from tests/tools).
QString toolPath(const QString& name);

}  // namespace cvdtest
