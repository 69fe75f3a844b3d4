#pragma once
// Ed25519 signature checks and SHA-256 digests, all through OpenSSL's EVP
// interface. Failures are a false or empty result plus an optional reason.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <atomic>

struct evp_md_ctx_st;

namespace cvd::update {

// Checks a 64-byte signature (R then S) over the exact message bytes with a
// 32-byte public key. A non-canonical S (not below the group order) is
// refused before OpenSSL is asked.
bool verifyEd25519(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature,
                   QString* error = nullptr);

// Whether the 32 little-endian bytes of S are strictly below the group order L.
bool isCanonicalScalar(const QByteArray& s);

// The oldest error in this thread's OpenSSL error queue ("unknown" when there
// is none); empties the queue.
QString opensslErrorText();

// OpenSSL's own version text.
QString cryptoLibraryVersion();

// One running SHA-256 computation, owned by one user at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const char* data, qint64 length);
  // 64 lower-case hexadecimal characters, or empty when no digest could be
  // made. Finishes the computation: every later call gives empty.
  QByteArray hexDigest();
  bool isValid() const { return ctx != nullptr && ok; }
  qint64 bytesFed() const { return fed; }

 private:
  evp_md_ctx_st* ctx = nullptr;
  qint64 fed = 0;
  bool ok = true;
};

// The hexadecimal SHA-256 of a whole file, read in 1 MiB chunks; empty on
// failure. `stop`, when given, is looked at between chunks: once it is set
// the file is left unfinished and the result is empty.
QByteArray sha256File(const QString& path, qint64* size = nullptr, QString* error = nullptr,
                      const std::atomic<bool>* stop = nullptr);

}  // namespace cvd::update
