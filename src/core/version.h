#pragma once
// The version value the updater compares and prints; the text grammar lives
// with the updater (cvd::update::parseVersion).

#include <QString>
#include <QtGlobal>

namespace cvd::update {

struct Version {
  quint32 major = 0;
  quint32 minor = 0;
  quint32 patch = 0;

  int compare(const Version& other) const {
    const quint32 a[] = {major, minor, patch};
    const quint32 b[] = {other.major, other.minor, other.patch};
    for (int i = 0; i < 3; ++i) {
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
  }
  QString toString() const { return QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(patch); }

  friend bool operator==(const Version& a, const Version& b) { return a.compare(b) == 0; }
  friend bool operator<(const Version& a, const Version& b) { return a.compare(b) < 0; }
  friend bool operator<=(const Version& a, const Version& b) { return a.compare(b) <= 0; }
};

}  // namespace cvd::update
