#pragma once
// A stand-in for the system browser: an "xdg-open" that records each address
// it is given (one line per call) instead of opening it. Its folder goes first
// on PATH of the test process, so Qt's openUrl and every child started later
// find it before any real opener; no test ever starts a browser.

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace cvdtest {

class BrowserStub {
 public:
  // Writes the stub and puts its folder first on PATH; call before the first
  // QDesktopServices::openUrl of the process (Qt remembers the opener it found).
  BrowserStub();

  bool isValid() const { return ok_; }
  QString binDir() const;   // for ChildOptions::env["PATH"] = binDir() + ":" + ...
  // The addresses recorded so far, in call order.
  QStringList opened() const;
  // Runs the event loop until at least count addresses are recorded.
  bool waitForOpened(int count, int timeoutMs = 15000) const;

 private:
  QTemporaryDir dir_;
  bool ok_ = false;
};

}  // namespace cvdtest
