/*
 * In an AddressSanitizer build, finds the loaded libraries whose names end in "_dri.so" and pins
 * them in memory; in other builds the function is empty.
 */
#include "platform/gl_drivers.h"

#include <dlfcn.h>
#include <link.h>

#include <string>
#include <vector>

namespace cvd::platform {

void keepGlDriversLoaded() {
#ifdef __SANITIZE_ADDRESS__
  std::vector<std::string> drivers;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        const std::string suffix = "_dri.so";
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
          static_cast<std::vector<std::string>*>(data)->push_back(name);
        // Zero lets the iteration go on to the next library; another value would end it early.
        return 0;
      },
      &drivers);
  // The handles stay open: with RTLD_NODELETE a driver outlives every close.
  for (const std::string& driver : drivers) dlopen(driver.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
#endif
}

}  // namespace cvd::platform
