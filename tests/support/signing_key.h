#pragma once
// An Ed25519 key pair made in the test, for signing update manifests the way
// the release process does. The private half exists only in the test process.

#include <QByteArray>

namespace cvdtest {

class SigningKey {
 public:
  SigningKey();  // a fresh random key pair
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  QByteArray publicKey() const;  // 32 raw bytes
  QByteArray sign(const QByteArray& message) const;  // 64 raw bytes

 private:
  void* key = nullptr;  // EVP_PKEY
};

}  // namespace cvdtest
