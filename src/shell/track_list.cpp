/*
 * Builds the display text of subtitle tracks through a chain of fallbacks, where an empty string
 * from one step means that the next is tried.
 */
#include "shell/track_list.h"

#include <QLocale>

namespace cvd {

QString languageDisplayName(const QString& code) {
  if (code.isEmpty()) return {};
  const QLocale::Language language = QLocale::codeToLanguage(code, QLocale::AnyLanguageCode);
  // AnyLanguage is the answer to an unknown code, and the C locale is no language to show.
  if (language == QLocale::AnyLanguage || language == QLocale::C) return {};
  QString name = QLocale(language, QLocale::AnyScript, QLocale::AnyTerritory).nativeLanguageName();
  if (!name.isEmpty()) name[0] = name.at(0).toUpper();
  return name;
}

QString pageSubtitleLabel(const QString& title, const QString& lang, qint64 id) {
  QString label = title;
  if (label.isEmpty()) label = languageDisplayName(lang);
  if (label.isEmpty()) label = QStringLiteral("Дорожка %1").arg(id);
  return label;
}

}  // namespace cvd
