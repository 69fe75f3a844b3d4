#pragma once
// Mesa unloads its DRI driver when the application closes its X display, and
// the buffers the driver keeps in its static data for the process's life turn
// into leaks LeakSanitizer cannot trace to any library once its code is gone.
// Test processes that made a GL context keep the driver mapped until exit.

namespace cvdtest {

// Keeps every DRI driver loaded so far in the process until it ends, when the
// process looks for leaks (AddressSanitizer build, detect_leaks=1).
void pinGlDrivers();

}  // namespace cvdtest
