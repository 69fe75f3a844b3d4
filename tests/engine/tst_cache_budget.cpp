/*
 * Checks how much disk space the cache may use, and how that is put into words. Each budget row
 * gives a cap, the free space and the bytes the cache already holds; computeCacheBudget turns them
 * into an effective cap and flags, and describeCacheBudget turns that result into the log text.
 * The space for the cache is the free space plus its own bytes minus the reserve, not below zero,
 * and the cap then limits it. The sizes inside the text follow the rounding rules tested under
 * formatSize.
 */
#include "engine/cache_budget.h"
#include "support/test_env.h"

#include <limits>

using namespace cvd::disk;

namespace {
constexpr qint64 GiB = kGiB;
constexpr qint64 MiB = kMiB;
// The top of the qint64 range. As free space with 10 GiB in use, the sum is held at this value,
// and taking off the 2 GiB reserve gives the expected kNoCapValue - 2 * GiB.
constexpr qint64 kNoCapValue = std::numeric_limits<qint64>::max();
}  // namespace

class TestCacheBudget : public QObject {
  Q_OBJECT
 private slots:
  void budget_data() {
    QTest::addColumn<qint64>("cap");
    QTest::addColumn<qint64>("freeBytes");
    QTest::addColumn<qint64>("inUse");
    QTest::addColumn<qint64>("effectiveCap");
    QTest::addColumn<bool>("tight");
    QTest::addColumn<bool>("workable");
    QTest::addColumn<bool>("freeUnknown");
    QTest::addColumn<QString>("description");

    QTest::newRow("plenty of space") << 4 * GiB << 500 * GiB << qint64(0) << 4 * GiB << false << true << false
                                     << "free 500 GiB, cache may use 498 GiB (reserve 2.0 GiB), effective cap 4.0 GiB";
    // 3435973836 - 2147483648 = 1288490188: what is left after the reserve is below the 4 GiB cap
    // and so becomes the effective cap.
    QTest::newRow("3.2 GiB free") << 4 * GiB << qint64(3435973836) << qint64(0) << qint64(1288490188) << false
                                  << true << false
                                  << "free 3.2 GiB, cache may use 1.2 GiB (reserve 2.0 GiB), effective cap 1.2 GiB";
    QTest::newRow("2.9 GiB free is tight") << 4 * GiB << qint64(3113851289) << qint64(0) << qint64(966367641)
                                           << true << true << false
                                           << "free 2.9 GiB, cache may use 922 MiB (reserve 2.0 GiB), effective cap "
                                              "922 MiB [tight: reduced read-ahead]";
    // 307 MiB is under the minimum of 512 MiB, so the budget is not workable, and the text gives
    // that note in place of the "tight" one.
    QTest::newRow("2.3 GiB free not workable")
        << 4 * GiB << qint64(2469606195) << qint64(0) << qint64(322122547) << true << false << false
        << "free 2.3 GiB, cache may use 307 MiB (reserve 2.0 GiB), effective cap 307 MiB [NOT ENOUGH: minimum 512 MiB]";
    // Bytes the cache already holds can be reused, so they count as available: 2.5 + 1 - 2 = 1.5
    // GiB.
    QTest::newRow("in-use bytes are available") << 4 * GiB << 5 * GiB / 2 << GiB << 3 * GiB / 2 << false << true
                                                << false
                                                << "free 2.5 GiB, cache may use 1.5 GiB (reserve 2.0 GiB), effective cap 1.5 GiB";
    // 1 + 1.5 - 2 = 0.5 GiB, less than the cache holds now, so it would have to shrink. Exactly
    // 512 MiB is still workable.
    QTest::newRow("shrinking below in-use") << 4 * GiB << GiB << 3 * GiB / 2 << 512 * MiB << true << true << false
                                            << "free 1.0 GiB, cache may use 512 MiB (reserve 2.0 GiB), effective cap "
                                               "512 MiB [tight: reduced read-ahead]";
    // A cap under 1 GiB is raised to 1 GiB, even when the setting asks for less.
    QTest::newRow("cap below the floor") << 512 * MiB << 500 * GiB << qint64(0) << GiB << false << true << false
                                         << "free 500 GiB, cache may use 498 GiB (reserve 2.0 GiB), effective cap 1.0 GiB";
    // -1 stands for unknown free space. The cap then applies as it is, and the budget counts as
    // workable and not tight.
    QTest::newRow("free unknown") << 4 * GiB << qint64(-1) << qint64(0) << 4 * GiB << false << true << true
                                  << "free space unknown, cap 4.0 GiB";
    // A cap of 0 means no limit, so everything beyond the reserve may be used.
    QTest::newRow("no cap") << qint64(0) << 100 * GiB << qint64(0) << 98 * GiB << false << true << false
                            << "free 100 GiB, cache may use 98 GiB (reserve 2.0 GiB), effective cap 98 GiB";
    QTest::newRow("free below the reserve") << 4 * GiB << GiB << qint64(0) << qint64(0) << true << false << false
                                            << "free 1.0 GiB, cache may use 0 MiB (reserve 2.0 GiB), effective cap 0 MiB "
                                               "[NOT ENOUGH: minimum 512 MiB]";
    // Taken as it is, -5 GiB would push the result below zero; counted as 0, the row gives the
    // same numbers as "3.2 GiB free".
    QTest::newRow("negative in-use counts as 0") << 4 * GiB << qint64(3435973836) << -5 * GiB << qint64(1288490188)
                                                 << false << true << false
                                                 << "free 3.2 GiB, cache may use 1.2 GiB (reserve 2.0 GiB), effective cap 1.2 GiB";
    // "--fake-free-mb" near the top of the range: the sum must clamp, not wrap negative.
    QTest::newRow("huge fake free space does not wrap")
        << qint64(0) << kNoCapValue << 10 * GiB << kNoCapValue - 2 * GiB << false << true << false
        << "free 8589934592 GiB, cache may use 8589934590 GiB (reserve 2.0 GiB), effective cap 8589934590 GiB";
  }
  void budget() {
    QFETCH(qint64, cap);
    QFETCH(qint64, freeBytes);
    QFETCH(qint64, inUse);
    // The expected numbers are built on a reserve of 2 GiB; a change to kCacheReserveBytes means
    // working out the rows again.
    const CacheBudget b = computeCacheBudget(cap, freeBytes, inUse, kCacheReserveBytes);
    QTEST(b.effectiveCap, "effectiveCap");
    QTEST(b.tight, "tight");
    QTEST(b.workable, "workable");
    QTEST(b.freeUnknown, "freeUnknown");
    QCOMPARE(b.freeBytes, freeBytes);
    QTEST(describeCacheBudget(b), "description");
  }

  void usableBytesNeverNegative() {
    const CacheBudget b = computeCacheBudget(4 * GiB, GiB, 0, kCacheReserveBytes);
    QCOMPARE(b.usableBytes, qint64(0));
    // Unknown stays -1 and is not turned into 0, so callers can tell it from a full disk.
    QCOMPARE(computeCacheBudget(4 * GiB, -1, 0, kCacheReserveBytes).usableBytes, qint64(-1));
  }

  void formatSize_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("unknown") << qint64(-1) << "?";
    QTest::newRow("zero") << qint64(0) << "0 MiB";
    QTest::newRow("512 MiB") << 512 * MiB << "512 MiB";
    // 1572864 bytes are exactly 1.5 MiB: the half rounds up, and one byte less rounds down.
    QTest::newRow("rounds MiB") << qint64(1572864) << "2 MiB";
    QTest::newRow("rounds MiB down") << qint64(1572864 - 1) << "1 MiB";
    // The unit is chosen from the bytes before rounding, so this reads "1024 MiB" and not "1.0
    // GiB". In the same way 10 GiB - 1 keeps its decimal and becomes "10.0 GiB".
    QTest::newRow("just below 1 GiB") << GiB - 1 << "1024 MiB";
    QTest::newRow("1 GiB") << GiB << "1.0 GiB";
    QTest::newRow("1.2 GiB") << qint64(1288490188) << "1.2 GiB";
    QTest::newRow("2 GiB") << 2 * GiB << "2.0 GiB";
    QTest::newRow("just below 10 GiB") << 10 * GiB - 1 << "10.0 GiB";
    QTest::newRow("10 GiB") << 10 * GiB << "10 GiB";
    QTest::newRow("554 GiB") << 554 * GiB << "554 GiB";
    QTest::newRow("no cap") << kNoCapValue << "8589934592 GiB";
  }
  void formatSize() {
    QFETCH(qint64, bytes);
    // The full name is needed: inside this class, plain formatSize would find the test method.
    QTEST(cvd::disk::formatSize(bytes), "text");
  }
};

CVD_TEST_MAIN_CORE(TestCacheBudget)
#include "tst_cache_budget.moc"
