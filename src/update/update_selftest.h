#pragma once
// "--selftest-update": the updater's rules checked offline on the program's
// own test data (signature vectors, a signed sample manifest and dozens of
// altered copies, address rules, address builders, installer switches and
// the installer lock). Every check and the summary go to the log only.

#include "core/config.h"
#include "update/manifest.h"

#include <QString>

namespace cvd::update {

// 0 when every check passed, else 1.
int runUpdateSelfTest();

void cryptoTests();
void policyTests();
void installerLockTests();

// Counts and logs one check: "selftest-update: PASS|FAIL <name>[ (<detail>)]".
void selfTestCheck(bool ok, const QString& name, const QString& detail = QString());

// "available", "manual", "ignored", "rejected", or "?".
QString verdictName(ManifestDecision::Verdict verdict);

// win, x64, stable, 0.1.0.
BuildIdentity testBuild();

}  // namespace cvd::update
