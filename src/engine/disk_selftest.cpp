/*
 * Checks the budget arithmetic, the choice of a volume and the macOS volume rules on invented
 * data. fixtureVolume and macFixtureVolumes build the volumes, choose wraps them in a
 * CacheRequest, and small predicates take the place of the real folder test, so no folder is
 * created. The four groups of checks share nothing but a Tally, which makes their order free.
 * runDiskSelfTest runs them and turns the number of failures into the exit code.
 */
#include "engine/disk_selftest.h"

#include "engine/cache_budget.h"
#include "engine/cache_choice.h"
#include "engine/cache_folders.h"

#include <cstdio>

namespace cvd::disk {

VolumeInfo fixtureVolume(const QString& root, double freeGiB, const QString& kind, bool readOnly, bool ready) {
  VolumeInfo v;
  v.root = root;
  v.name = root.left(1);
  v.fsType = QStringLiteral("NTFS");
  // 3.2 GiB becomes 3435973836 bytes, the fraction .8 being cut off.
  v.freeBytes = qint64(freeGiB * double(kGiB));
  v.totalBytes = 1000 * kGiB;
  v.ready = ready;
  v.valid = true;
  v.readOnly = readOnly;
  v.kind = kind;
  // "usb", "removable", "network" and "cdrom" leave this false, which sets those fixtures apart
  // from an internal disk.
  v.localFixed = kind == QLatin1String("fixed");
  v.ignored = false;
  return v;
}

QList<VolumeInfo> macFixtureVolumes(double dataFreeGiB) {
  struct Row {
    const char* root;
    const char* fs;
    double freeGiB;
    bool readOnly;
  };
  // "/", VM and Data get the same free space, as APFS volumes of one container share it. Ext and
  // NAS have far more, so a choice made by size alone would go to them.
  const Row rows[] = {
      {"/", "apfs", dataFreeGiB, true},
      {"/System/Volumes/VM/", "apfs", dataFreeGiB, false},
      {"/Volumes/OpenVPN Connect/", "hfs", 0, true},
      {"/Volumes/Scratch/", "hfs", 0, true},
      {"/Volumes/Corvella/", "hfs", 0, true},
      {"/Volumes/Ext/", "exfat", 900, false},
      {"/Volumes/NAS/", "smbfs", 2000, false},
      {"/System/Volumes/Data/", "apfs", dataFreeGiB, false},
  };
  QList<VolumeInfo> list;
  for (const Row& r : rows) {
    // Every row starts as kind "unknown" and not local, so what macChecks later finds in these
    // fields is the work of classifyMacVolume.
    VolumeInfo v = fixtureVolume(QString::fromUtf8(r.root), r.freeGiB, QStringLiteral("unknown"), r.readOnly);
    v.fsType = QString::fromUtf8(r.fs);
    v.localFixed = false;
    list.append(v);
  }
  // Works on the list in place and also takes entries out: "/" and the VM volume are gone
  // afterwards, which leaves six of the eight.
  classifyMacVolume(list, QLatin1String(kMacDataVolumeRoot));
  return list;
}

namespace {

struct Tally {
  int failures = 0;
  int checks = 0;
};

// A failed check is counted and printed but does not stop the run, so one run shows all failures.
// Passed checks print nothing.
void check(Tally& t, bool ok, const QString& name) {
  ++t.checks;
  if (ok) return;
  ++t.failures;
  std::printf("  FAIL %s\n", name.toUtf8().constData());
}

// The default paths are plain strings to compare with; neither has to exist on the machine that
// runs the test.
const QString kWinDefault = QStringLiteral("C:/Users/u/AppData/Local/Corvella/CorvellaDesktop/torrent-cache");
const QString kMacDefault =
    QStringLiteral("/Users/u/Library/Application Support/Corvella/Corvella Desktop/torrent-cache");

// These three replace the test that would write to a folder: all pass, all but F: pass, none
// passes.
bool accepting(const QString&) { return true; }
bool rejectingF(const QString& dir) { return !dir.startsWith(QLatin1String("F:")); }
bool refusing(const QString&) { return false; }

VolumeInfo fixed(const char* root, double freeGiB) {
  return fixtureVolume(QString::fromUtf8(root), freeGiB, QStringLiteral("fixed"));
}
VolumeInfo ofKind(const char* root, double freeGiB, const char* kind) {
  return fixtureVolume(QString::fromUtf8(root), freeGiB, QString::fromUtf8(kind));
}

// Arguments left out mean no saved folder, no install volume and no override, so each check names
// just what it is about.
CacheChoice choose(const QList<VolumeInfo>& volumes, const FolderTest& test = accepting, const QString& saved = {},
                   const QString& install = {}, const QString& override = {}, const QString& defaultDir = kWinDefault) {
  CacheRequest r;
  r.defaultDir = defaultDir;
  r.savedDir = saved;
  r.installVolume = install;
  r.overrideDir = override;
  r.volumes = volumes;
  return chooseCacheVolume(r, test);
}

void budgetChecks(Tally& t) {
  const qint64 G = kGiB;
  // Fixes the reserve, which is 2 GiB by the figures below, and leaves the configured cap, the
  // free space and the bytes in use.
  const auto budget = [](qint64 cap, qint64 free, qint64 inUse) {
    return computeCacheBudget(cap, free, inUse, kCacheReserveBytes);
  };
  CacheBudget b = budget(4 * G, 500 * G, 0);
  check(t, b.effectiveCap == 4 * G && !b.tight && b.workable, QStringLiteral("plenty of space -> configured cap"));
  // 3435973836 - 2147483648 = 1288490188, which is below the configured 4 GiB and above 1 GiB,
  // hence not tight.
  b = budget(4 * G, 3435973836, 0);
  check(t, b.effectiveCap == 1288490188 && !b.tight && b.workable, QStringLiteral("3.2 GiB free -> 1.2 GiB cap"));
  // 2.9 GiB less the reserve leaves 966367641 bytes, about 0.9 GiB: under 1 GiB, so tight, yet
  // still workable.
  b = budget(4 * G, 3113851289, 0);
  check(t, b.tight && b.workable && b.effectiveCap < G, QStringLiteral("2.9 GiB free -> tight"));
  // About 0.3 GiB is left after the reserve, which is too little. The 512 MiB further down still
  // count as workable, so the limit lies between the two.
  b = budget(4 * G, 2469606195, 0);
  check(t, !b.workable, QStringLiteral("2.3 GiB free -> not workable"));
  // 2.5 free + 1 in use - 2 reserve = 1.5 GiB. The cache's own bytes can be reused, so they add to
  // the free space.
  b = budget(4 * G, 5 * G / 2, G);
  check(t, b.effectiveCap == 3 * G / 2 && b.workable, QStringLiteral("in-use bytes count as available to the cache"));
  // 1 + 1.5 - 2 = 0.5 GiB, less than the 1.5 GiB already in use: the cap may fall below what the
  // cache holds.
  b = budget(4 * G, G, 3 * G / 2);
  check(t, b.effectiveCap == 512 * kMiB && b.workable, QStringLiteral("shrinking cap below in-use (recycle)"));
  // The floor applies to the configured value; with 500 GiB free, space is not what limits it.
  b = budget(512 * kMiB, 500 * G, 0);
  check(t, b.effectiveCap == G, QStringLiteral("configured cap below the 1 GiB floor"));
  // A negative amount of free space means that it is unknown, not that the disk is full.
  b = budget(4 * G, -1, 0);
  check(t, b.freeUnknown && b.effectiveCap == 4 * G && b.workable,
        QStringLiteral("unknown free space -> configured cap"));
  b = budget(0, 100 * G, 0);
  check(t, b.effectiveCap == 98 * G, QStringLiteral("no configured cap -> free - reserve"));
  // 1 - 2 would be -1 GiB; the cap stops at 0 instead of going negative.
  b = budget(4 * G, G, 0);
  check(t, b.effectiveCap == 0 && !b.workable, QStringLiteral("free below the reserve -> 0"));
}

void windowsChoiceChecks(Tally& t) {
  const QString F = QStringLiteral("F:/CorvellaCache");
  // The base case that the checks below vary: C: is short of space and F: has plenty. The reason
  // is part of the check's name, so a failure shows why the choice was made.
  CacheChoice c = choose({fixed("C:/", 3.2), fixed("F:/", 554)});
  check(t, c.dir == F && !c.isDefault,
        QStringLiteral("weak PC: C 3.2 GiB, F 554 GiB -> F:/CorvellaCache (") + c.reason + QStringLiteral(")"));
  c = choose({fixed("C:/", 3.2), ofKind("F:/", 554, "usb")});
  check(t, c.isDefault, QStringLiteral("USB disk is not a candidate"));
  c = choose({fixed("C:/", 3.2), ofKind("F:/", 554, "removable")});
  check(t, c.isDefault, QStringLiteral("removable is not a candidate"));
  c = choose({fixed("C:/", 3.2), fixtureVolume(QStringLiteral("F:/"), 554, QStringLiteral("fixed"), true)});
  check(t, c.isDefault, QStringLiteral("read-only is not a candidate"));
  c = choose({fixed("C:/", 3.2), fixtureVolume(QStringLiteral("F:/"), 554, QStringLiteral("fixed"), false, false)});
  check(t, c.isDefault, QStringLiteral("not-ready is not a candidate"));
  c = choose({fixed("C:/", 3.2), ofKind("Z:/", 554, "network"), ofKind("E:/", 50, "cdrom")});
  check(t, c.isDefault, QStringLiteral("network / optical are not candidates"));
  c = choose({fixed("C:/", 3.2), fixed("D:/", 10), fixed("F:/", 554)});
  check(t, c.dir == F, QStringLiteral("most free space wins"));
  // D: wins with 10 GiB against the 554 of F:, so an install volume with enough space comes before
  // the largest one.
  c = choose({fixed("C:/", 3.2), fixed("D:/", 10), fixed("F:/", 554)}, accepting, {}, QStringLiteral("D:/"));
  check(t, c.dir == QLatin1String("D:/CorvellaCache"), QStringLiteral("install volume preferred when it qualifies"));
  // With 7 GiB instead of 10, D: loses its preference. Against 3.2 GiB on C:, the required lead is
  // therefore met somewhere above 7 and at or below 10.
  c = choose({fixed("C:/", 3.2), fixed("D:/", 7), fixed("F:/", 554)}, accepting, {}, QStringLiteral("D:/"));
  check(t, c.dir == F, QStringLiteral("install volume without substantially more space is skipped"));
  c = choose({fixed("C:/", 50), fixed("F:/", 554)});
  check(t, c.isDefault, QStringLiteral("default volume with enough space stays"));
  c = choose({fixed("C:/", 3.2), fixed("F:/", 7)});
  check(t, c.isDefault, QStringLiteral("7 GiB is not substantially more than 3.2 GiB"));
  c = choose({fixed("C:/", 20), fixed("F:/", 554)}, accepting, F);
  check(t, c.dir == F, QStringLiteral("persisted choice kept (no flip-flop) ") + c.reason);
  // F: is saved but not in the list, as after a disk was taken out. The reason has to mention the
  // drop, since it is what the log shows.
  c = choose({fixed("C:/", 3.2)}, accepting, F);
  check(t, c.isDefault && c.reason.contains(QLatin1String("dropped")),
        QStringLiteral("persisted volume gone -> default ") + c.reason);
  c = choose({fixed("C:/", 3.2), fixed("F:/", 554), fixed("G:/", 900)}, accepting, F);
  check(t, c.dir == F, QStringLiteral("persisted kept even if another has more"));
  c = choose({fixed("C:/", 3.2), fixed("F:/", 554), fixed("G:/", 100)}, rejectingF);
  check(t, c.dir == QLatin1String("G:/CorvellaCache"), QStringLiteral("unwritable candidate skipped"));
  // The default is returned although the test refuses every folder, so callers get a folder in any
  // case and must prepare it themselves.
  c = choose({fixed("C:/", 3.2), fixed("F:/", 554)}, refusing);
  check(t, c.isDefault, QStringLiteral("nothing writable -> default"));
  // X: is not among the volumes and F: is saved as well; the override still wins and is passed on
  // unchanged.
  c = choose({fixed("C:/", 3.2), fixed("F:/", 554)}, accepting, F, {}, QStringLiteral("X:/cache"));
  check(t, c.dir == QLatin1String("X:/cache") && c.fromOverride, QStringLiteral("--cache-dir overrides everything"));
}

void otherWindowsChecks(Tally& t) {
  const bool caseInsensitive = pathCaseSensitivity() == Qt::CaseInsensitive;
  // Where paths are case-sensitive the first half is true and the check passes without a lookup,
  // so the number of checks is the same on each platform.
  check(t, !caseInsensitive || volumeRootOf(QStringLiteral("c:/users/x"), {fixed("C:/", 1)}) == QLatin1String("C:/"),
        QStringLiteral("volume match is case-insensitive on Windows"));
  check(t,
        isSessionFolderName(QStringLiteral("a3f09c11d2")) && !isSessionFolderName(QStringLiteral("Documents")) &&
            !isSessionFolderName(QStringLiteral(".corvella-cache")),
        QStringLiteral("session dir names"));
  // Being no candidate and being ignored are separate: the USB disk is turned down by the choice,
  // yet it does not appear in the summary of ignored volumes.
  check(t, describeIgnoredVolumes({fixed("C:/", 3.2), ofKind("F:/", 554, "usb")}).isEmpty(),
        QStringLiteral("Windows: nothing is ignored"));
}

void macChecks(Tally& t) {
  const QString data = QLatin1String(kMacDataVolumeRoot);
  const QList<VolumeInfo> mac = macFixtureVolumes(31);
  const VolumeInfo* d = findVolume(mac, data);
  // The pointer is tested first, so a missing data volume is a failed check and not a crash.
  check(t,
        d && d->ready && d->valid && !d->readOnly && d->localFixed && d->freeBytes >= 0 &&
            d->kind == QLatin1String("internal") && !d->ignored,
        QStringLiteral("macOS: data volume is internal + usable"));
  check(t, !findVolume(mac, QStringLiteral("/")) && !findVolume(mac, QStringLiteral("/System/Volumes/VM/")),
        QStringLiteral("macOS: sealed / and VM dropped"));
  int ignoredCount = 0, usableCount = 0;
  for (const VolumeInfo& v : mac) {
    if (v.ignored) ++ignoredCount;
    if (isUsableVolume(v)) ++usableCount;
  }
  // The six volumes left are three read-only ones, Ext, NAS and Data: five ignored and one usable.
  check(t, ignoredCount == 5 && usableCount == 1,
        QStringLiteral("macOS: 5 ignored, 1 usable (%1, %2)").arg(ignoredCount).arg(usableCount));
  const QString summary = describeIgnoredVolumes(mac);
  check(t,
        summary.startsWith(QLatin1String("ignored 5 volumes")) &&
            summary.contains(QLatin1String("3 read-only / disk image")) &&
            summary.contains(QLatin1String("1 external")) && summary.contains(QLatin1String("1 network")) &&
            summary.contains(QLatin1String("/Volumes/Scratch")),
        QStringLiteral("macOS: one summary line: ") + summary);
  // No listed root is a prefix of /Users once "/" has been dropped, so the data volume has to be
  // found by a rule of its own.
  const QString home = volumeRootOf(kMacDefault, mac);
  check(t, home == data, QStringLiteral("macOS: home path -> data volume (firmlink) ") + home);
  check(t, volumeRootOf(QStringLiteral("/Applications/Corvella.app/Contents/MacOS"), mac) == data,
        QStringLiteral("macOS: /Applications -> data volume"));
  // An ignored volume still answers for the paths on it; it must not be mistaken for the data
  // volume.
  check(t, volumeRootOf(QStringLiteral("/Volumes/Corvella/Corvella.app"), mac) == QLatin1String("/Volumes/Corvella/"),
        QStringLiteral("macOS: /Volumes/<dmg> is its own volume"));
  CacheChoice c = choose(mac, accepting, {}, {}, {}, kMacDefault);
  check(t, c.isDefault && c.volume == data && c.reason.contains(QLatin1String("31 GiB")),
        QStringLiteral("macOS: default on the data volume ") + c.reason);
  // The same 3.2 GiB that moves the cache to F: on Windows moves nothing here, though Ext has 900
  // GiB and the test accepts every folder.
  c = choose(macFixtureVolumes(3.2), accepting, {}, {}, {}, kMacDefault);
  check(t, c.isDefault && c.volume == data && !c.dir.startsWith(QLatin1String("/Volumes/")),
        QStringLiteral("macOS: data volume short of space, writable /Volumes/Ext is never proposed ") + c.reason);
}

}  // namespace

int runDiskSelfTest() {
  std::printf("disk self-test\n");
  Tally t;
  budgetChecks(t);
  windowsChoiceChecks(t);
  otherWindowsChecks(t);
  macChecks(t);
  std::printf("disk self-test: %d checks, %d failures -> %s\n", t.checks, t.failures,
              t.failures == 0 ? "PASS" : "FAIL");
  // Pushes the verdict out at once, since output to a pipe or file is buffered until the process
  // ends normally.
  std::fflush(stdout);
  return t.failures == 0 ? 0 : 1;
}

}  // namespace cvd::disk
