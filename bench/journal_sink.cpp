// A journal for the benchmark's machine: binds the native protocol's socket at the
// path given and reads and drops every entry until it is stopped, so that a pass
// measured there sends its event as it would on a machine with journald.
//   zelvo-bench-journal SOCKET-PATH
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  sockaddr_un address{};
  if (argc != 2 || std::strlen(argv[1]) >= sizeof address.sun_path) {
    std::fprintf(stderr, "usage: zelvo-bench-journal SOCKET-PATH (shorter than %zu bytes)\n", sizeof address.sun_path);
    return 2;
  }
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, argv[1]);
  const int sink = socket(AF_UNIX, SOCK_DGRAM, 0);
  unlink(argv[1]);
  if (sink == -1 || bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("zelvo-bench-journal");
    return 1;
  }
  chmod(argv[1], 0666);
  std::printf("listening\n");
  std::fflush(stdout);
  char entry[65536];
  for (;;) {
    if (recv(sink, entry, sizeof entry, 0) < 0) return 0;
  }
}
