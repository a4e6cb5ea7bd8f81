// A child for the process tests: writes its arguments and its open descriptors to
// the file named by ZELVO_PROBE_OUT, one per line, then exits with 0.
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* out = std::getenv("ZELVO_PROBE_OUT");
  if (out == nullptr) return 2;
  std::string text;
  for (int i = 1; i < argc; ++i) text += std::string("argument [") + argv[i] + "]\n";
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return 3;
  const int own = dirfd(fds);
  while (const dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    text += std::string("fd ") + entry->d_name + "\n";
  }
  closedir(fds);
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) text += std::string("cwd ") + cwd + "\n";
  std::FILE* file = std::fopen(out, "w");
  if (file == nullptr) return 4;
  std::fputs(text.c_str(), file);
  std::fclose(file);
  return 0;
}
