/*
 * Checks how volumes are classified, matched to paths, described and judged usable as a cache
 * location. Inputs are mostly built by hand: FakeDeviceTree lays out a device tree in a temporary
 * folder, while vol() and the fixture functions fill in volume records. Two tests also read the
 * real machine's volumes. The device tree root and the fake free space are process-wide overrides,
 * so cleanup() puts both back before the next test runs.
 */
#include "engine/disk_selftest.h"
#include "engine/volumes.h"
#include "platform/volumes.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace cvd::disk;

namespace {

// A small copy of the kernel's device tree: block devices linked from class/block,
// each device folder naming its bus through a "subsystem" link.
class FakeDeviceTree {
 public:
  // These folders are the targets of the links made by bus(). A new bus name has to be added here
  // too, or its subsystem link points at nothing.
  FakeDeviceTree() {
    for (const char* bus : {"usb", "mmc", "firewire", "pci", "scsi", "nvme"}) mkdir(QStringLiteral("bus/") + bus);
  }
  QString root() const { return dir_.path(); }
  // mkpath creates missing parents and accepts an existing folder, so write() and link() can call
  // this freely and devices can be added in any order.
  void mkdir(const QString& rel) { QDir().mkpath(dir_.filePath(rel)); }
  void write(const QString& rel, const QByteArray& text) {
    mkdir(QFileInfo(rel).path());
    QFile f(dir_.filePath(rel));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(text);
  }
  // The target comes first, then the link's own place, both relative to the tree's root.
  // QFile::link fails if the link already exists, so each device name can be added only once.
  void link(const QString& target, const QString& rel) {
    mkdir(QFileInfo(rel).path());
    QVERIFY(QFile::link(dir_.filePath(target), dir_.filePath(rel)));
  }
  void bus(const QString& deviceRel, const char* busName) { link(QStringLiteral("bus/") + busName, deviceRel + "/subsystem"); }
  // A disk at devicePath/block/<disk>, with optional partitions.
  QString disk(const QString& devicePath, const QString& name, bool removable, const QStringList& parts = {}) {
    const QString d = devicePath + "/block/" + name;
    write(d + "/removable", removable ? "1\n" : "0\n");
    link(d, "class/block/" + name);
    // A partition is a folder inside its disk with its own class/block link. It gets no removable
    // file, so that flag has to be read from the disk above it.
    for (const QString& p : parts) {
      write(d + "/" + p + "/partition", "1\n");
      link(d + "/" + p, "class/block/" + p);
    }
    return d;
  }
  // A mapped device has no bus link of its own, only a slaves link to what it sits on. For dm-0
  // the path runs slaves/sdb2, class/block/sdb2, then the stick's folder below the USB devices.
  void mapper(const QString& name, const QString& mappedName, const QString& slave) {
    const QString d = "devices/virtual/block/" + name;
    write(d + "/dm/name", mappedName.toUtf8() + "\n");
    write(d + "/removable", "0\n");
    link("class/block/" + slave, d + "/slaves/" + slave);
    link(d, "class/block/" + name);
  }

 private:
  QTemporaryDir dir_;
};

// Makes a volume that is ready, valid and writable; localFixed follows from kind, so passing "usb"
// clears it.
VolumeInfo vol(const QString& root, qint64 freeBytes, const QString& kind = "fixed") {
  VolumeInfo v;
  v.root = root;
  v.name = root;
  v.freeBytes = freeBytes;
  v.ready = v.valid = true;
  v.kind = kind;
  v.localFixed = kind == "fixed";
  return v;
}

}  // namespace

class TestVolumes : public QObject {
  Q_OBJECT
 private slots:
  // Qt Test runs this after every test function and data row, failed ones included. Without it,
  // later tests would look in a deleted tree or see a fake free space figure.
  void cleanup() {
    cvd::platform::setDeviceTreeRoot("/sys");
    setFakeFreeSpace(-1);
  }

  void linuxKindsOnAFakeDeviceTree_data() {
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("fsType");
    QTest::addColumn<QString>("kind");
    QTest::newRow("usb stick partition") << "/dev/sdb1" << "vfat" << "usb";
    QTest::newRow("sd card") << "/dev/mmcblk0p1" << "exfat" << "sd";
    QTest::newRow("firewire disk") << "/dev/sdd1" << "ext4" << "1394";
    QTest::newRow("removable media") << "/dev/sdc" << "ext4" << "removable";
    QTest::newRow("internal nvme") << "/dev/nvme0n1p2" << "ext4" << "fixed";
    // Given by its mapped name, so the device has to be found through dm/name; the next row uses
    // the kernel name dm-1 directly.
    QTest::newRow("device mapper over usb") << "/dev/mapper/cryptusb" << "ext4" << "usb";
    QTest::newRow("device mapper over nvme") << "/dev/dm-1" << "xfs" << "fixed";
    // An unknown block device counts as fixed, not as an error.
    QTest::newRow("device not in the tree") << "/dev/sdz9" << "ext4" << "fixed";
    QTest::newRow("overlay root") << "overlay" << "overlay" << "fixed";
    QTest::newRow("nfs") << "server:/export" << "nfs4" << "network";
    QTest::newRow("smb share") << "//nas/share" << "cifs" << "network";
    QTest::newRow("sshfs") << "me@host:" << "fuse.sshfs" << "network";
    QTest::newRow("optical disc") << "/dev/sr0" << "iso9660" << "cdrom";
    QTest::newRow("udf disc") << "/dev/sr1" << "udf" << "cdrom";
    QTest::newRow("tmpfs") << "tmpfs" << "tmpfs" << "ramdisk";
    // The file system is an ordinary ext4, so here the device name must decide.
    QTest::newRow("zram") << "/dev/zram0" << "ext4" << "ramdisk";
  }
  void linuxKindsOnAFakeDeviceTree() {
    FakeDeviceTree t;
    const QString pci = "devices/pci0000:00/0000:00:14.0";
    t.bus(pci, "pci");
    const QString usbIf = pci + "/usb1/1-1/1-1:1.0";
    t.bus(pci + "/usb1", "usb");
    t.bus(pci + "/usb1/1-1", "usb");
    t.bus(usbIf, "usb");
    // The nearest bus above the stick is scsi, so the search has to go on upwards until it meets
    // usb.
    t.bus(usbIf + "/host6/target6:0:0/6:0:0:0", "scsi");
    // USB sticks also say removable: the bus decides first.
    t.disk(usbIf + "/host6/target6:0:0/6:0:0:0", "sdb", true, {"sdb1", "sdb2"});
    t.bus("devices/platform/mmc_host/mmc0/mmc0:0001", "mmc");
    t.disk("devices/platform/mmc_host/mmc0/mmc0:0001", "mmcblk0", false, {"mmcblk0p1"});
    t.bus("devices/pci0000:00/0000:00:1c.0/fw0/fw0.0", "firewire");
    // The disk's own device folder has no bus link; firewire is found only on the ancestor fw0.0.
    t.disk("devices/pci0000:00/0000:00:1c.0/fw0/fw0.0/host9/target9:0:0/9:0:0:0", "sdd", false, {"sdd1"});
    t.bus("devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0", "scsi");
    // Scsi settles nothing by itself, so the removable flag gives the answer for sdc.
    t.disk("devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0", "sdc", true);
    t.bus("devices/pci0000:00/0000:00:1d.0/nvme/nvme0", "nvme");
    t.disk("devices/pci0000:00/0000:00:1d.0/nvme/nvme0", "nvme0n1", false, {"nvme0n1p2", "nvme0n1p3"});
    t.mapper("dm-0", "cryptusb", "sdb2");
    t.mapper("dm-1", "vg-home", "nvme0n1p3");
    cvd::platform::setDeviceTreeRoot(t.root());

    QFETCH(QString, device);
    QFETCH(QString, fsType);
    // The mount point is the same for each row, so only the device and file system type can change
    // the result.
    QTEST(volumeKind("/media/x/", device, fsType), "kind");
  }

  void thisMachinesRootIsFixedAndUsable() {
    const QList<VolumeInfo> volumes = listVolumes();
    // The result points into volumes, so the list has to stay alive while root is used.
    const VolumeInfo* root = findVolume(volumes, "/");
    QVERIFY2(root, "no volume mounted at /");
    QCOMPARE(root->kind, QString("fixed"));
    QVERIFY(root->localFixed);
    QVERIFY2(isUsableVolume(*root), qPrintable(describeVolume(*root)));
    QVERIFY(root->totalBytes > 0);
  }

  void fakeFreeSpaceReplacesEveryFigure() {
    QTemporaryDir tmp;
    // Zero is a real fake value, a full disk. Only a negative number switches the override off, as
    // -5 does below.
    setFakeFreeSpace(0);
    QVERIFY(fakeFreeSpaceActive());
    for (const VolumeInfo& v : listVolumes())
      if (v.ready) QCOMPARE(v.freeBytes, qint64(0));
    // With the override on, even a path that does not exist gets the fake figure.
    QCOMPARE(freeSpaceAt("/no/such/volume/here"), qint64(0));
    QCOMPARE(freeSpaceAt(tmp.path()), qint64(0));
    setFakeFreeSpace(-5);
    QVERIFY(!fakeFreeSpaceActive());
    const qint64 real = freeSpaceAt(tmp.path());
    QVERIFY(real > 0);
    // A folder not made yet answers for its nearest existing ancestor (other builds write
    // on this volume meanwhile, so allow some drift).
    QVERIFY(qAbs(freeSpaceAt(tmp.filePath("not/made/yet")) - real) < 512 * 1048576);
    // An empty path has no ancestor to ask, so the answer is -1 for unknown.
    QCOMPARE(freeSpaceAt(""), qint64(-1));
  }

  void pathRules() {
    QCOMPARE(normalizePath("C:/Users/u/../v/"), QString("C:/Users/v"));
    QCOMPARE(normalizePath("/a/./b//c/"), QString("/a/b/c"));
    QCOMPARE(normalizePath("/"), QString("/"));
    QVERIFY(samePath("/a/b/", "/a//b"));
    // Two unknown roots must not count as the same volume, even though the strings are equal.
    QVERIFY(!sameRoot("", ""));
    QVERIFY(sameRoot("/mnt/", "/mnt/"));
    QCOMPARE(pathCaseSensitivity(), Qt::CaseSensitive);
  }

  void volumeRootOfTakesTheLongestRoot() {
    const QList<VolumeInfo> volumes{vol("/", 1), vol("/mnt/data/", 1), vol("/mnt/data2/", 1), vol("/mnt/data/", 2)};
    QCOMPARE(volumeRootOf("/mnt/data/cache", volumes), QString("/mnt/data/"));
    // The path matches although it lacks the root's trailing slash.
    QCOMPARE(volumeRootOf("/mnt/data", volumes), QString("/mnt/data/"));
    // Matching goes by whole folder names: data2x starts with data2 but is not inside it, so only
    // "/" is left.
    QCOMPARE(volumeRootOf("/mnt/data2x/cache", volumes), QString("/"));
    QCOMPARE(volumeRootOf("D:/Cache", {vol("D:/Cache2/", 1)}), QString());
    QCOMPARE(findVolume(volumes, "/mnt/data/")->freeBytes, qint64(1));  // the first of equal roots
    QCOMPARE(findVolume(volumes, "/nowhere/"), nullptr);
  }

  void macRulesAndTheIgnoredSummary() {
    QList<VolumeInfo> mac = macFixtureVolumes(31);
    VolumeInfo devfs = fixtureVolume("/dev/", 0, "unknown");
    devfs.fsType = "devfs";
    VolumeInfo autofs = fixtureVolume("/Network/Servers/", 0, "unknown");
    autofs.fsType = "autofs";
    QList<VolumeInfo> extra{devfs, autofs};
    // Works on the list in place and drops system mounts such as devfs and autofs altogether,
    // unlike ignored volumes, which stay in the list with a flag.
    classifyMacVolume(extra, kMacDataVolumeRoot);
    QVERIFY(extra.isEmpty());

    QStringList kinds;
    for (const VolumeInfo& v : mac) kinds << v.root + "=" + v.kind + (v.ignored ? "/ignored" : "");
    QCOMPARE(kinds, (QStringList{"/Volumes/OpenVPN Connect/=read-only/ignored", "/Volumes/Scratch/=read-only/ignored",
                                 "/Volumes/Corvella/=read-only/ignored", "/Volumes/Ext/=external/ignored",
                                 "/Volumes/NAS/=network/ignored", "/System/Volumes/Data/=internal"}));
    // The counts add up to the total, 1 + 1 + 3 = 5. The internal data volume is not ignored and
    // so is not named.
    QCOMPARE(describeIgnoredVolumes(mac),
             QString("ignored 5 volumes (1 external, 1 network, 3 read-only / disk image; never a cache location): "
                     "/Volumes/OpenVPN Connect, /Volumes/Scratch, /Volumes/Corvella, /Volumes/Ext, /Volumes/NAS"));
    QList<VolumeInfo> one{mac[3]};
    QCOMPARE(describeIgnoredVolumes(one),
             QString("ignored 1 volume (1 external; never a cache location): /Volumes/Ext"));
    QCOMPARE(describeIgnoredVolumes({vol("/", 1)}), QString());

    // The list has no "/" entry and no root that is a prefix of this path, so the answer comes
    // from the data volume rule. A path under a listed mount, like Ext below, still goes to that
    // mount.
    QCOMPARE(volumeRootOf("/Users/u/Movies", mac), QString("/System/Volumes/Data/"));
    QCOMPARE(volumeRootOf("/Applications/Corvella.app", mac), QString("/System/Volumes/Data/"));
    QCOMPARE(volumeRootOf("/Volumes/Ext/film", mac), QString("/Volumes/Ext/"));
    // Without a data volume in the list there is no firmlink rule.
    QCOMPARE(volumeRootOf("/Users/u", {vol("/", 1)}), QString("/"));

    // A read-only data volume stays in the list but loses localFixed.
    VolumeInfo readOnlyData = fixtureVolume(kMacDataVolumeRoot, 31, "unknown", true);
    QList<VolumeInfo> ro{readOnlyData};
    classifyMacVolume(ro, kMacDataVolumeRoot);
    QCOMPARE(ro.size(), 1);
    QVERIFY(!ro[0].localFixed);
  }

  void networkFileSystems() {
    QVERIFY(isNetworkFileSystem("smbfs"));
    QVERIFY(isNetworkFileSystem("NFS"));
    QVERIFY(isNetworkFileSystem("webdav"));
    QVERIFY(!isNetworkFileSystem("exfat"));
    QVERIFY(!isNetworkFileSystem(""));
  }

  void describeVolumeLines() {
    QCOMPARE(describeVolume(fixtureVolume("C:/", 3.2, "fixed")), QString("C:/ \"C\" fixed, 3.2 GiB free of 1000 GiB"));
    // Fields left at their defaults print as question marks. The name holds "%6" because chained
    // QString::arg calls would take it for a place marker; it must come out unchanged.
    VolumeInfo gone;
    gone.root = "F:/";
    gone.name = "Backup %6";
    gone.readOnly = true;
    QCOMPARE(describeVolume(gone), QString("F:/ \"Backup %6\" ?, ? free of ?, read-only, not ready"));
  }

  void usableVolumeRule() {
    VolumeInfo v = vol("/", 10);
    QVERIFY(isUsableVolume(v));
    // Each case starts again from the good volume and spoils one thing, so a failure points to a
    // single condition. Free space of -1 means unknown, which is not usable.
    VolumeInfo u = v; u.freeBytes = -1; QVERIFY(!isUsableVolume(u));
    u = v; u.readOnly = true; QVERIFY(!isUsableVolume(u));
    u = v; u.ready = false; QVERIFY(!isUsableVolume(u));
    u = v; u.valid = false; QVERIFY(!isUsableVolume(u));
    u = vol("/", 10, "usb"); QVERIFY(!isUsableVolume(u));
  }
};

CVD_TEST_MAIN_CORE(TestVolumes)
#include "tst_volumes.moc"
