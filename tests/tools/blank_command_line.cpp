// Shows an empty command line, as a process in the middle of an exec does,
// for as long as a test wants: it sets the end of its argument area to its
// start (prctl PR_SET_MM_MAP, which needs CAP_SYS_RESOURCE), prints "blank",
// and when a line arrives on its standard input gives the area back, prints
// "restored" and waits for the input to close.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <linux/prctl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// The fields of /proc/self/stat after the command name, numbered as in proc(5).
std::vector<unsigned long> statFields() {
  std::vector<unsigned long> fields(3, 0);
  std::FILE* f = std::fopen("/proc/self/stat", "r");
  if (!f) return {};
  char text[4096] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = 0;
  const char* p = std::strrchr(text, ')');
  if (!p) return {};
  p += 2;
  while (*p) {
    char* end = nullptr;
    fields.push_back(std::strtoul(p, &end, 10));
    if (end == p) {
      fields.back() = 0;  // the state letter
      ++end;
    }
    p = end;
    while (*p == ' ') ++p;
  }
  return fields;
}

bool setArgumentEnd(const std::vector<unsigned long>& v, unsigned long argEnd) {
  prctl_mm_map map{};
  map.start_code = v[26];
  map.end_code = v[27];
  map.start_stack = v[28];
  map.start_data = v[45];
  map.end_data = v[46];
  map.start_brk = v[47];
  map.brk = reinterpret_cast<unsigned long>(sbrk(0));
  map.arg_start = v[48];
  map.arg_end = argEnd;
  map.env_start = v[50];
  map.env_end = v[51];
  map.exe_fd = -1;
  return prctl(PR_SET_MM, PR_SET_MM_MAP, &map, sizeof map, 0) == 0;
}

}  // namespace

int main() {
  const std::vector<unsigned long> fields = statFields();
  if (fields.size() < 52) return 2;
  if (!setArgumentEnd(fields, fields[48])) {
    std::perror("prctl");
    return 3;
  }
  std::printf("blank\n");
  std::fflush(stdout);
  char line[256];
  if (!std::fgets(line, sizeof line, stdin)) return 0;
  if (!setArgumentEnd(fields, fields[49])) return 4;
  std::printf("restored\n");
  std::fflush(stdout);
  while (std::fgets(line, sizeof line, stdin)) {
  }
  return 0;
}
