#pragma once
// An X server of the test's own (Xvfb), for children whose screen captures
// must see only their own windows: the tests of one run share the display
// they were started on, and a window of another test may lie over theirs.

#include <QProcess>
#include <QString>

namespace cvdtest {

class PrivateDisplay {
 public:
  // Starts Xvfb on a free display number (the server picks it) with one
  // screen of the given geometry, e.g. "1280x800x24".
  explicit PrivateDisplay(const QString& screen = QStringLiteral("1280x800x24"));
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  bool isValid() const { return !name_.isEmpty(); }
  // The value for DISPLAY, e.g. ":3"; empty when the server did not start.
  QString name() const { return name_; }
  QString error() const { return error_; }

 private:
  QProcess server_;
  QString name_;
  QString error_;
};

}  // namespace cvdtest
