/*
 * Runs the start-up choice of the cache folder against made-up volumes that are really temporary
 * folders. mount installs the volume list the code sees, the settings keys cache/dir and
 * cache/knownDirs carry state from one start to the next, and setupCacheLocation returns the
 * folder, its volume and the reason. The tests check that result together with the saved settings,
 * the folders left on disk and the logged lines. Settings, volume source and fake free space are
 * process-wide, so init and cleanup reset them around each test.
 */
#include "engine/cache_budget.h"
#include "engine/cache_folders.h"
#include "engine/cache_location.h"
#include "engine/disk_selftest.h"
#include "engine/volumes.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

using cvd::disk::VolumeInfo;

namespace {

// 4096 MiB, which is 4294967296 bytes. The widening comes before the shift because the result does
// not fit a 32-bit int.
constexpr qint64 kCap = qint64(4096) << 20;

void writeFile(const QString& path, qint64 bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
  f.write(QByteArray(int(bytes), 'x'));
}

// Goes through the production code, so the folder carries the real marker and counts as a cache in
// a later purge.
void makeCacheFolder(const QString& dir) { QVERIFY(cvd::disk::prepareCacheFolder(dir, false, nullptr)); }

QStringList entriesOf(const QString& dir) {
  QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  names.sort();
  return names;
}

}  // namespace

// Every volume of these scenarios is a temporary folder: the set-up may create
// "CorvellaCache" at a volume's root, which must never happen on a real one.
class TestCacheLocation : public QObject {
  Q_OBJECT

  QTemporaryDir* base_ = nullptr;
  QString root_;     // volume A, holding the data folder
  QString rootB_;    // volume B
  QString data_;
  QString default_;
  QString folderB_;  // "CorvellaCache" on volume B

  VolumeInfo volume(const QString& root, double freeGiB, const QString& kind = "fixed") {
    VolumeInfo v = cvd::disk::fixtureVolume(root, freeGiB, kind);
    // fileName() of a path ending in a slash is empty, so the slash is cut first: a root ending in
    // "/b/" gives "b".
    v.name = QFileInfo(root.chopped(1)).fileName();
    return v;
  }
  void mount(const QList<VolumeInfo>& volumes) {
    // The list is captured by value, so it outlives the caller's temporary until cleanup replaces
    // the source.
    cvd::disk::setVolumeSource([volumes] { return volumes; });
  }
  QStringList known() { return QSettings().value("cache/knownDirs").toStringList(); }
  QStringList cacheLines(const cvdtest::LogCapture& log) { return log.linesStartingWith("cache: "); }
  QString budgetLine(const cvdtest::LogCapture& log) {
    const QStringList lines = log.linesStartingWith("cache: dir ");
    // Any other count comes back as text such as "0 budget lines", which makes the comparison fail
    // with the count in view.
    return lines.size() == 1 ? lines.first() : QString("%1 budget lines").arg(lines.size());
  }

 private slots:
  void init() {
    base_ = new QTemporaryDir;
    root_ = base_->path() + "/a/";
    rootB_ = base_->path() + "/b/";
    QDir().mkpath(root_);
    QDir().mkpath(rootB_);
    data_ = root_ + "data";
    default_ = data_ + "/torrent-cache";
    folderB_ = rootB_ + "CorvellaCache";
    QSettings().clear();
    // -1 turns the fake figure off, so the real free space of the disk is used.
    cvd::disk::setFakeFreeSpace(-1);
  }
  // Qt Test calls this after a failed test as well, so settings and volume source do not leak into
  // the next one.
  void cleanup() {
    cvd::disk::setVolumeSource({});
    cvd::disk::setFakeFreeSpace(-1);
    QSettings().clear();
    delete base_;
  }

  // None of the four extra volumes may win, although they are set up with 500 or 900 GiB against
  // the default's 100: one is read-only, one is usb, one has its free space replaced by -1 and one
  // is ignored.
  void firstStartUsesTheDefaultFolder() {
    VolumeInfo readOnly = volume(root_ + "ro/", 500);
    readOnly.readOnly = true;
    VolumeInfo unknownFree = volume(root_ + "nofree/", 500);
    unknownFree.freeBytes = -1;
    VolumeInfo ignored = volume(root_ + "ext/", 900, "external");
    ignored.ignored = true;
    const QList<VolumeInfo> vols{volume(root_, 100), readOnly, volume(root_ + "stick/", 500, "usb"), unknownFree,
                                 ignored};
    mount(vols);
    // A session folder in the chosen folder is the engine's to purge, not the set-up's.
    makeCacheFolder(default_);
    writeFile(default_ + "/abc/part", 10);

    cvdtest::LogCapture log;
    const cvd::CacheSetup setup = cvd::setupCacheLocation(data_, {}, kCap, true);
    QCOMPARE(setup.dir, default_);
    QCOMPARE(setup.volume, root_);
    QCOMPARE(setup.reason, QString("default volume has 100 GiB free"));

    const QStringList lines = cacheLines(log);
    // Four volumes with a line each, one line for the ignored one, and the budget line last.
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines.mid(0, 5),
             (QStringList{"cache: volume " + cvd::disk::describeVolume(vols[0]),
                          "cache: volume " + cvd::disk::describeVolume(vols[1]) + " (not a candidate)",
                          "cache: volume " + cvd::disk::describeVolume(vols[2]) + " (not a candidate)",
                          "cache: volume " + cvd::disk::describeVolume(vols[3]) + " (not a candidate)",
                          "cache: ignored 1 volume (1 external; never a cache location): " + root_ + "ext"}));
    // The figure after "free" comes from the real disk, as no fake value is set, and can only be
    // matched by its shape.
    const QRegularExpression budget(QRegularExpression::anchoredPattern(
        QRegularExpression::escape("cache: dir " + default_ + " (volume " + root_ + "): default volume has 100 GiB free; free ") +
        "\\d+(\\.\\d)? [MG]iB, cache may use .*, effective cap .*"));
    QVERIFY2(budget.match(lines[5]).hasMatch(), qPrintable(lines[5]));
    QVERIFY(!lines[5].contains("[TEST"));

    QSettings s;
    // The key has to exist although its value is empty: this is how the default folder is saved as
    // the choice.
    QVERIFY(s.contains("cache/dir"));
    QCOMPARE(s.value("cache/dir").toString(), QString());
    QCOMPARE(known(), QStringList());
    QCOMPARE(entriesOf(default_), (QStringList{".corvella-cache", "abc"}));
  }

  void otherVolumeChosenAndRemembered() {
    mount({volume(root_, 3.2), volume(rootB_, 554)});
    makeCacheFolder(default_);
    writeFile(default_ + "/1a/part", 2 << 20);
    const QString k1 = root_ + "old1/CorvellaCache";  // only leftovers: removed
    makeCacheFolder(k1);
    writeFile(k1 + "/2b/part", 10);
    const QString k2 = root_ + "old2/CorvellaCache";  // holds something else: kept
    makeCacheFolder(k2);
    writeFile(k2 + "/keep.txt", 10);
    const QString k3 = root_ + "old3/CorvellaCache";  // gone already
    // Three fates for earlier folders: k1 is emptied and removed, k2 stays listed because keep.txt
    // holds it, and k3 does not exist and is dropped. The new folder is appended, which leaves k2
    // and folderB_.
    QSettings().setValue("cache/knownDirs", QStringList{k1, k2, k3});

    cvdtest::LogCapture log;
    const cvd::CacheSetup setup = cvd::setupCacheLocation(data_, {}, kCap, true);
    QCOMPARE(setup.dir, folderB_);
    QCOMPARE(setup.volume, rootB_);
    QCOMPARE(setup.reason, "default volume " + root_ + " has only 3.2 GiB free; " + rootB_ + " has 554 GiB");
    QVERIFY(cvd::disk::hasCacheMarker(folderB_));
    // The default folder is purged but not removed, unlike k1, even though it too held nothing but
    // leftovers.
    QCOMPARE(entriesOf(default_), QStringList{".corvella-cache"});
    QVERIFY(!QFileInfo::exists(k1));
    QCOMPARE(entriesOf(k2), (QStringList{".corvella-cache", "keep.txt"}));
    QCOMPARE(QSettings().value("cache/dir").toString(), folderB_);
    QCOMPARE(known(), (QStringList{k2, folderB_}));
    const QStringList lines = cacheLines(log);
    QVERIFY(lines.contains("cache: removed unused cache folder " + k1));
    QVERIFY(lines.contains("cache: purged 2 MiB of leftovers in " + default_));
  }

  void savedFolderDroppedIsPurgedAndForgotten() {
    makeCacheFolder(folderB_);
    writeFile(folderB_ + "/3c/part", 10);
    QSettings().setValue("cache/dir", folderB_);
    QSettings().setValue("cache/knownDirs", QStringList{folderB_});
    // Just the volume list loses B; its folder still exists on disk, so the set-up can purge and
    // remove it.
    mount({volume(root_, 100)});  // volume B is gone

    const cvd::CacheSetup setup = cvd::setupCacheLocation(data_, {}, kCap, true);
    QCOMPARE(setup.dir, default_);
    QCOMPARE(setup.reason,
             "earlier choice " + folderB_ + " dropped: its volume is not mounted; default volume has 100 GiB free");
    QVERIFY(!QFileInfo::exists(folderB_));
    QCOMPARE(QSettings().value("cache/dir").toString(), QString());
    QCOMPARE(known(), QStringList());
  }

  void unusableCacheDirFallsBackToTheDefault() {
    mount({volume(root_, 100)});
    writeFile(root_ + "plain-file", 1);
    const QString wanted = root_ + "plain-file/cache";
    cvdtest::LogCapture log;
    const cvd::CacheSetup setup = cvd::setupCacheLocation(data_, wanted, kCap, false);
    QCOMPARE(setup.dir, default_);
    QCOMPARE(setup.volume, root_);
    QCOMPARE(setup.reason, QString("--cache-dir not usable"));
    QVERIFY(cacheLines(log).contains("cache: --cache-dir " + wanted + " is not usable (cannot create " + wanted +
                                     "); using the default folder"));
    QVERIFY(budgetLine(log).startsWith("cache: dir " + default_ + " (volume " + root_ + "): --cache-dir not usable; "));
    QVERIFY(cvd::disk::hasCacheMarker(default_));
    // A rejected --cache-dir leaves no key at all, neither a choice nor a known folder.
    QCOMPARE(QSettings().allKeys(), QStringList());
  }

  void usableCacheDirIsUsedAndRecordedOnce() {
    mount({volume(root_, 100)});
    const QString wanted = root_ + "mine";
    for (int run = 0; run < 2; ++run) {
      cvdtest::LogCapture log;
      const cvd::CacheSetup setup = cvd::setupCacheLocation(data_, wanted + "/", kCap, false);
      // The trailing slash of the argument is gone, so both runs record the same string and the
      // list stays at one entry.
      QCOMPARE(setup.dir, wanted);
      QCOMPARE(setup.volume, root_);
      QCOMPARE(setup.reason, QString("--cache-dir"));
      QVERIFY(budgetLine(log).startsWith("cache: dir " + wanted + " (volume " + root_ + "): --cache-dir; free "));
      QVERIFY(cvd::disk::hasCacheMarker(wanted));
      QVERIFY(!QSettings().contains("cache/dir"));
      QCOMPARE(known(), QStringList{wanted});
    }
    // The next start without the option empties and removes it.
    writeFile(wanted + "/4d/part", 10);
    // cache/knownDirs is what leads this start to the folder, as cache/dir was not saved.
    cvd::setupCacheLocation(data_, {}, kCap, true);
    QVERIFY(!QFileInfo::exists(wanted));
    QCOMPARE(known(), QStringList());
  }

  void userFolderIsNotAdoptedAsCacheDir() {
    mount({volume(root_, 100)});
    const QString photos = root_ + "Photos";
    writeFile(photos + "/2023/img.jpg", 100);
    // Names like 2023 would pass as session folders, so adopting this folder and marking it would
    // expose the photos to a later purge.
    writeFile(photos + "/2024/img.jpg", 100);
    cvdtest::LogCapture log;
    const cvd::CacheSetup setup = cvd::setupCacheLocation(data_, photos, kCap, false);
    QCOMPARE(setup.dir, default_);
    QCOMPARE(setup.reason, QString("--cache-dir not usable"));
    QVERIFY(cacheLines(log).contains("cache: --cache-dir " + photos +
                                     " is not usable (it is not empty and has no .corvella-cache marker); using the "
                                     "default folder"));
    QCOMPARE(entriesOf(photos), (QStringList{"2023", "2024"}));
    QCOMPARE(QSettings().allKeys(), QStringList());

    // An empty folder, or one already marked as a cache, is taken.
    const QString empty = root_ + "empty";
    QDir().mkpath(empty);
    QCOMPARE(cvd::setupCacheLocation(data_, empty, kCap, false).dir, empty);
    const QString marked = root_ + "marked";
    makeCacheFolder(marked);
    writeFile(marked + "/5e/part", 10);
    QCOMPARE(cvd::setupCacheLocation(data_, marked, kCap, false).dir, marked);
  }

  void fakeFreeSpaceIsNeverRemembered() {
    mount({volume(root_, 3.2), volume(rootB_, 554)});
    // Changes the budget but not the choice, which still rests on 3.2 against 554 GiB. The budget
    // is 100 - 2.0 = 98 GiB, and kCap, being smaller, gives the effective cap of 4.0 GiB.
    cvd::disk::setFakeFreeSpace(100 * cvd::disk::kGiB);
    cvdtest::LogCapture log;
    const cvd::CacheSetup setup = cvd::setupCacheLocation(data_, {}, kCap, false);
    QCOMPARE(setup.dir, folderB_);
    QCOMPARE(budgetLine(log), "cache: dir " + folderB_ + " (volume " + rootB_ + "): default volume " + root_ +
                                  " has only 3.2 GiB free; " + rootB_ +
                                  " has 554 GiB; free 100 GiB, cache may use 98 GiB (reserve 2.0 GiB), effective cap "
                                  "4.0 GiB [TEST: --fake-free-mb]");
    // With the last argument false the choice is not saved, yet the folder is listed so that a
    // later start can find and purge it.
    QVERIFY(!QSettings().contains("cache/dir"));
    QCOMPARE(known(), QStringList{folderB_});
  }

  void knownFolderListedTwiceIsWrittenOnce() {
    mount({volume(root_, 100)});
    const QString k = root_ + "old/CorvellaCache";
    makeCacheFolder(k);
    // Keeps the folder from being removed, as an emptied one would leave the list anyway. Of the
    // two spellings, the first must remain.
    writeFile(k + "/notes.txt", 1);
    QSettings().setValue("cache/knownDirs", QStringList{k, k.toUpper()});
    cvd::setupCacheLocation(data_, {}, kCap, true);
    QCOMPARE(known(), QStringList{k});
  }

  void unwritableCandidateIsLoggedAndSkipped() {
    mount({volume(root_, 3.2), volume(rootB_, 554)});
    writeFile(folderB_, 1);  // a plain file where the folder must go
    cvdtest::LogCapture log;
    const cvd::CacheSetup setup = cvd::setupCacheLocation(data_, {}, kCap, true);
    QCOMPARE(setup.dir, default_);
    QCOMPARE(setup.reason, "default volume has only 3.2 GiB free, no other local fixed volume with substantially "
                           "more (" + folderB_ + " not writable)");
    QVERIFY(cacheLines(log).contains("cache: " + folderB_ + " not usable: cannot create " + folderB_));
    // The fallback must leave the file that blocked the folder where it is.
    QVERIFY(QFileInfo(folderB_).isFile());
  }

  void noVolumeKnownPrintsAQuestionMark() {
    mount({});
    cvdtest::LogCapture log;
    const cvd::CacheSetup setup = cvd::setupCacheLocation(data_, {}, kCap, true);
    // The result holds an empty string here; it is the log line that turns it into "?".
    QCOMPARE(setup.volume, QString());
    QCOMPARE(setup.reason, QString("default volume free space unknown"));
    QVERIFY2(budgetLine(log).startsWith("cache: dir " + default_ + " (volume ?): default volume free space unknown; "),
             qPrintable(budgetLine(log)));
  }
};

CVD_TEST_MAIN_CORE(TestCacheLocation)
#include "tst_cache_location.moc"
