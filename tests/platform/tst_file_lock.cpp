// File locks shared between running instances: shared holders coexist, an
// exclusive one stands alone, a refused change keeps the lock it had, and a
// holder inside the same process counts like another process.
#include "platform/file_lock.h"
#include "support/test_env.h"

#include <QFile>
#include <QTemporaryDir>

using cvd::platform::FileLock;
using Kind = FileLock::Kind;
using Result = FileLock::Result;
// addColumn and QFETCH carry table values by their meta type, so both enums are declared as such
// before they can be columns.
Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(Result)

class TestFileLock : public QObject {
  Q_OBJECT

  QTemporaryDir dir{cvdtest::testHome() + "/lock-XXXXXX"};
  int made = 0;

  // Only names a file and never creates it. The counter runs on through the data rows too, so no
  // test meets a lock or a file left by an earlier one.
  QString freshPath() { return dir.filePath(QStringLiteral("lock-%1").arg(++made)); }

 private slots:
  void secondHolder_data() {
    QTest::addColumn<Kind>("first");
    QTest::addColumn<Kind>("second");
    QTest::addColumn<Result>("expected");
    QTest::newRow("shared beside shared") << Kind::Shared << Kind::Shared << Result::Taken;
    QTest::newRow("exclusive beside shared") << Kind::Shared << Kind::Exclusive << Result::HeldElsewhere;
    QTest::newRow("shared beside exclusive") << Kind::Exclusive << Kind::Shared << Result::HeldElsewhere;
    QTest::newRow("exclusive beside exclusive") << Kind::Exclusive << Kind::Exclusive << Result::HeldElsewhere;
  }

  void secondHolder() {
    QFETCH(Kind, first);
    QFETCH(Kind, second);
    QFETCH(Result, expected);
    const QString path = freshPath();
    FileLock a;
    FileLock b;
    QString error;
    QCOMPARE(a.take(path, first, true, &error), Result::Taken);
    QCOMPARE(b.take(path, second, true, &error), expected);
    QCOMPARE(b.isHeld(), expected == Result::Taken);
    a.release();
    // In the row where both are shared, the second lock still holds the file here, so taking again
    // what is already held must also give Taken.
    QCOMPARE(b.take(path, second, true, &error), Result::Taken);
  }

  void aRefusedChangeKeepsTheSharedLock() {
    const QString path = freshPath();
    FileLock a;
    FileLock b;
    QCOMPARE(a.take(path, Kind::Shared, true), Result::Taken);
    QCOMPARE(b.take(path, Kind::Shared, true), Result::Taken);
    QVERIFY(!a.change(Kind::Exclusive));
    b.release();
    FileLock c;
    // Only the first lock is left as a holder, so this refusal proves that its failed change did
    // not cost it the shared lock.
    QCOMPARE(c.take(path, Kind::Exclusive, true), Result::HeldElsewhere);
    QVERIFY(a.change(Kind::Exclusive));
    QCOMPARE(c.take(path, Kind::Shared, true), Result::HeldElsewhere);
    // Going back to shared must really let others in: the same shared request that was refused a
    // moment ago now succeeds.
    QVERIFY(a.change(Kind::Shared));
    QCOMPARE(c.take(path, Kind::Shared, true), Result::Taken);
  }

  void theFileIsNeitherTruncatedNorMadeUnasked() {
    const QString path = freshPath();
    FileLock lock;
    QString error;
    // With false as the third argument a missing file is a failure with an error text, not a
    // reason to create it.
    QCOMPARE(lock.take(path, Kind::Exclusive, false, &error), Result::Failed);
    QVERIFY(!error.isEmpty());
    QVERIFY(!QFile::exists(path));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("kept");
    file.close();
    QCOMPARE(lock.take(path, Kind::Exclusive, false), Result::Taken);
    // The lock still holds the first file here. A take that fails on another path leaves it
    // holding nothing, not the old lock.
    QCOMPARE(lock.take(dir.filePath("missing/lock"), Kind::Shared, true, &error), Result::Failed);
    QVERIFY(!lock.isHeld());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("kept"));
  }
};

CVD_TEST_MAIN_CORE(TestFileLock)
#include "tst_file_lock.moc"
