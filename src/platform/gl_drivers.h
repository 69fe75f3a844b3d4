#pragma once
// Mesa unloads its DRI driver when the application closes its X display, and
// the buffers the driver keeps in its static data for the process's life turn
// into leaks LeakSanitizer cannot trace to any library once its code is gone.
// A process checked for leaks keeps the drivers it loaded mapped to the end.

namespace cvd::platform {

// Keeps every GL driver loaded so far in the process until it ends. Only an
// AddressSanitizer build does anything; call it before the display closes
// (with every GL context made).
void keepGlDriversLoaded();

}  // namespace cvd::platform
