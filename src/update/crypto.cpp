/*
 * Checks Ed25519 signatures and computes SHA-256 digests. A signature has to pass length and range
 * checks before OpenSSL sees it; a file is read chunk by chunk into a running hash that is
 * finished once and returned as hexadecimal text. OpenSSL's error queue is shared by all calls on
 * a thread, so it is cleared before a verification and emptied whenever its text is read.
 */
#include "update/crypto.h"

#include "platform/regular_file.h"

#include <QFile>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace cvd::update {
namespace {

// L = 2^252 + 27742317777372353535851937790883648493, least significant byte first.
constexpr unsigned char kGroupOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
};

// Deleters for unique_ptr, so that each early return in verifyEd25519 releases its OpenSSL
// objects.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool fail(QString* error, const QString& text) {
  if (error) *error = text;
  return false;
}

constexpr qint64 kChunkBytes = 1024 * 1024;

}  // namespace

// Compares from the most significant byte, index 31, downwards, and the first differing byte
// decides. A top byte of 0x0f passes at once, 0x11 fails at once, and 0x10 moves on to byte 30. A
// value equal to the order runs through the whole loop and is refused, since it must be strictly
// smaller.
bool isCanonicalScalar(const QByteArray& s) {
  if (s.size() != 32) return false;
  for (int i = 31; i >= 0; --i) {
    const unsigned char b = static_cast<unsigned char>(s.at(i));
    if (b != kGroupOrder[i]) return b < kGroupOrder[i];
  }
  return false;
}

bool verifyEd25519(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature,
                   QString* error) {
  if (publicKey.size() != 32)
    return fail(error, QStringLiteral("public key is %1 bytes, expected 32").arg(publicKey.size()));
  if (signature.size() != 64)
    return fail(error, QStringLiteral("signature is %1 bytes, expected 64").arg(signature.size()));
  // S is the second half of the signature. Adding the group order to it would give another
  // encoding of the same scalar, so only the reduced form is accepted.
  if (!isCanonicalScalar(signature.mid(32))) return fail(error, QStringLiteral("signature scalar is not canonical"));

  // opensslErrorText takes the oldest entry, so one left over from earlier work would be reported
  // as the cause of a failure here.
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.constData()), 32));
  if (!key) return fail(error, QStringLiteral("public key rejected by OpenSSL: %1").arg(opensslErrorText()));

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing. OpenSSL takes the message in a single
  // call for this key type, so the whole of it must be in memory.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return fail(error, QStringLiteral("EVP_DigestVerifyInit failed: %1").arg(opensslErrorText()));

  // An empty message still needs a valid buffer: a null pointer is not "no bytes" to every provider.
  static const unsigned char kEmpty = 0;
  const unsigned char* data =
      message.isEmpty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.constData());
  const int result = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                                      64, data, size_t(message.size()));
  // 1 is a match and 0 a mismatch; other values mean that the check itself failed. A plain truth
  // test would take a negative result for a match.
  if (result == 1) return true;
  if (result == 0) {
    ERR_clear_error();
    return fail(error, QStringLiteral("signature does not match"));
  }
  const QString text = QStringLiteral("verification error: %1").arg(opensslErrorText());
  ERR_clear_error();
  return fail(error, text);
}

QString opensslErrorText() {
  const unsigned long code = ERR_get_error();
  // Drops the newer entries as well, so they cannot turn up in the text of a later, unrelated
  // failure.
  ERR_clear_error();
  if (code == 0) return QStringLiteral("unknown");
  char buffer[256] = {};
  ERR_error_string_n(code, buffer, sizeof buffer);
  return QString::fromLatin1(buffer);
}

QString cryptoLibraryVersion() { return QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION)); }

// Freeing a null context does nothing, so a failed allocation and a failed start share one path.
// The null ctx then makes update a no-op and hexDigest empty.
Sha256::Sha256() {
  ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    ctx = nullptr;
    ok = false;
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx); }

void Sha256::update(const char* data, qint64 length) {
  if (!ctx || length <= 0) return;
  // A failure is only remembered here and shows when hexDigest returns empty, so callers can feed
  // data without checking each call.
  if (EVP_DigestUpdate(ctx, data, size_t(length)) != 1) ok = false;
  fed += length;
}

QByteArray Sha256::hexDigest() {
  if (!ctx) return QByteArray();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const int finished = EVP_DigestFinal_ex(ctx, digest, &length);
  // Freed and set to null at once, so the destructor does not free it again and later updates are
  // ignored.
  EVP_MD_CTX_free(ctx);
  ctx = nullptr;
  if (finished != 1 || !ok || length != 32) return QByteArray();
  return QByteArray(reinterpret_cast<const char*>(digest), 32).toHex();
}

QByteArray sha256File(const QString& path, qint64* size, QString* error, const std::atomic<bool>* stop) {
  QFile file;
  QString why;
  // Never through a link, and never waiting on a FIFO: a stuck hash would hold up the updater's destruction.
  if (platform::openRegularFile(file, path, platform::FileAccess::Read, QIODevice::ReadOnly, &why) !=
      platform::OpenResult::Opened) {
    fail(error, QStringLiteral("cannot open %1: %2").arg(path, why));
    return QByteArray();
  }
  Sha256 hash;
  if (!hash.isValid()) {
    fail(error, QStringLiteral("SHA-256 unavailable: %1").arg(opensslErrorText()));
    return QByteArray();
  }
  std::vector<char> buffer(kChunkBytes);
  qint64 total = 0;
  for (;;) {
    // Relaxed order is enough, since nothing else is read on the strength of the flag. A read
    // already under way is finished first.
    if (stop && stop->load(std::memory_order_relaxed)) {
      fail(error, QStringLiteral("hashing of %1 stopped").arg(path));
      return QByteArray();
    }
    const qint64 n = file.read(buffer.data(), kChunkBytes);
    if (n < 0) {
      fail(error, QStringLiteral("read error in %1: %2").arg(path, file.errorString()));
      return QByteArray();
    }
    if (n == 0) break;
    hash.update(buffer.data(), n);
    total += n;
  }
  // Written only after the end of the file was reached; earlier failures leave the caller's value
  // alone. An empty file gives 0 and a proper digest, so it differs from a failure.
  if (size) *size = total;
  const QByteArray digest = hash.hexDigest();
  if (digest.isEmpty()) fail(error, QStringLiteral("SHA-256 failed"));
  return digest;
}

}  // namespace cvd::update
