/*
 * Checks the updater's rules against fixed data and reports the outcome through the log and an
 * exit code. runUpdateSelfTest clears two shared counters, then runs the crypto, manifest, policy
 * and installer lock groups; their results pass through selfTestCheck, which counts and logs
 * without stopping at a failure. The manifest group starts from one signed sample: signature
 * checks use its exact bytes, while rule checks edit a parsed copy and skip the signature, which
 * could no longer match. The lock group works on a real file in a temporary directory.
 */
#include "update/update_selftest.h"

#include "core/config.h"
#include "core/log.h"
#include "update/address_rules.h"
#include "update/crypto.h"
#include "update/installer_lock.h"
#include "update/updater.h"
#include "update/version.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <functional>

namespace cvd::update {
namespace {

// Both counters are shared by the groups and are plain integers, so checks must run on one thread.
// Results counted before runUpdateSelfTest starts are lost, because it sets both to zero.
int passedCount = 0;
int failedCount = 0;

// Key, message and signature are hexadecimal text and go through hexBytes before use.
struct TestVector {
  const char* name;
  const char* key;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1.
const TestVector kVectors[] = {
    {"RFC 8032 TEST 1 (empty message)", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"RFC 8032 TEST 2 (1 byte)", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"RFC 8032 TEST 3 (2 bytes)", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
};

// The group order L, least significant byte first.
const char kGroupOrderHex[] = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

// The sample manifest, exactly as signed: compact JSON, 285 bytes in UTF-8.
const char kSampleManifest[] =
    "{\"version\":\"0.2.0\",\"platform\":\"win\",\"arch\":\"x64\",\"channel\":\"stable\",\"file\":\"Corvella-Setup-0.2.0."
    "exe\",\"size\":1234567,\"sha256\":\"abababababababababababababababababababababababababababababababab\",\"notes\":"
    "\"\xd0\xa2\xd0\xb5\xd1\x81\xd1\x82\",\"mandatory\":false,\"minVersion\":null,\"publishedAt\":\"2026-11-26T12:00:00Z\"}";

// Two key pairs made for these checks; only their public halves and their
// signatures of the sample bytes are kept.
const char kTestKeyA[] = "1fd8376423ad366f49259f760bb41ea1863a6498fc5470b5b1efa53da60a2d74";
// Signs the exact bytes of kSampleManifest under key A. Any edit to the sample, even to spacing or
// member order, makes this and signature B useless until new ones are made.
const char kSignatureA[] =
    "73ac14e0d13f13de7cf71617bd0dfe7593b389290e92a96c37e87aa89907d327bda429aa34a9d84477886d2707c52943325778bfb5e19c5b7ad"
    "de56fd2ea2e01";
// A second valid pair makes it possible to present a genuine signature under the wrong key, which
// a damaged signature would not test.
const char kTestKeyB[] = "3ce54466c4c7fff81bd4eba96429aaa4eec73fc67c3c84aeeb24aa7e7b8f404f";
const char kSignatureB[] =
    "f566cb139f8105c528fbb07bdee6e92321109205cfa1fdd8bda8492b1433e855ebf6e475d73ba2642615ab2eba8ac769862318667c9c172ada"
    "d37a0a08ef8905";

// The published form of the release key.
const char kReleaseKeyText[] = "OMqEkrhduYiqeotGiDCYTmd4y8LI/qTRv8Qhcnbul8g=";

// Public names that are no loopback names.
const char kHostA[] = "cdn.example.org";
const char kHostB[] = "cdn.example.net";
// Begins with "localhost" yet is a different host, so a rule that compared only the start of the
// name would wrongly accept it.
const char kForeignDomain[] = "localhost.example.org";

using Mutation = std::function<void(QJsonObject&)>;

// fromHex skips characters that are not hexadecimal instead of failing, so a typing error in a
// constant shows up only as a wrong length or a failed check.
QByteArray hexBytes(const char* hex) { return QByteArray::fromHex(QByteArray(hex)); }

// Works on its own copy, so callers can reuse the original. Bit 3 means XOR with 0x08. An index
// past the end returns the bytes unchanged, and a check that expects a refusal would then fail.
QByteArray flipBit(QByteArray bytes, int index, int bit) {
  if (index < bytes.size()) bytes[index] = char(bytes[index] ^ (1 << bit));
  return bytes;
}

// Bytes 32 to 63 of a signature hold the number S, least significant byte first. S+L satisfies the
// same curve equation as S, so only a verifier that insists on S below L refuses the result. The
// loop adds byte by byte with a carry: in TEST 1 the first step is 0x5f + 0xed = 0x14c, which
// stores 0x4c and carries 1 into the next byte. R, in bytes 0 to 31, is untouched.
QByteArray addGroupOrder(QByteArray sig) {
  const QByteArray l = hexBytes(kGroupOrderHex);
  int carry = 0;
  for (int i = 0; i < 32 && 32 + i < sig.size(); ++i) {
    const int sum = int(quint8(sig[32 + i])) + int(quint8(l[i])) + carry;
    sig[32 + i] = char(sum & 0xff);
    carry = sum >> 8;
  }
  return sig;
}

QByteArray sampleBytes() { return QByteArray(kSampleManifest); }

QJsonObject sampleManifestObject() { return QJsonDocument::fromJson(sampleBytes()).object(); }

// Parsing and writing again changes the byte layout, as QJsonObject keeps its keys sorted. The
// result therefore suits evaluateManifest but would fail verifyManifest even if the mutation did
// nothing.
QByteArray mutatedManifest(const Mutation& mutate) {
  QJsonObject o = sampleManifestObject();
  mutate(o);
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Key and value are captured by copy because the mutation runs later, from the table loop. insert
// replaces an existing member, so the key does not appear twice.
Mutation setField(const QString& key, const QJsonValue& value) {
  return [key, value](QJsonObject& o) { o.insert(key, value); };
}

// Leaves the member absent, which is a different case from a member that is present with the value
// null.
Mutation removeField(const QString& key) {
  return [key](QJsonObject& o) { o.remove(key); };
}

// Changes platform, arch and file together: changing the platform alone would no longer describe a
// manifest meant for a Mac build.
void macManifest(QJsonObject& o) {
  o.insert(QStringLiteral("platform"), QStringLiteral("mac"));
  o.insert(QStringLiteral("arch"), QStringLiteral("arm64"));
  o.insert(QStringLiteral("file"), QStringLiteral("Corvella-0.2.0-macos-arm64.dmg"));
}

// Runs macManifest first and then replaces the file name, so the extension is the one thing wrong
// for that platform.
void macManifestExe(QJsonObject& o) {
  macManifest(o);
  o.insert(QStringLiteral("file"), QStringLiteral("Corvella.exe"));
}

// A version text that does not parse silently becomes a default Version, so pass only well-formed
// literals; otherwise the row would compare against a version nobody wrote.
BuildIdentity buildWith(const char* version, const char* platform = "win", const char* arch = "x64") {
  BuildIdentity b = testBuild();
  b.currentVersion = parseVersion(QString::fromLatin1(version)).value_or(Version{});
  b.platform = QString::fromLatin1(platform);
  b.arch = QString::fromLatin1(arch);
  return b;
}

// The actual verdict and its reason are logged on success too, which lets a reader see whether a
// manifest was refused for the intended reason.
void expectVerdict(const QString& name, const ManifestDecision& d, ManifestDecision::Verdict expected) {
  selfTestCheck(d.verdict == expected, name, QStringLiteral("%1: %2").arg(verdictName(d.verdict), d.reason));
}

// Calls evaluateManifest directly, so the verdict comes from the manifest rules and not from a
// signature broken by the edit.
void checkMutation(const QString& name, const Mutation& mutate, ManifestDecision::Verdict expected,
                   const BuildIdentity& build) {
  expectVerdict(name, evaluateManifest(mutatedManifest(mutate), build), expected);
}

// True when the signature check fails; the error text goes to *error.
bool refused(const QByteArray& key, const QByteArray& message, const QByteArray& sig, QString* error = nullptr) {
  QString text;
  const bool ok = verifyEd25519(key, message, sig, &text);
  // Written whether or not the check succeeded, so a string reused by the caller does not keep the
  // text of an earlier check.
  if (error) *error = text;
  return !ok;
}

// Goes from the outside in: signature over the bytes, then the envelope that carries them, then
// the rules on the members, and last the version functions those rules depend on.
void manifestTests() {
  const QByteArray keyA = hexBytes(kTestKeyA), keyB = hexBytes(kTestKeyB);
  const QByteArray sigA = hexBytes(kSignatureA), sigB = hexBytes(kSignatureB);
  const QByteArray sample = sampleBytes();
  const BuildIdentity build = testBuild();
  using V = ManifestDecision;

  // The signature covers the exact bytes.
  const ManifestDecision signedSample = verifyManifest(sample, sigA, keyA, build);
  expectVerdict(QStringLiteral("signed test manifest 0.2.0 for 0.1.0 -> available"), signedSample, V::Offer);
  const Manifest& m = signedSample.manifest;
  // These values come from the accepted decision above. The notes are compared as decoded UTF-8,
  // so reading them in another encoding would fail here.
  selfTestCheck(m.notes == QString::fromUtf8("\xd0\xa2\xd0\xb5\xd1\x81\xd1\x82") && m.size == 1234567 &&
                    m.file == QLatin1String("Corvella-Setup-0.2.0.exe") && !m.mandatory && !m.minVersion,
                QStringLiteral("manifest fields parsed (UTF-8 notes, size, file, mandatory, minVersion)"));
  expectVerdict(QStringLiteral("signature by another key -> rejected"), verifyManifest(sample, sigB, keyA, build),
                V::Reject);
  // Shows that signature B is itself valid, so the refusal just above was caused by the key and
  // not by a bad constant.
  expectVerdict(QStringLiteral("other key's own signature verifies under its key"),
                verifyManifest(sample, sigB, keyB, build), V::Offer);
  QByteArray tampered = sample;
  // The edited size is still a valid number and the JSON still parses, leaving the signature as
  // the only ground for refusal.
  tampered.replace("1234567", "1234568");
  expectVerdict(QStringLiteral("tampered manifest (size) -> rejected"), verifyManifest(tampered, sigA, keyA, build),
                V::Reject);
  // Same members and values, different white space: parsing before verifying, or signing a
  // normalised form, would break this expectation.
  const QByteArray reserialized = QJsonDocument::fromJson(sample).toJson(QJsonDocument::Indented);
  expectVerdict(QStringLiteral("re-serialized manifest -> rejected (signature is over the exact bytes)"),
                verifyManifest(reserialized, sigA, keyA, build), V::Reject);
  expectVerdict(QStringLiteral("empty signature -> rejected"), verifyManifest(sample, QByteArray(), keyA, build),
                V::Reject);

  // The response envelope.
  const QByteArray envelope =
      QJsonDocument(QJsonObject{{QStringLiteral("manifest"), QString::fromUtf8(sample)},
                                {QStringLiteral("signature"), QString::fromLatin1(sigA.toBase64())},
                                {QStringLiteral("downloadUrl"),
                                 QStringLiteral("https://%1/Corvella-Setup-0.2.0.exe").arg(QLatin1String(kHostB))}})
          .toJson(QJsonDocument::Indented);
  // The envelope also names a download address on another host. parseEnvelope has outputs only for
  // the manifest and the signature, so that address does not reach the verdict.
  QByteArray bytes, sig;
  QString error;
  const bool parsed = parseEnvelope(envelope, bytes, sig, &error);
  // The manifest travels as a JSON string, with its quotes escaped. Comparing with the sample
  // proves that unescaping gives back the signed bytes exactly.
  selfTestCheck(parsed && bytes == sample && sig == sigA,
                QStringLiteral("response envelope -> exact manifest bytes + signature"), error);
  expectVerdict(QStringLiteral("response envelope -> available"), verifyManifest(bytes, sig, keyA, build), V::Offer);
  const struct {
    const char* name;
    QByteArray body;
  } badBodies[] = {
      {"response: JSON array -> refused", "[]"},
      {"response: manifest object -> refused", "{\"manifest\":{},\"signature\":\"AA==\"}"},
      {"response: 3-byte signature -> refused", "{\"manifest\":\"{}\",\"signature\":\"AAAA\"}"},
      {"response: non-base64 signature -> refused", "{\"manifest\":\"{}\",\"signature\":\"!!not base64!!\"}"},
      {"response: no signature -> refused", "{\"manifest\":\"{}\"}"},
      {"response: oversized -> refused", QByteArray(kMaxEnvelopeBytes + 1, ' ')},
  };
  // Fresh outputs for each body keep one row from influencing the next. As an example of a length
  // error, "AAAA" is valid base64 but decodes to 3 bytes, where a signature needs 64.
  for (const auto& b : badBodies) {
    QByteArray outBytes, outSig;
    QString text;
    const bool ok = parseEnvelope(b.body, outBytes, outSig, &text);
    selfTestCheck(!ok, QString::fromLatin1(b.name), text);
  }

  // Versions, platform and policy.
  const struct {
    const char* name;
    // Apart from the two mac rows, a row changes one member of the sample, so an unexpected
    // verdict points at that member.
    Mutation mutate;
    // Ignore is expected for a well-formed manifest that does not suit this build, Reject for a
    // malformed one. With 0.1.0 running, a minVersion of 0.1.0 still gives Offer, while 0.1.5
    // gives Manual.
    V::Verdict expected;
    // Usually testBuild at 0.1.0. Rows on version order bring their own: 0.9.10 must rank below a
    // running 0.10.0, although comparing the text would put it above. The limits are tested on
    // both sides: a file name of 151+4 = 155 characters passes and 156 fails; a size of 2147483648
    // passes and one byte more fails.
    BuildIdentity build;
  } policy[] = {
      {"same version 0.1.0 -> ignored", setField("version", "0.1.0"), V::Ignore, build},
      {"lower version 0.0.9 -> ignored", setField("version", "0.0.9"), V::Ignore, build},
      {"0.10.0 > 0.9.9 (numeric)", setField("version", "0.10.0"), V::Offer, buildWith("0.9.9")},
      {"0.9.10 < 0.10.0 -> ignored", setField("version", "0.9.10"), V::Ignore, buildWith("0.10.0")},
      {"platform mac -> ignored", setField("platform", "mac"), V::Ignore, build},
      {"arch arm64 -> ignored", setField("arch", "arm64"), V::Ignore, build},
      {"channel beta -> ignored", setField("channel", "beta"), V::Ignore, build},
      {"minVersion 0.1.0 (= running) -> available", setField("minVersion", "0.1.0"), V::Offer, build},
      {"minVersion 0.1.5 (> running) -> manual", setField("minVersion", "0.1.5"), V::Manual, build},
      {"mandatory true -> available", setField("mandatory", true), V::Offer, build},
      {"version '0.2' -> rejected", setField("version", "0.2"), V::Reject, build},
      {"version '0.2.0-beta' -> rejected", setField("version", "0.2.0-beta"), V::Reject, build},
      {"version '01.2.0' -> rejected", setField("version", "01.2.0"), V::Reject, build},
      {"version number -> rejected", setField("version", 2), V::Reject, build},
      {"no version -> rejected", removeField("version"), V::Reject, build},
      // The installer's file name.
      {"file '../Corvella.exe' -> rejected", setField("file", "../Corvella.exe"), V::Reject, build},
      {"file 'a\\\\b.exe' -> rejected", setField("file", "a\\b.exe"), V::Reject, build},
      {"file 'x..exe' -> rejected", setField("file", "x..exe"), V::Reject, build},
      {"file '.exe' -> rejected", setField("file", ".exe"), V::Reject, build},
      {"file 'a b.exe' -> rejected", setField("file", "a b.exe"), V::Reject, build},
      {"file 'Corvella.dmg' on win -> rejected", setField("file", "Corvella.dmg"), V::Reject, build},
      {"file 'Corvella.msi' -> rejected", setField("file", "Corvella.msi"), V::Reject, build},
      {"file 'Corvella.EXE' -> rejected", setField("file", "Corvella.EXE"), V::Reject, build},
      {"file 151+4 chars -> available", setField("file", QString(151, QLatin1Char('a')) + ".exe"), V::Offer, build},
      {"file 152+4 chars -> rejected", setField("file", QString(152, QLatin1Char('a')) + ".exe"), V::Reject, build},
      {"mac manifest .dmg on mac -> available", macManifest, V::Offer, buildWith("0.1.0", "mac", "arm64")},
      {"mac manifest .exe on mac -> rejected", macManifestExe, V::Reject, buildWith("0.1.0", "mac", "arm64")},
      // Types and ranges of the other members.
      {"size 0 -> rejected", setField("size", 0), V::Reject, build},
      {"size -1 -> rejected", setField("size", -1), V::Reject, build},
      {"size 1.5 -> rejected", setField("size", 1.5), V::Reject, build},
      {"size 2 GiB -> available", setField("size", 2147483648.0), V::Offer, build},
      {"size 2 GiB + 1 -> rejected", setField("size", 2147483649.0), V::Reject, build},
      {"size string -> rejected", setField("size", "1234"), V::Reject, build},
      {"sha256 uppercase -> rejected", setField("sha256", QString(64, QLatin1Char('A'))), V::Reject, build},
      {"sha256 63 chars -> rejected", setField("sha256", QString(63, QLatin1Char('a'))), V::Reject, build},
      {"mandatory 'true' (string) -> rejected", setField("mandatory", "true"), V::Reject, build},
      {"no mandatory -> rejected", removeField("mandatory"), V::Reject, build},
      {"minVersion 'x' -> rejected", setField("minVersion", "x"), V::Reject, build},
      {"minVersion number -> rejected", setField("minVersion", 1), V::Reject, build},
      {"notes number -> rejected", setField("notes", 1), V::Reject, build},
      {"no publishedAt -> rejected", removeField("publishedAt"), V::Reject, build},
  };
  for (const auto& p : policy) checkMutation(QString::fromUtf8(p.name), p.mutate, p.expected, p.build);
  // Called directly because mutatedManifest can only produce a JSON object, never broken text or
  // an array.
  expectVerdict(QStringLiteral("manifest not JSON -> rejected"), evaluateManifest("not json", build), V::Reject);
  expectVerdict(QStringLiteral("manifest JSON array -> rejected"), evaluateManifest("[1]", build), V::Reject);

  // The version functions.
  const std::optional<Version> a = parseVersion(QStringLiteral("1.2.3")), b = parseVersion(QStringLiteral("1.10.0"));
  // Compared in both directions so that a compare with a fixed sign cannot pass. The second
  // components decide: 2 is less than 10 as a number, though "1.2.3" sorts after "1.10.0" as text.
  selfTestCheck(a && b && a->compare(*b) < 0 && !(b->compare(*a) < 0) && a->toString() == QLatin1String("1.2.3"),
                QStringLiteral("version compare 1.2.3 < 1.10.0"));
  // The whole text must be the version: a fourth component or a surrounding space is refused, not
  // dropped.
  selfTestCheck(!parseVersion(QStringLiteral("1.2.3.4")) && !parseVersion(QString()) &&
                    !parseVersion(QStringLiteral(" 1.2.3")) && !parseVersion(QStringLiteral("1.2.3 ")),
                QStringLiteral("version parse refuses 1.2.3.4 / empty / spaces"));
}

}  // namespace

// Counts and logs one result and then returns, so a failure does not hide the checks after it.
// Code that relies on a failed condition has to return by itself, as installerLockTests does.
void selfTestCheck(bool ok, const QString& name, const QString& detail) {
  (ok ? passedCount : failedCount) += 1;
  // Passing the three texts in one arg call fills the places in a single pass; a "%1" inside a
  // name or detail is then left as it is.
  logLine(QStringLiteral("selftest-update: %1 %2%3")
              .arg(ok ? QStringLiteral("PASS") : QStringLiteral("FAIL"), name,
                   detail.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(detail)));
}

// Gives the same words the check names use after "->", so the log can be compared by eye. The
// return after the switch covers a value outside the four enumerators.
QString verdictName(ManifestDecision::Verdict verdict) {
  switch (verdict) {
    case ManifestDecision::Offer: return QStringLiteral("available");
    case ManifestDecision::Manual: return QStringLiteral("manual");
    case ManifestDecision::Ignore: return QStringLiteral("ignored");
    case ManifestDecision::Reject: return QStringLiteral("rejected");
  }
  return QStringLiteral("?");
}

// Matches the sample in platform, arch and channel and runs 0.1.0 against its 0.2.0, so the
// unedited sample is an offer. The initialiser is positional and depends on the order of the
// members in BuildIdentity.
BuildIdentity testBuild() {
  return BuildIdentity{QStringLiteral("win"), QStringLiteral("x64"), QStringLiteral("stable"),
                       parseVersion(QStringLiteral("0.1.0")).value_or(Version{})};
}

void cryptoTests() {
  logLine(QStringLiteral("selftest-update: crypto library ") + cryptoLibraryVersion());
  for (const TestVector& v : kVectors) {
    const QString name = QString::fromLatin1(v.name);
    const QByteArray key = hexBytes(v.key), message = hexBytes(v.message), sig = hexBytes(v.signature);
    QString error;
    // The untouched vector must verify first; without that, the refusals below could come from a
    // verifier that refuses everything.
    const bool ok = verifyEd25519(key, message, sig, &error);
    selfTestCheck(ok, name, ok ? QString() : error);
    selfTestCheck(refused(key, message, flipBit(sig, 0, 0)), QStringLiteral("%1, R bit flipped -> rejected").arg(name));
    // Byte 40 is byte 8 of S, while the check before it damages byte 0, which belongs to R. Both
    // halves of the signature are thus covered.
    selfTestCheck(refused(key, message, flipBit(sig, 40, 3)), QStringLiteral("%1, S bit flipped -> rejected").arg(name));
    selfTestCheck(refused(key, message + 'x', sig), QStringLiteral("%1, message extended -> rejected").arg(name));
    // An empty message has no bit to flip: flipBit would return it unchanged, the signature would
    // verify, and the check would fail for no good reason.
    if (!message.isEmpty())
      selfTestCheck(refused(key, flipBit(message, 0, 7), sig),
                    QStringLiteral("%1, message bit flipped -> rejected").arg(name));
    selfTestCheck(refused(flipBit(key, 5, 0), message, sig), QStringLiteral("%1, key bit flipped -> rejected").arg(name));
    const bool nonCanonical = refused(key, message, addGroupOrder(sig), &error);
    selfTestCheck(nonCanonical, QStringLiteral("%1, S+L (non-canonical) -> rejected").arg(name), error);
  }
  const QByteArray key1 = hexBytes(kVectors[0].key), sig1 = hexBytes(kVectors[0].signature);
  selfTestCheck(refused(key1, hexBytes(kVectors[1].message), hexBytes(kVectors[1].signature)),
                QStringLiteral("TEST 2 signature under TEST 1 key -> rejected"));
  // One byte short and one byte long: the length must be exactly 64, with no cutting or padding to
  // fit.
  selfTestCheck(refused(key1, QByteArray(), sig1.left(63)), QStringLiteral("63-byte signature -> rejected"));
  selfTestCheck(refused(key1, QByteArray(), sig1 + QByteArray(1, '\0')), QStringLiteral("65-byte signature -> rejected"));
  selfTestCheck(refused(key1.left(31), QByteArray(), sig1), QStringLiteral("31-byte key -> rejected"));
  selfTestCheck(refused(key1, QByteArray(), QByteArray(64, '\0')), QStringLiteral("all-zero signature -> rejected"));
  // Compares two separately written forms of the key, so a slip in one byte of the table is caught
  // here. A change of key must update both.
  selfTestCheck(releasePublicKey().toBase64() == QByteArray(kReleaseKeyText),
                QStringLiteral("embedded release key is the published one"));
  QString error;
  const bool refusedSample = refused(releasePublicKey(), sampleBytes(), hexBytes(kSignatureA), &error);
  // The exact error text matters: it separates a key that loaded but did not match from a key that
  // could not be loaded. Rewording the message in verifyEd25519 makes this check fail.
  selfTestCheck(refusedSample && error == QLatin1String("signature does not match"),
                QStringLiteral("embedded key loads; test signature does not verify under it"), error);
}

void policyTests() {
  // Taken from the configured default address, so the rows keep testing the real host if that
  // address changes.
  const QString backendHost = QUrl(defaultApiAddress()).host();
  const QString hostA = QString::fromLatin1(kHostA), hostB = QString::fromLatin1(kHostB);
  const QString foreign = QStringLiteral("http://%1").arg(QLatin1String(kForeignDomain));
  const struct {
    QString name;
    QString address;
    bool allowed;
  } addresses[] = {
      {QStringLiteral("https base allowed"), QStringLiteral("https://") + backendHost, true},
      {QStringLiteral("http://127.0.0.1 base allowed"), QStringLiteral("http://127.0.0.1:8765/s/x"), true},
      {QStringLiteral("http://localhost base allowed"), QStringLiteral("http://localhost:8765"), true},
      {QStringLiteral("http://[::1] base allowed"), QStringLiteral("http://[::1]:8765"), true},
      {QStringLiteral("http non-localhost refused"), QStringLiteral("http://") + backendHost, false},
      {QStringLiteral("http://127.0.0.2 refused"), QStringLiteral("http://127.0.0.2"), false},
      {foreign + QStringLiteral(" refused"), foreign, false},
      {QStringLiteral("ftp refused"), QStringLiteral("ftp://") + backendHost, false},
      {QStringLiteral("file: refused"), QStringLiteral("file:///C:/x"), false},
      {QStringLiteral("user info refused"), QStringLiteral("https://user:password@") + backendHost, false},
      {QStringLiteral("query refused"), QStringLiteral("https://") + backendHost + QStringLiteral("?x=1"), false},
  };
  for (const auto& a : addresses) {
    QString error;
    const bool allowed = isAllowedUpdateUrl(QUrl(a.address), &error);
    selfTestCheck(allowed == a.allowed, a.name, error);
  }

  // Has no explicit port, so the first row can show that https without a port equals port 443.
  const QUrl reference(QStringLiteral("https://") + hostA);
  const struct {
    QString name;
    QUrl reference;
    QString other;
    bool same;
  } origins[] = {
      {QStringLiteral("same origin: default port"), reference, QStringLiteral("https://%1:443/x").arg(hostA), true},
      {QStringLiteral("other host -> not same origin"), reference, QStringLiteral("https://%1/x").arg(hostB), false},
      {QStringLiteral("https -> http -> not same origin"), reference, QStringLiteral("http://%1/x").arg(hostA), false},
      {QStringLiteral("127.0.0.1 -> localhost -> not same origin"), QUrl(QStringLiteral("http://127.0.0.1:1")),
       QStringLiteral("http://localhost:1/x"), false},
      {QStringLiteral("other port -> not same origin"), reference, QStringLiteral("https://%1:8443/x").arg(hostA), false},
  };
  for (const auto& o : origins) selfTestCheck(sameOrigin(o.reference, QUrl(o.other)) == o.same, o.name);

  UpdateConfig config;
  // The base ends in a slash and the expected addresses have a single one after the host, so
  // joining must not double it.
  config.baseUrl = QUrl(QStringLiteral("https://%1/").arg(backendHost));
  const BuildIdentity build = testBuild();
  config.platform = build.platform;
  config.arch = build.arch;
  config.channel = build.channel;
  config.currentVersion = build.currentVersion;
  {
    // The inner block limits the updater's life to these address checks, which compare the built
    // text in full, including the order of the query items.
    const Updater updater(config);
    const QString origin = QStringLiteral("https://") + backendHost;
    const struct {
      const char* name;
      QString built;
      QString expected;
    } builders[] = {
        {"update URL", updater.checkUrl().toString(),
         origin + QStringLiteral("/api/desktop/update?platform=win&arch=x64&channel=stable&version=0.1.0")},
        {"download URL built from the base + manifest.file",
         updater.downloadUrl(QStringLiteral("Corvella-Setup-0.2.0.exe")).toString(),
         origin + QStringLiteral("/api/desktop/download/Corvella-Setup-0.2.0.exe")},
        {"latest URL", updater.latestUrl().toString(), origin + QStringLiteral("/api/desktop/latest?platform=win&arch=x64")},
    };
    for (const auto& b : builders) selfTestCheck(b.built == b.expected, QString::fromLatin1(b.name), b.built);
  }

  const QStringList switches = installerArguments(QStringLiteral("C:\\x\\update-install.log"));
  bool all = true;
  // Tests presence only: order and additional switches are not judged, and the log line shows the
  // full list.
  for (const char* s : {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS", "/RELAUNCH=1"})
    all = all && switches.contains(QString::fromLatin1(s));
  selfTestCheck(all, QStringLiteral("installer switches"), switches.join(QLatin1Char(' ')));
}

void installerLockTests() {
  // An unsupported platform adds neither a pass nor a failure, so the run can still succeed there.
  if (!InstallerLock::isSupported()) {
    logLine(QStringLiteral("selftest-update: installer lock: not used on this platform"));
    return;
  }
  // Declared before the files and locks so that it is destroyed after them: its destructor deletes
  // the directory, which can fail on Windows while a file inside is still open.
  QTemporaryDir dir;
  const QString path = dir.isValid() ? dir.filePath(QStringLiteral("Corvella-Setup-9.9.9.exe")) : QString();
  const QByteArray bytes(300000, 'z');
  {
    QFile file(path);
    // Covers an invalid temporary directory as well, through the empty path. The return is needed
    // because the later refusals would mean nothing without a complete file.
    if (path.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
      selfTestCheck(false, QStringLiteral("installer lock: write test file"));
      return;
    }
  }
  // Lower-case hexadecimal, the form in which the manifest carries its sha256.
  const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
  {
    // The lock lives until the end of this block, and the write, delete and rename attempts must
    // happen inside it. The last check of the function relies on its release there.
    InstallerLock lock;
    QString error;
    selfTestCheck(lock.open(path, 300000, digest, &error), QStringLiteral("installer lock: open + verify"), error);
    QFile writer(path);
    selfTestCheck(!writer.open(QIODevice::ReadWrite),
                  QStringLiteral("installer lock: file cannot be opened for writing while locked"));
    selfTestCheck(!QFile::remove(path), QStringLiteral("installer lock: file cannot be deleted while locked"));
    selfTestCheck(!QFile::rename(path, path + QStringLiteral(".x")),
                  QStringLiteral("installer lock: file cannot be renamed while locked"));
    // Reading must stay possible for others, since a lock that shut out every reader would also
    // block starting the installer.
    QFile reader(path);
    const bool readable = reader.open(QIODevice::ReadOnly);
    reader.close();
    selfTestCheck(readable, QStringLiteral("installer lock: others may still read it"));
    error.clear();
    // Repeats the verification after the attempts above, on the lock that is still open, and so
    // shows that none of them changed the content.
    selfTestCheck(lock.verify(&error), QStringLiteral("installer lock: re-verify through the handle"), error);
  }
  {
    InstallerLock lock;
    QString error;
    // Has the right length of 64 digits, so it is the comparison with the file's real digest that
    // must fail, not a format check.
    selfTestCheck(!lock.open(path, 300000, QByteArray(64, '0'), &error),
                  QStringLiteral("installer lock: wrong SHA-256 -> refused"), error);
    // One byte more than the 300000 written, with the correct digest: the size must be checked in
    // its own right. The same lock object is used again after a refused open.
    selfTestCheck(!lock.open(path, 300001, digest, &error), QStringLiteral("installer lock: wrong size -> refused"), error);
    selfTestCheck(!lock.open(path + QStringLiteral(".missing"), 300000, digest, &error),
                  QStringLiteral("installer lock: missing file -> refused"), error);
  }
  QFile again(path);
  // Opening for writing works only if neither the destroyed lock nor the refused opens still hold
  // the file.
  selfTestCheck(again.open(QIODevice::ReadWrite), QStringLiteral("installer lock: released after close"));
}

// Returns 0 when no check failed and 1 otherwise, ready for use as a process exit code. Skipped
// groups do not count as failures.
int runUpdateSelfTest() {
  passedCount = 0;
  failedCount = 0;
  cryptoTests();
  manifestTests();
  policyTests();
  installerLockTests();
  logLine(QStringLiteral("selftest-update: %1 (%2 passed, %3 failed)")
              .arg(failedCount == 0 ? QStringLiteral("PASS") : QStringLiteral("FAIL"), QString::number(passedCount),
                   QString::number(failedCount)));
  return failedCount == 0 ? 0 : 1;
}

}  // namespace cvd::update
