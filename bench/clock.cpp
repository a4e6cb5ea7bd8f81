// Runs one command as a whole process and reports what it cost, as the kernel counts
// it for that process (and anything it waited for):
//   zelvo-bench-clock RESULT_FILE [NAME=VALUE]... COMMAND [ARGS]...
// The NAME=VALUE words go into the command's environment only, so that nothing runs
// between us and the command (no env(1), no shell) on either side of a comparison.
// RESULT_FILE gets one line: wall microseconds, user microseconds, system
// microseconds, peak resident KiB and the exit status. Exits with the command's
// status (128 + signal when it was killed), 127 when it could not be started.
//
// /usr/bin/time prints CPU time to a hundredth of a second, which is coarser than a
// pass with nothing to do costs; this takes the same wait4 figures to the microsecond.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long long Microseconds(const timeval& value) {
  return static_cast<long long>(value.tv_sec) * 1000000LL + value.tv_usec;
}

long long Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zelvo-bench-clock RESULT_FILE [NAME=VALUE]... COMMAND [ARGS]...\n");
    return 2;
  }
  const char* resultPath = argv[1];
  int first = 2;
  while (first < argc && std::strchr(argv[first], '=') != nullptr && argv[first][0] != '=' &&
         argv[first][0] != '/') {
    ++first;
  }
  if (first == argc) {
    std::fprintf(stderr, "zelvo-bench-clock: no command\n");
    return 2;
  }
  // Opened before the clock starts, so the command's time holds none of it.
  std::FILE* result = std::fopen(resultPath, "w");
  if (result == nullptr) {
    std::fprintf(stderr, "zelvo-bench-clock: cannot write %s\n", resultPath);
    return 2;
  }

  const long long start = Now();
  const pid_t child = fork();
  if (child == -1) {
    std::perror("zelvo-bench-clock: fork");
    return 2;
  }
  if (child == 0) {
    for (int i = 2; i < first; ++i) putenv(argv[i]);
    execvp(argv[first], argv + first);
    std::fprintf(stderr, "zelvo-bench-clock: cannot run %s: %s\n", argv[first], std::strerror(errno));
    _exit(127);
  }

  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) == -1 && errno == EINTR) {
  }
  const long long wall = Now() - start;

  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::fprintf(result, "%lld %lld %lld %ld %d\n", wall, Microseconds(usage.ru_utime), Microseconds(usage.ru_stime),
               usage.ru_maxrss, code);
  std::fclose(result);
  return code;
}
