#pragma once
// Version texts, the identity of the running build and the built-in release
// key: what every update manifest is judged against.

#include "core/config.h"
#include "core/version.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace cvd::update {

// "MAJOR.MINOR.PATCH": each part "0" or up to nine digits without a leading
// zero, the whole text and nothing else; nothing when it does not match.
std::optional<Version> parseVersion(const QString& text);

// "win", "x64", the channel as given and the program's own version.
BuildIdentity currentBuild(const QString& channel);

// A fresh copy of the 32 raw bytes of the Ed25519 key that signs releases.
QByteArray releasePublicKey();

}  // namespace cvd::update
