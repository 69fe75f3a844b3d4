#pragma once
// How the page's track list names a subtitle track of the media player: its
// title, else its language in that language, else its number.

#include <QString>
#include <QtGlobal>

namespace cvd {

// The native name of the language a code (two- or three-letter, or legacy)
// stands for, first letter upper-cased ("rus" -> "Русский"); empty when the
// code names no language.
QString languageDisplayName(const QString& code);

// The title; else languageDisplayName of lang; else "Дорожка <id>".
QString pageSubtitleLabel(const QString& title, const QString& lang, qint64 id);

}  // namespace cvd
