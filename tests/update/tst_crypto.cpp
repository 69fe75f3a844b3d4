#include "support/signing_key.h"
#include "support/test_env.h"
#include "update/crypto.h"

#include <QCryptographicHash>
#include <QTemporaryDir>

#include <openssl/err.h>

namespace {

struct Vector {
  const char* name;
  const char* key;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, TEST 1 to 3.
const Vector kVectors[] = {
    {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
};

// The group order L, least significant byte first.
const QByteArray kL = QByteArray::fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

QByteArray flip(QByteArray bytes, int index, int bit) {
  bytes[index] = char(bytes[index] ^ (1 << bit));
  return bytes;
}

// S replaced by S + delta (mod 2^256), little-endian byte by byte.
QByteArray addToS(QByteArray sig, const QByteArray& delta, int sign = 1) {
  int carry = 0;
  for (int i = 0; i < 32; ++i) {
    int sum = int(quint8(sig[32 + i])) + sign * int(quint8(delta[i])) + carry;
    carry = sum < 0 ? -1 : sum >> 8;
    sig[32 + i] = char(sum & 0xff);
  }
  return sig;
}

QByteArray withS(const QByteArray& sig, const QByteArray& s) { return sig.left(32) + s; }

QString verifyText(const QByteArray& key, const QByteArray& message, const QByteArray& sig) {
  QString error = QStringLiteral("(untouched)");
  return cvd::update::verifyEd25519(key, message, sig, &error) ? QStringLiteral("ok") : error;
}

QByteArray writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) return QByteArray();
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

}  // namespace

class TestCrypto : public QObject {
  Q_OBJECT
 private slots:
  void rfcVectorsVerifyAndEveryFlippedBitFails_data() {
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("signature");
    for (const Vector& v : kVectors)
      QTest::newRow(v.name) << QByteArray::fromHex(v.key) << QByteArray::fromHex(v.message)
                            << QByteArray::fromHex(v.signature);
  }
  void rfcVectorsVerifyAndEveryFlippedBitFails() {
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, signature);
    QCOMPARE(verifyText(key, message, signature), QStringLiteral("ok"));
    QCOMPARE(verifyText(key, message, flip(signature, 0, 0)), QStringLiteral("signature does not match"));
    QCOMPARE(verifyText(key, message, flip(signature, 40, 3)), QStringLiteral("signature does not match"));
    QCOMPARE(verifyText(key, message + "x", signature), QStringLiteral("signature does not match"));
    if (!message.isEmpty())
      QCOMPARE(verifyText(key, flip(message, 0, 7), signature), QStringLiteral("signature does not match"));
    // A flipped key bit may give a point that is no key at all; either way it must not verify.
    const QString flippedKey = verifyText(flip(key, 5, 0), message, signature);
    QVERIFY2(flippedKey == "signature does not match" || flippedKey.startsWith("public key rejected by OpenSSL: "),
             qPrintable(flippedKey));
    QCOMPARE(ERR_peek_error(), 0ul);
  }

  void nonCanonicalScalarsAreRefusedBeforeTheLibrary() {
    const QByteArray key = QByteArray::fromHex(kVectors[0].key);
    const QByteArray sig = QByteArray::fromHex(kVectors[0].signature);
    const QByteArray one = QByteArray(1, '\1') + QByteArray(31, '\0');
    const QByteArray lMinusOne = addToS(withS(sig, kL), one, -1).mid(32);
    QCOMPARE(verifyText(key, "", addToS(sig, kL)), QStringLiteral("signature scalar is not canonical"));
    QCOMPARE(verifyText(key, "", withS(sig, kL)), QStringLiteral("signature scalar is not canonical"));
    QCOMPARE(verifyText(key, "", withS(sig, QByteArray(32, '\xff'))), QStringLiteral("signature scalar is not canonical"));
    QCOMPARE(verifyText(key, "", withS(sig, lMinusOne)), QStringLiteral("signature does not match"));
    QVERIFY(cvd::update::isCanonicalScalar(lMinusOne));
    QVERIFY(!cvd::update::isCanonicalScalar(kL));
    QVERIFY(cvd::update::isCanonicalScalar(QByteArray(32, '\0')));
    QVERIFY(!cvd::update::isCanonicalScalar(QByteArray(31, '\0')));
  }

  void wrongLengthsAreNamedAndTheKeysTextWins_data() {
    QTest::addColumn<int>("keyBytes");
    QTest::addColumn<int>("signatureBytes");
    QTest::addColumn<QString>("expected");
    QTest::newRow("31-byte key") << 31 << 64 << "public key is 31 bytes, expected 32";
    QTest::newRow("33-byte key") << 33 << 64 << "public key is 33 bytes, expected 32";
    QTest::newRow("empty key") << 0 << 64 << "public key is 0 bytes, expected 32";
    QTest::newRow("63-byte signature") << 32 << 63 << "signature is 63 bytes, expected 64";
    QTest::newRow("65-byte signature") << 32 << 65 << "signature is 65 bytes, expected 64";
    QTest::newRow("empty signature") << 32 << 0 << "signature is 0 bytes, expected 64";
    QTest::newRow("both wrong") << 31 << 63 << "public key is 31 bytes, expected 32";
  }
  void wrongLengthsAreNamedAndTheKeysTextWins() {
    QFETCH(int, keyBytes);
    QFETCH(int, signatureBytes);
    QFETCH(QString, expected);
    const QByteArray key = QByteArray::fromHex(kVectors[0].key).leftJustified(keyBytes, '\0', true);
    const QByteArray sig = QByteArray::fromHex(kVectors[0].signature).leftJustified(signatureBytes, '\0', true);
    QCOMPARE(verifyText(key, "", sig), expected);
    QVERIFY(!cvd::update::verifyEd25519(key, "", sig, nullptr));
  }

  void keyPairsMadeHereRoundTrip() {
    const cvdtest::SigningKey a, b;
    const QByteArray messages[] = {QByteArray(), QByteArray("manifest"), QByteArray(300000, 'm')};
    for (const QByteArray& m : messages) {
      QCOMPARE(verifyText(a.publicKey(), m, a.sign(m)), QStringLiteral("ok"));
      QCOMPARE(verifyText(b.publicKey(), m, a.sign(m)), QStringLiteral("signature does not match"));
    }
  }

  void errorQueueIsLeftEmptyAndReadOnce() {
    QCOMPARE(cvd::update::opensslErrorText(), QStringLiteral("unknown"));
    ERR_put_error(ERR_LIB_EVP, 0, ERR_R_MALLOC_FAILURE, __FILE__, __LINE__);
    ERR_put_error(ERR_LIB_EVP, 0, ERR_R_PASSED_NULL_PARAMETER, __FILE__, __LINE__);
    const QString text = cvd::update::opensslErrorText();
    QVERIFY2(text.startsWith("error:") && text != "unknown", qPrintable(text));
    QCOMPARE(cvd::update::opensslErrorText(), QStringLiteral("unknown"));
  }

  void libraryVersionIsOpenSsl3() {
    QVERIFY2(cvd::update::cryptoLibraryVersion().startsWith("OpenSSL 3."), qPrintable(cvd::update::cryptoLibraryVersion()));
  }

  void incrementalDigestMatchesAnIndependentOne() {
    {
      cvd::update::Sha256 empty;
      QVERIFY(empty.isValid());
      QCOMPARE(empty.hexDigest(), QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
      QCOMPARE(empty.hexDigest(), QByteArray());
    }
    QByteArray data(3 * 1000 * 1000 + 7, '\0');
    for (qsizetype i = 0; i < data.size(); ++i) data[i] = char((i * 131) ^ (i >> 9));
    cvd::update::Sha256 pieces;
    for (qsizetype at = 0; at < data.size(); at += 65521) pieces.update(data.constData() + at, qMin<qint64>(65521, data.size() - at));
    pieces.update(data.constData(), 0);
    pieces.update(data.constData(), -5);
    QCOMPARE(pieces.bytesFed(), qint64(data.size()));
    QCOMPARE(pieces.hexDigest(), QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
  }

  void fileDigestsAtTheChunkEdges_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::newRow("empty") << qint64(0);
    QTest::newRow("1 MiB - 1") << qint64(1048575);
    QTest::newRow("1 MiB") << qint64(1048576);
    QTest::newRow("1 MiB + 1") << qint64(1048577);
    QTest::newRow("3 MiB + 5") << qint64(3 * 1048576 + 5);
  }
  void fileDigestsAtTheChunkEdges() {
    QFETCH(qint64, bytes);
    QTemporaryDir dir;
    QByteArray data(bytes, 'z');
    if (bytes > 0) data[bytes - 1] = 'q';
    const QString path = dir.filePath("file.bin");
    const QByteArray expected = writeFile(path, data);
    QVERIFY(!expected.isEmpty());
    qint64 size = -1;
    QString error;
    QCOMPARE(cvd::update::sha256File(path, &size, &error), expected);
    QCOMPARE(size, bytes);
    QVERIFY(error.isEmpty());
  }

  void unreadableFilesGiveTheirTextAndNoSize() {
    QTemporaryDir dir;
    const QString missing = dir.filePath("missing.exe");
    qint64 size = 77;
    QString error;
    QVERIFY(cvd::update::sha256File(missing, &size, &error).isEmpty());
    QCOMPARE(size, qint64(77));
    QVERIFY2(error.startsWith(QStringLiteral("cannot open %1: ").arg(missing)) && error.size() > missing.size() + 13,
             qPrintable(error));
  }

  void aSetStopFlagEndsTheFileDigest() {
    QTemporaryDir dir;
    const QString path = dir.filePath("big.bin");
    QVERIFY(!writeFile(path, QByteArray(2 * 1048576, 'a')).isEmpty());
    std::atomic<bool> stop{true};
    qint64 size = -1;
    QString error;
    QVERIFY(cvd::update::sha256File(path, &size, &error, &stop).isEmpty());
    QCOMPARE(size, qint64(-1));
    QVERIFY(!error.isEmpty());
  }
};

CVD_TEST_MAIN_CORE(TestCrypto)
#include "tst_crypto.moc"
