/*
 * Turns an update response into a verdict for the running build. The response is split into
 * manifest bytes and a signature, the signature is checked over exactly those bytes, and only then
 * are they parsed and judged. Apart from the pattern of the file name, fields are checked before
 * the manifest is compared with the build, so a malformed one is rejected even if it is meant for
 * another platform. evaluateManifest checks no signature itself; verifyManifest is the way in for
 * bytes from the network.
 */
#include "update/manifest.h"

#include "update/crypto.h"
#include "update/version.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>

#include <cmath>

namespace cvd::update {
namespace {

bool fail(QString* error, const QString& text) {
  if (error) *error = text;
  return false;
}

// Takes the decision by value and hands it back, so the manifest fields read so far travel with
// the verdict, on a rejection too.
ManifestDecision decide(ManifestDecision d, ManifestDecision::Verdict verdict, const QString& reason) {
  d.verdict = verdict;
  d.reason = reason;
  return d;
}

ManifestDecision reject(const ManifestDecision& d, const QString& reason) {
  return decide(d, ManifestDecision::Reject, reason);
}

bool isLowerHexDigest(const QString& text) {
  // The anchors tie the match to the whole text; without them, a longer text that merely contains
  // 64 such characters would pass.
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
  return pattern.match(text).hasMatch();
}

}  // namespace

bool parseEnvelope(const QByteArray& body, QByteArray& manifestBytes, QByteArray& signature, QString* error) {
  // Checked before parsing, so an oversized body costs no JSON work.
  if (body.size() > kMaxEnvelopeBytes) return fail(error, QStringLiteral("response too large"));
  QJsonParseError parseError;
  const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
  if (parseError.error != QJsonParseError::NoError || !doc.isObject())
    return fail(error, QStringLiteral("response is not a JSON object (%1)").arg(parseError.errorString()));
  const QJsonObject envelope = doc.object();
  const QJsonValue manifest = envelope.value(QLatin1String("manifest"));
  if (!manifest.isString()) return fail(error, QStringLiteral("response has no manifest string"));
  const QJsonValue sig = envelope.value(QLatin1String("signature"));
  if (!sig.isString()) return fail(error, QStringLiteral("response has no signature string"));
  // With this option a stray character is an error; by default Qt skips it and decodes the rest.
  const auto decoded =
      QByteArray::fromBase64Encoding(sig.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.size() != 64)
    return fail(error, QStringLiteral("signature is not base64 of 64 bytes"));
  // The manifest travels as a string inside the JSON, so its text arrives exactly as signed. As a
  // nested object it would have to be written out again, and spacing or key order could change.
  // Both results are set only after the last check, so a failure leaves the caller's values alone.
  manifestBytes = manifest.toString().toUtf8();
  signature = decoded.decoded;
  return true;
}

ManifestDecision verifyManifest(const QByteArray& manifestBytes, const QByteArray& signature,
                                const QByteArray& publicKey, const BuildIdentity& build) {
  QString error;
  // On a bad signature the manifest bytes are never parsed, and the decision carries a default
  // manifest.
  if (!verifyEd25519(publicKey, manifestBytes, signature, &error))
    return reject(ManifestDecision{}, QStringLiteral("bad signature: %1").arg(error));
  ManifestDecision d = evaluateManifest(manifestBytes, build);
  // Set whatever the verdict is, next to the bytes it belongs to.
  d.manifest.signature = signature;
  return d;
}

ManifestDecision evaluateManifest(const QByteArray& manifestBytes, const BuildIdentity& build) {
  ManifestDecision d;
  QJsonParseError parseError;
  const QJsonDocument doc = QJsonDocument::fromJson(manifestBytes, &parseError);
  if (parseError.error != QJsonParseError::NoError || !doc.isObject())
    return reject(d, QStringLiteral("manifest is not a JSON object"));
  const QJsonObject o = doc.object();
  // Refers into d, so each return below carries the fields filled in up to that point.
  Manifest& m = d.manifest;
  m.manifestBytes = manifestBytes;

  const QJsonValue version = o.value(QLatin1String("version"));
  if (!version.isString()) return reject(d, QStringLiteral("manifest.version missing"));
  const std::optional<Version> parsed = parseVersion(version.toString());
  // The quoted text is cut to 40 characters, so a long value cannot swamp the message.
  if (!parsed)
    return reject(d, QStringLiteral("manifest.version '%1' is not MAJOR.MINOR.PATCH").arg(version.toString().left(40)));
  m.version = *parsed;

  struct TextField {
    const char* key;
    QString* target;
  };
  // The digest has no target, because its text waits in sha256Text until its form has been
  // checked. The other fields go straight into the manifest.
  const TextField texts[] = {{"platform", &m.platform}, {"arch", &m.arch},       {"channel", &m.channel},
                             {"file", &m.file},         {"sha256", nullptr},     {"publishedAt", &m.publishedAt}};
  QString sha256Text;
  for (const TextField& f : texts) {
    const QJsonValue v = o.value(QLatin1String(f.key));
    if (!v.isString()) return reject(d, QStringLiteral("manifest.%1 missing").arg(QLatin1String(f.key)));
    (f.target ? *f.target : sha256Text) = v.toString();
  }

  const QJsonValue notes = o.value(QLatin1String("notes"));
  // Notes may be absent or null and then keep their default; another type is a rejection.
  if (notes.isString()) {
    m.notes = notes.toString();
  } else if (!notes.isNull() && !notes.isUndefined()) {
    return reject(d, QStringLiteral("manifest.notes is not a string"));
  }

  const QJsonValue mandatory = o.value(QLatin1String("mandatory"));
  // Must be present, unlike notes and minVersion: a missing value is rejected and not taken for
  // false.
  if (!mandatory.isBool()) return reject(d, QStringLiteral("manifest.mandatory is not a boolean"));
  m.mandatory = mandatory.toBool();

  const QJsonValue minVersion = o.value(QLatin1String("minVersion"));
  if (minVersion.isString()) {
    m.minVersion = parseVersion(minVersion.toString());
    // An unset minVersion means no lower limit, so a text that does not parse has to be rejected
    // here or the limit would silently disappear.
    if (!m.minVersion) return reject(d, QStringLiteral("manifest.minVersion is not MAJOR.MINOR.PATCH"));
  } else if (!minVersion.isNull() && !minVersion.isUndefined()) {
    return reject(d, QStringLiteral("manifest.minVersion is neither a string nor null"));
  }

  const QJsonValue size = o.value(QLatin1String("size"));
  if (!size.isDouble()) return reject(d, QStringLiteral("manifest.size is not a number"));
  // The range is checked on the JSON number itself, before it becomes an integer.
  const double bytes = size.toDouble();
  // Converting a double that does not fit into qint64 is undefined, so the range has to hold
  // first. The floor test refuses fractions: 1024 passes, 1024.5 does not.
  if (!(bytes >= 1.0 && bytes <= double(kMaxInstallerBytes) && std::floor(bytes) == bytes))
    return reject(d, QStringLiteral("manifest.size %1 out of range (1 .. 2 GiB)").arg(QString::number(bytes, 'f', 0)));
  m.size = qint64(bytes);

  if (!isLowerHexDigest(sha256Text)) return reject(d, QStringLiteral("manifest.sha256 is not 64 lowercase hex chars"));
  m.sha256 = sha256Text.toLatin1();

  // A well-formed manifest for another target is ignored, not rejected. This comes before the file
  // name check, so from here on the build's platform is also the manifest's and gives the right
  // extension.
  if (m.platform != build.platform || m.arch != build.arch || m.channel != build.channel) {
    return decide(d, ManifestDecision::Ignore,
                  QStringLiteral("for %1/%2/%3, this build is %4/%5/%6")
                      .arg(m.platform.left(16), m.arch.left(16), m.channel.left(16), build.platform, build.arch,
                           build.channel));
  }
  const QString extension = installerExtension(build.platform);
  if (!isAllowedInstallerName(m.file, extension))
    return reject(d, QStringLiteral("manifest.file '%1' is not an allowed .%2 name").arg(m.file.left(160), extension));
  // An equal version is not newer: with 1.4.0 running, 1.4.0 and 1.3.9 are ignored and 1.4.1 goes
  // on.
  if (m.version.compare(build.currentVersion) <= 0) {
    return decide(d, ManifestDecision::Ignore,
                  QStringLiteral("version %1 is not newer than the running %2")
                      .arg(m.version.toString(), build.currentVersion.toString()));
  }
  // Reached only for a newer version. With a minVersion of 1.3.0, a running 1.2.0 has to be
  // updated by hand, while 1.3.0 itself is enough for an offer.
  if (m.minVersion && build.currentVersion.compare(*m.minVersion) < 0) {
    return decide(d, ManifestDecision::Manual,
                  QStringLiteral("version %1 needs at least %2 to update in place (running %3)")
                      .arg(m.version.toString(), m.minVersion->toString(), build.currentVersion.toString()));
  }
  return decide(d, ManifestDecision::Offer,
                QStringLiteral("version %1 (%2, %3 bytes)%4")
                    .arg(m.version.toString(), m.file, QString::number(m.size),
                         m.mandatory ? QStringLiteral(", mandatory") : QString()));
}

// The pattern admits no slash, backslash or space, so a name cannot carry a folder, and it cannot
// begin with a dot or a dash. The separate ".." test is needed because the pattern alone would
// accept "a..exe". The extension must match in case as well, so "Setup.EXE" is refused.
bool isAllowedInstallerName(const QString& name, const QString& extension) {
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9][A-Za-z0-9._-]{0,150}\\.(exe|dmg)")));
  const QRegularExpressionMatch m = pattern.match(name);
  return m.hasMatch() && m.captured(1) == extension && !name.contains(QLatin1String(".."));
}

// Every platform other than "mac" gets "exe". The result has to be one of the two endings in the
// pattern above, or no name would be allowed.
QString installerExtension(const QString& platform) {
  return platform == QLatin1String("mac") ? QStringLiteral("dmg") : QStringLiteral("exe");
}

}  // namespace cvd::update
