#pragma once
// The signed update manifest, the envelope it arrives in, and the verdict on
// it for the running build. These rules are the updater's trust boundary:
// nothing from the network is used before they accepted it.

#include "core/config.h"
#include "core/version.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <optional>

namespace cvd::update {

inline constexpr qsizetype kMaxEnvelopeBytes = 262144;
inline constexpr qint64 kMaxInstallerBytes = qint64(1) << 31;

struct Manifest {
  Version version;
  QString platform;
  QString arch;
  QString channel;
  QString file;
  qint64 size = 0;
  QByteArray sha256;  // 64 lower-case hexadecimal characters
  QString notes;
  bool mandatory = false;
  std::optional<Version> minVersion;
  QString publishedAt;
  QByteArray manifestBytes;  // exactly the bytes that were signed
  QByteArray signature;      // 64 raw bytes
};

struct ManifestDecision {
  enum Verdict { Offer = 0, Manual = 1, Ignore = 2, Reject = 3 };
  Verdict verdict = Reject;
  QString reason;
  Manifest manifest;  // the fields read before the verdict was reached
};

// The manifest text and the signature out of the update API's answer; the
// outputs are written only on success.
bool parseEnvelope(const QByteArray& body, QByteArray& manifestBytes, QByteArray& signature,
                   QString* error = nullptr);

// The signature first; only signed bytes are read and judged.
ManifestDecision verifyManifest(const QByteArray& manifestBytes, const QByteArray& signature,
                                const QByteArray& publicKey, const BuildIdentity& build);

// Reads and judges bytes that were verified when they arrived; checks no signature.
ManifestDecision evaluateManifest(const QByteArray& manifestBytes, const BuildIdentity& build);

// A plain file name ending in the platform's installer extension.
bool isAllowedInstallerName(const QString& name, const QString& extension);
QString installerExtension(const QString& platform);

}  // namespace cvd::update

Q_DECLARE_METATYPE(cvd::update::Manifest)
