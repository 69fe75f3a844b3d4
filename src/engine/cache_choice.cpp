/*
 * Picks the cache folder by trying sources in a fixed order: the command-line override, the folder
 * kept from an earlier start, the default folder if its volume has room, then the roomiest
 * suitable other volume, and the default again as the last resort. Volume facts come from the
 * request, and the caller's folder test is asked about the saved folder and the candidates. The
 * reason text collects why earlier options were passed over.
 */
#include "engine/cache_choice.h"

#include "engine/cache_budget.h"

#include <QStringList>

#include <algorithm>

namespace cvd::disk {

QString cacheFolderOnVolume(const VolumeInfo& volume) {
  QString root = normalizePath(volume.root);
  // A root such as "/" already ends with the separator and must not get a second one.
  if (!root.endsWith(QLatin1Char('/'))) root += QLatin1Char('/');
  return root + QLatin1String(kOtherVolumeFolderName);
}

CacheChoice chooseCacheVolume(const CacheRequest& request, const FolderTest& isUsable) {
  const QList<VolumeInfo>& volumes = request.volumes;
  // The override is taken as given, without the folder test or a look at free space.
  if (!request.overrideDir.isEmpty()) {
    CacheChoice c;
    c.dir = normalizePath(request.overrideDir);
    c.volume = volumeRootOf(c.dir, volumes);
    c.reason = QStringLiteral("--cache-dir");
    c.fromOverride = true;
    return c;
  }

  const QString defaultRoot = volumeRootOf(request.defaultDir, volumes);
  const VolumeInfo* defaultVolume = findVolume(volumes, defaultRoot);
  // A default volume that is not in the list counts as unknown free space, the same as a negative
  // figure, and leads back to the default folder below.
  const qint64 defaultFree = defaultVolume ? defaultVolume->freeBytes : -1;

  const auto useDefaultFolder = [&](const QString& reason) {
    CacheChoice c;
    c.dir = normalizePath(request.defaultDir);
    c.volume = defaultRoot;
    c.reason = reason;
    c.isDefault = true;
    return c;
  };

  QString prefix;
  if (!request.savedDir.isEmpty() && !samePath(request.savedDir, request.defaultDir)) {
    const QString savedRoot = volumeRootOf(request.savedDir, volumes);
    const VolumeInfo* saved = findVolume(volumes, savedRoot);
    QString drop;
    if (!saved) {
      drop = QStringLiteral("its volume is not mounted");
    } else if (!isUsableVolume(*saved)) {
      drop = QStringLiteral("its volume is not usable (%1)").arg(describeVolume(*saved));
    } else if (sameRoot(savedRoot, defaultRoot)) {
      // The saved folder stays with 6 GiB free, or with less if that still beats the default
      // volume: 3 GiB against 2 GiB keeps it. This avoids moving the cache while the old place is
      // no worse.
      drop = QStringLiteral("it is on the default volume");
    } else if (saved->freeBytes >= kEnoughRoomBytes || saved->freeBytes > defaultFree) {
      // Asked after the volume checks, because the test may create the folder.
      if (isUsable(request.savedDir)) {
        CacheChoice c;
        c.dir = normalizePath(request.savedDir);
        c.volume = savedRoot;
        c.reason = QStringLiteral("kept from an earlier start (%1 free there, default volume %2)")
                       .arg(formatSize(saved->freeBytes), formatSize(defaultFree));
        return c;
      }
      drop = QStringLiteral("not writable");
    } else {
      drop = QStringLiteral("only %1 free there").arg(formatSize(saved->freeBytes));
    }
    prefix = QStringLiteral("earlier choice %1 dropped: %2; ").arg(normalizePath(request.savedDir), drop);
  }

  if (defaultFree < 0) return useDefaultFolder(prefix + QStringLiteral("default volume free space unknown"));
  if (defaultFree >= kEnoughRoomBytes)
    return useDefaultFolder(prefix + QStringLiteral("default volume has %1 free").arg(formatSize(defaultFree)));

  // Substantially more: twice the default volume's room plus 1 GiB.
  const qint64 needed = addClamped(addClamped(defaultFree, defaultFree), kGiB);
  // These point into request.volumes, which stays unchanged during the call.
  QList<const VolumeInfo*> candidates;
  for (const VolumeInfo& v : volumes)
    if (isUsableVolume(v) && !sameRoot(v.root, defaultRoot) && v.freeBytes >= kEnoughRoomBytes && v.freeBytes >= needed)
      candidates.append(&v);
  const auto onInstallVolume = [&](const VolumeInfo* v) { return sameRoot(v->root, request.installVolume); };
  // The install volume comes first even if another has more room; the rest go by free space, and
  // ties keep the order of the list.
  std::stable_sort(candidates.begin(), candidates.end(), [&](const VolumeInfo* a, const VolumeInfo* b) {
    const bool ia = onInstallVolume(a), ib = onInstallVolume(b);
    if (ia != ib) return ia;
    return a->freeBytes > b->freeBytes;
  });

  QStringList notWritable;
  for (const VolumeInfo* v : candidates) {
    const QString folder = cacheFolderOnVolume(*v);
    // The search stops at the first usable folder, so later volumes are not touched by a test that
    // may create folders.
    if (isUsable(folder)) {
      CacheChoice c;
      c.dir = folder;
      c.volume = v->root;
      c.reason = prefix + QStringLiteral("default volume %1 has only %2 free; %3 has %4%5")
                              .arg(defaultRoot, formatSize(defaultFree), v->root, formatSize(v->freeBytes),
                                   onInstallVolume(v) ? QStringLiteral(" (install volume)") : QString());
      return c;
    }
    notWritable << QStringLiteral("%1 not writable").arg(folder);
  }
  return useDefaultFolder(
      prefix + QStringLiteral("default volume has only %1 free, no other local fixed volume with substantially more%2")
                   .arg(formatSize(defaultFree),
                        notWritable.isEmpty()
                            ? QString()
                            : QStringLiteral(" (") + notWritable.join(QStringLiteral(", ")) + QStringLiteral(")")));
}

}  // namespace cvd::disk
