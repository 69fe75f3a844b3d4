#pragma once
// Where the updater may fetch from: https anywhere, plain http only on the
// local machine, and redirects only within the base address's origin.

#include <QString>
#include <QUrl>

namespace cvd::update {

// Whether the address may be used at all; the reason goes to *error when refused.
bool isAllowedUpdateUrl(const QUrl& url, QString* error = nullptr);

// Same scheme, host and effective port, and no user info on the candidate.
bool sameOrigin(const QUrl& reference, const QUrl& candidate);

// The explicit port, else 443 for https and 80 for everything else.
int effectivePort(const QUrl& url);

}  // namespace cvd::update
