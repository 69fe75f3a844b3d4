/*
 * Wraps OpenSSL's Ed25519 calls for tests: the constructor generates a key that the object owns
 * until its destructor, and both accessors answer a failure, including a failed key generation,
 * with an empty array.
 */
#include "support/signing_key.h"

#include <openssl/evp.h>

namespace cvdtest {

SigningKey::SigningKey() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}

SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key)); }

QByteArray SigningKey::publicKey() const {
  QByteArray out(32, '\0');
  size_t length = 32;
  if (!key || EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key), reinterpret_cast<unsigned char*>(out.data()),
                                          &length) != 1)
    return QByteArray();
  return out;
}

QByteArray SigningKey::sign(const QByteArray& message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  QByteArray out(64, '\0');
  size_t length = 64;
  static const unsigned char empty = 0;
  // An empty message still gets a real pointer; the length of zero keeps that byte from being
  // read.
  const unsigned char* data = message.isEmpty() ? &empty : reinterpret_cast<const unsigned char*>(message.constData());
  // Ed25519 hashes internally, so the digest argument stays null.
  const bool ok = ctx && key && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key)) == 1 &&
                  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &length, data,
                                 size_t(message.size())) == 1;
  EVP_MD_CTX_free(ctx);
  return ok ? out : QByteArray();
}

}  // namespace cvdtest
