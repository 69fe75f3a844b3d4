#pragma once
// Keeps the system from showing modal error boxes (critical errors, faults,
// missing files, abort messages) for this process, so unattended runs end
// instead of waiting for a click.

namespace cvd::platform {

void suppressErrorDialogs();

}  // namespace cvd::platform
