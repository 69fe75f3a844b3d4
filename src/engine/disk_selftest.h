#pragma once
// "--selftest-disk": the cache-storage rules checked on made-up volumes, in memory.

#include "engine/volumes.h"

#include <QList>
#include <QString>

namespace cvd::disk {

// Prints its verdict on standard output; 0 when every check passed, else 1.
int runDiskSelfTest();

// A Windows volume as a fixture: NTFS, 1000 GiB in all, free GiB × 2^30 truncated.
VolumeInfo fixtureVolume(const QString& root, double freeGiB, const QString& kind, bool readOnly = false,
                         bool ready = true);

// The eight volumes of a Mac, passed through the macOS rules.
QList<VolumeInfo> macFixtureVolumes(double dataVolumeFreeGiB);

}  // namespace cvd::disk
