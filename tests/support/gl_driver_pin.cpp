/*
 * Scans the loaded shared objects for names ending in "_dri.so" and reopens each to pin it, but
 * only in an AddressSanitizer build whose ASAN_OPTIONS contain detect_leaks=1.
 */
#include "support/gl_driver_pin.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace cvdtest {

void pinGlDrivers() {
#ifdef __SANITIZE_ADDRESS__
  const char* options = std::getenv("ASAN_OPTIONS");
  if (!options || !std::strstr(options, "detect_leaks=1")) return;
  std::vector<std::string> drivers;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        const std::string suffix = "_dri.so";
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
          static_cast<std::vector<std::string>*>(data)->push_back(name);
        // Zero continues the iteration; another value would stop it at this object.
        return 0;
      },
      &drivers);
  // The handle stays open: with RTLD_NODELETE the driver outlives every close.
  for (const std::string& driver : drivers) dlopen(driver.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
#endif
}

}  // namespace cvdtest
