/*
 * Checks where the torrent cache is put, using made-up volumes and a made-up writability test. The
 * rows show the order of decisions: a folder given by override wins, then a saved folder that
 * still qualifies, then the default folder if its volume is roomy or its free space is unknown.
 * After that come other fixed volumes with substantially more space, the install volume before the
 * rest, and the default folder again if none of them works. Each row also fixes the reason text
 * and the folders that were tested for writing.
 */
#include "engine/cache_choice.h"
#include "engine/disk_selftest.h"
#include "support/test_env.h"

using namespace cvd::disk;

namespace {

// The folder lies on C:/, so that is the default volume in the table below; a row without C:/ in
// its list has no known default volume.
const QString kDefault = "C:/Users/u/AppData/Local/Corvella/CorvellaDesktop/torrent-cache";
// The text contains 3.2 GiB, so it fits only rows where C:/ has exactly that much free.
const QString kNoneSubstantial =
    "default volume has only 3.2 GiB free, no other local fixed volume with substantially more";

VolumeInfo fixed(const QString& root, double gib) { return fixtureVolume(root, gib, "fixed"); }
VolumeInfo unknownFree(const QString& root) {
  // An ordinary fixed volume in all other respects, so that the missing size alone decides the
  // outcome.
  VolumeInfo v = fixed(root, 0);
  v.freeBytes = -1;
  return v;
}

}  // namespace

using Volumes = QList<VolumeInfo>;
// Lets a list of volumes be used as a column of the test table.
Q_DECLARE_METATYPE(Volumes)

class TestCacheChoice : public QObject {
  Q_OBJECT
 private slots:
  void choice_data() {
    QTest::addColumn<Volumes>("volumes");
    QTest::addColumn<QString>("saved");
    QTest::addColumn<QString>("install");
    QTest::addColumn<QString>("override");
    QTest::addColumn<QStringList>("refused");  // folders the writability test turns down
    QTest::addColumn<QString>("dir");
    QTest::addColumn<QString>("volume");
    QTest::addColumn<bool>("isDefault");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QStringList>("tested");   // folders handed to the writability test, in order

    const QString F = "F:/CorvellaCache";
    // 554 GiB is far above the limit of 2 * 3.2 + 1 = 7.4 GiB, so the cache moves to F:/ once the
    // folder there proves writable.
    QTest::newRow("weak PC") << Volumes{fixed("C:/", 3.2), fixed("F:/", 554)} << "" << "" << "" << QStringList{} << F
                             << "F:/" << false << "default volume C:/ has only 3.2 GiB free; F:/ has 554 GiB"
                             << QStringList{F};
    // Only the kind "fixed" is accepted. The other kinds are ruled out before the writability
    // test, so nothing is written to a stick or a network drive to find out.
    for (const char* kind : {"usb", "removable", "network", "cdrom", "sd", "1394", "unknown"})
      QTest::newRow(kind) << Volumes{fixed("C:/", 3.2), fixtureVolume("F:/", 554, kind)} << "" << "" << ""
                          << QStringList{} << kDefault << "C:/" << true << kNoneSubstantial << QStringList{};
    QTest::newRow("read-only") << Volumes{fixed("C:/", 3.2), fixtureVolume("F:/", 554, "fixed", true)} << "" << ""
                               << "" << QStringList{} << kDefault << "C:/" << true << kNoneSubstantial << QStringList{};
    QTest::newRow("not ready") << Volumes{fixed("C:/", 3.2), fixtureVolume("F:/", 554, "fixed", false, false)} << ""
                               << "" << "" << QStringList{} << kDefault << "C:/" << true << kNoneSubstantial
                               << QStringList{};
    // D:/ would also qualify with 10 GiB against the needed 7.4, but the candidates are tried from
    // the most free space down.
    QTest::newRow("most free space wins") << Volumes{fixed("C:/", 3.2), fixed("D:/", 10), fixed("F:/", 554)} << ""
                                          << "" << "" << QStringList{} << F << "F:/" << false
                                          << "default volume C:/ has only 3.2 GiB free; F:/ has 554 GiB"
                                          << QStringList{F};
    // The same volumes as above, but now D:/ holds the installation and is preferred over the much
    // larger F:/.
    QTest::newRow("install volume first") << Volumes{fixed("C:/", 3.2), fixed("D:/", 10), fixed("F:/", 554)} << ""
                                          << "D:/" << "" << QStringList{} << "D:/CorvellaCache" << "D:/" << false
                                          << "default volume C:/ has only 3.2 GiB free; D:/ has 10 GiB (install volume)"
                                          << QStringList{"D:/CorvellaCache"};
    // Being the install volume does not lower the limit: 7 GiB is less than 7.4, so the choice
    // goes on to F:/.
    QTest::newRow("install volume not roomy enough")
        << Volumes{fixed("C:/", 3.2), fixed("D:/", 7), fixed("F:/", 554)} << "" << "D:/" << "" << QStringList{} << F
        << "F:/" << false << "default volume C:/ has only 3.2 GiB free; F:/ has 554 GiB" << QStringList{F};
    // A roomy default volume ends the search at once, so F:/ is neither compared nor tested.
    QTest::newRow("default volume roomy") << Volumes{fixed("C:/", 50), fixed("F:/", 554)} << "" << "" << ""
                                          << QStringList{} << kDefault << "C:/" << true
                                          << "default volume has 50 GiB free" << QStringList{};
    QTest::newRow("7 GiB is not substantially more") << Volumes{fixed("C:/", 3.2), fixed("F:/", 7)} << "" << "" << ""
                                                     << QStringList{} << kDefault << "C:/" << true << kNoneSubstantial
                                                     << QStringList{};
    // A saved folder is kept without asking whether it would be chosen today, so the cache does
    // not move between starts. It still has to pass the writability test again.
    QTest::newRow("saved kept though default is roomy")
        << Volumes{fixed("C:/", 20), fixed("F:/", 554)} << F << "" << "" << QStringList{} << F << "F:/" << false
        << "kept from an earlier start (554 GiB free there, default volume 20 GiB)" << QStringList{F};
    QTest::newRow("saved kept though another has more")
        << Volumes{fixed("C:/", 3.2), fixed("F:/", 554), fixed("G:/", 900)} << F << "" << "" << QStringList{} << F
        << "F:/" << false << "kept from an earlier start (554 GiB free there, default volume 3.2 GiB)"
        << QStringList{F};
    // A dropped choice is explained first, and the reason for the new decision follows after "; ".
    QTest::newRow("saved volume gone") << Volumes{fixed("C:/", 3.2)} << F << "" << "" << QStringList{} << kDefault
                                       << "C:/" << true
                                       << "earlier choice F:/CorvellaCache dropped: its volume is not mounted; " +
                                              kNoneSubstantial
                                       << QStringList{};
    // The kind of the saved volume is checked again at each choice, and its description goes into
    // the reason.
    QTest::newRow("saved volume now usb")
        << Volumes{fixed("C:/", 3.2), fixtureVolume("F:/", 554, "usb")} << F << "" << "" << QStringList{} << kDefault
        << "C:/" << true
        << "earlier choice F:/CorvellaCache dropped: its volume is not usable (F:/ \"F\" usb, 554 GiB free of 1000 "
           "GiB); " + kNoneSubstantial
        << QStringList{};
    QTest::newRow("saved on the default volume")
        << Volumes{fixed("C:/", 3.2)} << "C:/Cache" << "" << "" << QStringList{} << kDefault << "C:/" << true
        << "earlier choice C:/Cache dropped: it is on the default volume; " + kNoneSubstantial << QStringList{};
    // A saved folder also needs enough room: 5 GiB is too little, and the default volume with 20
    // GiB is roomy enough to take over.
    QTest::newRow("saved volume short of room")
        << Volumes{fixed("C:/", 20), fixed("F:/", 5)} << F << "" << "" << QStringList{} << kDefault << "C:/" << true
        << "earlier choice F:/CorvellaCache dropped: only 5.0 GiB free there; default volume has 20 GiB free"
        << QStringList{};
    // F:/ is tested twice, once as the saved folder and once as an ordinary candidate, because
    // losing the saved choice does not rule the volume out.
    QTest::newRow("saved not writable, then tried as a candidate")
        << Volumes{fixed("C:/", 3.2), fixed("F:/", 554)} << F << "" << "" << QStringList{F} << kDefault << "C:/"
        << true
        << "earlier choice F:/CorvellaCache dropped: not writable; " + kNoneSubstantial + " (F:/CorvellaCache not writable)"
        << QStringList{F, F};
    QTest::newRow("unwritable candidate skipped")
        << Volumes{fixed("C:/", 3.2), fixed("F:/", 554), fixed("G:/", 100)} << "" << "" << "" << QStringList{F}
        << "G:/CorvellaCache" << "G:/" << false << "default volume C:/ has only 3.2 GiB free; G:/ has 100 GiB"
        << QStringList{F, "G:/CorvellaCache"};
    // The folders are tried in order of free space, F:/ before G:/, and each refusal is added to
    // the reason in that order.
    QTest::newRow("nothing writable")
        << Volumes{fixed("C:/", 3.2), fixed("F:/", 554), fixed("G:/", 100)} << "" << "" << ""
        << QStringList{F, "G:/CorvellaCache"} << kDefault << "C:/" << true
        << kNoneSubstantial + " (F:/CorvellaCache not writable, G:/CorvellaCache not writable)"
        << QStringList{F, "G:/CorvellaCache"};
    // The override skips everything else: the saved folder is ignored, the path is not tested, and
    // its volume need not be in the list, so the volume stays empty. Only the trailing slash is
    // removed.
    QTest::newRow("--cache-dir") << Volumes{fixed("C:/", 3.2), fixed("F:/", 554)} << F << "" << "X:/cache/"
                                 << QStringList{} << "X:/cache" << "" << false << "--cache-dir" << QStringList{};
    // Without a figure for the default volume there is nothing to compare with, so the cache stays
    // there even though F:/ has 554 GiB.
    QTest::newRow("default volume unknown") << Volumes{fixed("F:/", 554)} << "" << "" << "" << QStringList{}
                                            << kDefault << "" << true << "default volume free space unknown"
                                            << QStringList{};
    QTest::newRow("default free space unknown") << Volumes{unknownFree("C:/"), fixed("F:/", 554)}
                                                << "" << "" << "" << QStringList{} << kDefault << "C:/" << true
                                                << "default volume free space unknown" << QStringList{};
    // A saved path that differs from the default only by a trailing slash counts as the default,
    // so no dropped choice is reported.
    QTest::newRow("saved equals the default") << Volumes{fixed("C:/", 50)} << kDefault + "/" << "" << ""
                                              << QStringList{} << kDefault << "C:/" << true
                                              << "default volume has 50 GiB free" << QStringList{};
  }
  void choice() {
    QFETCH(Volumes, volumes);
    QFETCH(QString, saved);
    QFETCH(QString, install);
    QFETCH(QString, override);
    QFETCH(QStringList, refused);
    CacheRequest request;
    request.defaultDir = kDefault;
    request.savedDir = saved;
    request.installVolume = install;
    request.overrideDir = override;
    request.volumes = volumes;
    QStringList tested;
    // Stands in for the real writability test. It notes each folder it is asked about and refuses
    // those listed in the row, compared as exact strings.
    const CacheChoice c = chooseCacheVolume(request, [&](const QString& dir) {
      tested << dir;
      return !refused.contains(dir);
    });
    // The reason comes first because it tells best which branch was taken when a row fails.
    QTEST(c.reason, "reason");
    QTEST(c.dir, "dir");
    QTEST(c.volume, "volume");
    QTEST(c.isDefault, "isDefault");
    QCOMPARE(c.fromOverride, !override.isEmpty());
    // Compares order and repeats too, so an extra or needless write test fails the row.
    QTEST(tested, "tested");
  }

  void folderOnVolume() {
    // The root already ends in a slash, and the folder name must not add a second one.
    QCOMPARE(cacheFolderOnVolume(fixed("F:/", 1)), QString("F:/CorvellaCache"));
    QCOMPARE(cacheFolderOnVolume(fixed("/mnt/big/", 1)), QString("/mnt/big/CorvellaCache"));
  }

  void substantiallyMoreIsTwiceThePlusOneGiB() {
    VolumeInfo c = fixed("C:/", 5);
    // Tries the limit itself and one byte less: exactly 11 GiB is enough to leave the default
    // volume with its 5 GiB, 11 GiB - 1 is not.
    for (qint64 extra : {qint64(0), qint64(-1)}) {
      VolumeInfo f = fixed("F:/", 0);
      // Set in bytes, because a size given in GiB as a double is no clear way to express a
      // difference of one byte.
      f.freeBytes = 11 * kGiB + extra;  // 2 * 5 GiB + 1 GiB is just enough
      CacheRequest r;
      r.defaultDir = kDefault;
      r.volumes = {c, f};
      // Every folder is accepted here, so the amount of free space alone decides.
      const CacheChoice choice = chooseCacheVolume(r, [](const QString&) { return true; });
      QCOMPARE(choice.isDefault, extra < 0);
    }
  }
};

CVD_TEST_MAIN_CORE(TestCacheChoice)
#include "tst_cache_choice.moc"
