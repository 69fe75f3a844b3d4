#include "core/log.h"

#include "platform/file_lock.h"
#include "platform/os_name.h"
#include "platform/regular_file.h"

#include <QDir>
#include <QFileInfo>
#include <QSysInfo>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace cvd {
namespace {

// Constant-initialised so that lines logged during static initialisation of
// other files, or from threads still running at exit, find a valid state.
std::mutex g_logMutex;
bool g_clockStarted = false;
std::chrono::steady_clock::time_point g_clockStart;
// Never closed: every line is flushed, and the process exit closes it.
std::FILE* g_logFile = nullptr;
// Held on the log file for the whole run: a second instance started meanwhile
// writes a file of its own instead of emptying this one and splicing its lines in.
platform::FileLock g_logLock;
constexpr int kLogFileTries = 20;

// "last.log" -> "last-2.log"
QString numberedLogPath(const QString& path, int n) {
  const QFileInfo info(path);
  const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
  return QDir(info.path()).filePath(QStringLiteral("%1-%2%3").arg(info.completeBaseName(), QString::number(n), suffix));
}

double elapsedLocked() {
  const auto now = std::chrono::steady_clock::now();
  if (!g_clockStarted) {
    g_clockStart = now;
    g_clockStarted = true;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - g_clockStart).count();
  return double(ns) / 1e9;
}

// Controls, line and paragraph separators, and the invisible format
// characters (bidirectional overrides and isolates, the byte-order mark, zero
// widths, tags) that can make a line read differently from what it holds.
bool needsEscape(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  if (c < 0xad) return false;
  return c == 0x2028 || c == 0x2029 || QChar::category(c) == QChar::Other_Format;
}

// The code point at i, a surrogate pair taken whole; `units` gets its length.
char32_t codePointAt(const QString& s, qsizetype i, int* units) {
  const QChar c = s.at(i);
  if (c.isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) {
    *units = 2;
    return QChar::surrogateToUcs4(c, s.at(i + 1));
  }
  *units = 1;
  return c.unicode();
}

// Messages carry outside text (torrent names, tracker and player messages,
// page texts): such characters are written as escapes so that no message can
// start a line of its own, rewrite the terminal or reorder what is shown.
// The escapes are JSON's, so a JSON message stays valid JSON.
QString escapeControls(const QString& message) {
  qsizetype first = 0;
  int units = 1;
  while (first < message.size() && !needsEscape(codePointAt(message, first, &units))) first += units;
  if (first >= message.size()) return message;

  QString out = message.left(first);
  out.reserve(message.size() + 16);
  for (qsizetype i = first; i < message.size(); i += units) {
    const char32_t c = codePointAt(message, i, &units);
    if (!needsEscape(c)) {
      out += message.mid(i, units);
    } else if (c == '\n') {
      out += QLatin1String("\\n");
    } else if (c == '\r') {
      out += QLatin1String("\\r");
    } else if (c == '\t') {
      out += QLatin1String("\\t");
    } else {
      for (qsizetype u = i; u < i + units; ++u)
        out += QStringLiteral("\\u%1").arg(uint(message.at(u).unicode()), 4, 16, QLatin1Char('0'));
    }
  }
  return out;
}

const char* qtTypeName(QtMsgType type) {
  switch (type) {
    case QtDebugMsg: return "debug";
    case QtWarningMsg: return "warning";
    case QtCriticalMsg: return "critical";
    case QtFatalMsg: return "fatal";
    case QtInfoMsg: return "info";
  }
  return "debug";
}

}  // namespace

double elapsedSeconds() {
  std::lock_guard lock(g_logMutex);
  return elapsedLocked();
}

QByteArray formatLogLine(double seconds, const QString& message) {
  QByteArray line = QStringLiteral("[t=%1] %2")
                        .arg(QStringLiteral("%1").arg(seconds, 7, 'f', 2), escapeControls(message))
                        .toUtf8();
  line += '\n';
  return line;
}

void logLine(const QString& message) {
  const QByteArray line = formatLogLine(elapsedSeconds(), message);
  std::lock_guard lock(g_logMutex);
  // One write per output keeps each line whole even beside other processes
  // sharing the same stderr.
  std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
  std::fflush(stderr);
  if (g_logFile) {
    std::fwrite(line.constData(), 1, size_t(line.size()), g_logFile);
    std::fflush(g_logFile);
  }
}

void openLogFile(const QString& path) {
  QString note;
  {
    std::lock_guard lock(g_logMutex);
    elapsedLocked();
    if (path.isEmpty() || g_logFile) return;
    QString chosen = path;
    for (int n = 2;; ++n) {
      // A file that cannot be locked at all is still written, as before locks.
      if (g_logLock.take(chosen, platform::FileLock::Kind::Exclusive, true) !=
          platform::FileLock::Result::HeldElsewhere)
        break;
      if (n > kLogFileTries) {
        chosen.clear();
        break;
      }
      chosen = numberedLogPath(path, n);
    }
    if (chosen.isEmpty()) {
      note = QStringLiteral("log: %1 and its numbered neighbours are in use by other running instances; "
                            "this run logs to stderr only")
                 .arg(path);
    } else {
      // Close-on-exec: a program started from here (the installer) never holds the run's log.
      g_logFile = platform::openLogStream(chosen);
      if (!g_logFile) g_logLock.release();
      if (g_logFile && chosen != path)
        note = QStringLiteral("log: %1 is in use by another running instance; this run logs to %2").arg(path, chosen);
    }
  }
  if (!note.isEmpty()) logLine(note);
}

void installMessageHandler() { qInstallMessageHandler(qtMessageHandler); }

void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtDebugMsg &&
      !(context.category && std::strncmp(context.category, "qt.webenginecontext", 19) == 0)) {
    return;
  }
  logLine(QStringLiteral("qt-%1: %2").arg(QLatin1String(qtTypeName(type)), message));
}

QString appVersion() { return QStringLiteral("0.1.3"); }

QString productToken() { return QStringLiteral("CorvellaDesktop/") + appVersion(); }

QString architectureName(const QString& buildArch) {
  return buildArch == QLatin1String("x86_64") ? QStringLiteral("x64") : buildArch;
}

QString platformDescription() {
  return QStringLiteral("%1 (%2; %3)")
      .arg(productToken(), platform::osName(), architectureName(QSysInfo::buildCpuArchitecture()));
}

}  // namespace cvd
