#pragma once
// Console output of a GUI-subsystem program: joins the console of the process
// that started it, so stdout and stderr show there.

namespace cvd::platform {

// Attaches to the parent's console when the process has none of its own and
// reopens stdout and stderr on it; silent when there is no such console.
void attachParentConsole();

}  // namespace cvd::platform
