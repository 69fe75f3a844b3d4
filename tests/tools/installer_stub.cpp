// Stands in for the update installer in tests: records how it was started
// (its arguments, working folder, pid, parent, session, the file it runs
// from and the descriptors it inherited) into the file named by CVD_INSTALLER_RECORD, then, when
// CVD_INSTALLER_LINGER_MS is set, waits that long and appends "still running".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* record = std::getenv("CVD_INSTALLER_RECORD");
  if (!record) return 2;
  // Listed before this program opens anything of its own.
  std::vector<std::string> inherited;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(fds)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(fds)) continue;
      char target[PATH_MAX] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) < 0) target[0] = 0;
      inherited.push_back(std::string(e->d_name) + " " + target);
    }
    closedir(fds);
  }
  const std::string temp = std::string(record) + ".tmp";
  std::FILE* f = std::fopen(temp.c_str(), "w");
  if (!f) return 3;
  char cwd[PATH_MAX] = {};
  char exe[PATH_MAX] = {};
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) exe[0] = 0;
  std::fprintf(f, "pid %d\nppid %d\nsid %d\ncwd %s\nexe %s\nargc %d\n", int(getpid()), int(getppid()),
               int(getsid(0)), cwd, exe, argc);
  for (int i = 0; i < argc; ++i) std::fprintf(f, "arg %s\n", argv[i]);
  for (const std::string& fd : inherited) std::fprintf(f, "fd %s\n", fd.c_str());
  std::fclose(f);
  std::rename(temp.c_str(), record);  // the record appears whole
  if (const char* linger = std::getenv("CVD_INSTALLER_LINGER_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(linger)));
    const std::string done = std::string(record) + ".done";
    if (std::FILE* d = std::fopen(done.c_str(), "w")) {
      std::fprintf(d, "still running\n");
      std::fclose(d);
    }
  }
  return 0;
}
