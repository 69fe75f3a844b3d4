/*
 * Checks the update code's version handling: strict parsing, numeric ordering, printing, the
 * identity reported for the running build, and the release public key. Parsing and ordering are
 * table-driven, with rows built from plain numbers so that expected values don't depend on the
 * parser under test. The remaining tests call the functions directly and share no state, so order
 * doesn't matter.
 */
#include "core/log.h"
#include "support/test_env.h"
#include "update/version.h"

using cvd::update::Version;

// Lets Version travel through QVariant, which the addColumn and QFETCH calls for Version columns
// rely on.
Q_DECLARE_METATYPE(Version)

namespace {

Version v(quint32 a, quint32 b, quint32 c) { return Version{a, b, c}; }

}  // namespace

// Qt Test runs each private slot as a test; a slot with the _data suffix fills the table for its
// namesake, which then runs once per row.
class TestVersion : public QObject {
  Q_OBJECT
 private slots:
  void parsesOnlyTheWholeGrammar_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("parses");
    QTest::addColumn<Version>("expected");
    QTest::newRow("zero") << "0.0.0" << true << v(0, 0, 0);
    QTest::newRow("plain") << "0.1.3" << true << v(0, 1, 3);
    QTest::newRow("nine digits") << "999999999.999999999.999999999" << true << v(999999999, 999999999, 999999999);
    // Still fits in a quint32, so this row pins the nine-digit limit rather than integer overflow.
    QTest::newRow("ten digits") << "1000000000.0.0" << false << Version{};
    // This is 2^32, which would wrap to 0 in a quint32 and pass for 0.0.0 if the overflow went
    // unnoticed.
    QTest::newRow("overflows 32 bits") << "4294967296.0.0" << false << Version{};
    QTest::newRow("leading zero major") << "01.2.3" << false << Version{};
    QTest::newRow("leading zero minor") << "1.02.3" << false << Version{};
    QTest::newRow("leading zero patch") << "1.2.03" << false << Version{};
    QTest::newRow("two parts") << "1.2" << false << Version{};
    QTest::newRow("four parts") << "1.2.3.4" << false << Version{};
    QTest::newRow("v prefix") << "v1.2.3" << false << Version{};
    QTest::newRow("minus") << "-1.2.3" << false << Version{};
    QTest::newRow("plus") << "+1.2.3" << false << Version{};
    QTest::newRow("leading space") << " 1.2.3" << false << Version{};
    QTest::newRow("trailing space") << "1.2.3 " << false << Version{};
    // A regular expression ending in $ can match before a final newline, so this needs its own
    // row.
    QTest::newRow("trailing newline") << "1.2.3\n" << false << Version{};
    QTest::newRow("leading newline") << "\n1.2.3" << false << Version{};
    QTest::newRow("suffix") << "0.2.0-beta" << false << Version{};
    QTest::newRow("empty") << "" << false << Version{};
    // U+0661 is a digit in Unicode, so a check like QChar::isDigit would let it through.
    QTest::newRow("arabic-indic digits") << QString::fromUtf8("\u0661.2.3") << false << Version{};
  }
  void parsesOnlyTheWholeGrammar() {
    QFETCH(QString, text);
    QFETCH(bool, parses);
    QFETCH(Version, expected);
    const std::optional<Version> got = cvd::update::parseVersion(text);
    QCOMPARE(got.has_value(), parses);
    // Rejected rows hold no value to dereference; their expected column is only a filler.
    if (parses) {
      QCOMPARE(got->major, expected.major);
      QCOMPARE(got->minor, expected.minor);
      QCOMPARE(got->patch, expected.patch);
      QCOMPARE(got->toString(), text);
    }
  }

  void comparesPartByPartAsNumbers_data() {
    QTest::addColumn<Version>("a");
    QTest::addColumn<Version>("b");
    QTest::addColumn<int>("expected");
    // Compared as text, "10" would sort before "9".
    QTest::newRow("minor 10 above 9") << v(1, 10, 0) << v(1, 9, 9) << 1;
    QTest::newRow("equal") << v(0, 1, 3) << v(0, 1, 3) << 0;
    QTest::newRow("lower minor") << v(0, 1, 3) << v(0, 2, 0) << -1;
    QTest::newRow("major decides") << v(2, 0, 0) << v(1, 999999999, 999999999) << 1;
    QTest::newRow("patch decides") << v(0, 9, 10) << v(0, 10, 0) << -1;
    QTest::newRow("top of range") << v(999999999, 0, 0) << v(0, 0, 1) << 1;
  }
  void comparesPartByPartAsNumbers() {
    QFETCH(Version, a);
    QFETCH(Version, b);
    QFETCH(int, expected);
    // The result must be exactly -1, 0 or 1, not merely have the right sign.
    QCOMPARE(a.compare(b), expected);
    QCOMPARE(b.compare(a), -expected);
    QCOMPARE(a < b, expected < 0);
    QCOMPARE(a <= b, expected <= 0);
  }

  void printsWithoutPaddingOrLeadingZeros() {
    QCOMPARE(Version{}.toString(), QStringLiteral("0.0.0"));
    QCOMPARE(cvd::update::parseVersion("10.0.12")->toString(), QStringLiteral("10.0.12"));
  }

  void currentBuildIsTheWindowsBuildOfThisVersion() {
    for (const QString channel : {"beta", "stable", "Odd channel"}) {
      const cvd::update::BuildIdentity b = cvd::update::currentBuild(channel);
      QCOMPARE(b.platform, QStringLiteral("win"));
      QCOMPARE(b.arch, QStringLiteral("x64"));
      QCOMPARE(b.channel, channel);
      QCOMPARE(b.currentVersion.toString(), cvd::appVersion());
    }
    // Pins the literal version, so a version bump must update this line too.
    QCOMPARE(cvd::update::currentBuild("beta").currentVersion.toString(), QStringLiteral("0.1.3"));
  }

  void releaseKeyIsThirtyTwoBytesInIndependentCopies() {
    QByteArray a = cvd::update::releasePublicKey();
    const QByteArray b = cvd::update::releasePublicKey();
    QCOMPARE(a.size(), 32);
    QCOMPARE(a, b);
    QVERIFY(a != QByteArray(32, '\0'));
    // Flipping one bit in this copy must not show up in b or in a later call.
    a[0] = char(a[0] ^ 1);
    QCOMPARE(cvd::update::releasePublicKey(), b);
  }
};

CVD_TEST_MAIN_CORE(TestVersion)
#include "tst_version.moc"
