#include "update/version.h"

#include "core/log.h"

#include <QRegularExpression>

namespace cvd::update {

std::optional<Version> parseVersion(const QString& text) {
  // Anchored over the whole text: a plain "$" would also accept a final "\n".
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
      QStringLiteral("(0|[1-9][0-9]{0,8})\\.(0|[1-9][0-9]{0,8})\\.(0|[1-9][0-9]{0,8})")));
  const QRegularExpressionMatch m = pattern.match(text);
  if (!m.hasMatch()) return std::nullopt;
  // At most nine digits each, so every part fits an unsigned 32-bit number.
  Version v;
  v.major = m.captured(1).toUInt();
  v.minor = m.captured(2).toUInt();
  v.patch = m.captured(3).toUInt();
  return v;
}

BuildIdentity currentBuild(const QString& channel) {
  BuildIdentity build;
  build.platform = QStringLiteral("win");
  build.arch = QStringLiteral("x64");
  build.channel = channel;
  build.currentVersion = parseVersion(appVersion()).value_or(Version{});
  return build;
}

}  // namespace cvd::update
