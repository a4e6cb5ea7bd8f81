// Stands for another local account racing a walk, until it is killed:
//   zelvo-swap-racer A1 B1 [A2 B2 ...]
//     swaps each pair of names, a folder and a link to somewhere else, back and
//     forth as fast as it can;
//   zelvo-swap-racer --nest FOLDER
//     keeps making new folders in FOLDER, each with a chain of folders nested in it.
#include <cstdio>
#include <fcntl.h>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int Nest(const char* folder) {
  for (unsigned long i = 0;; ++i) {
    if (chdir(folder) != 0) {
      usleep(1000);
      continue;
    }
    const std::string name = "n" + std::to_string(i);
    if (mkdir(name.c_str(), 0755) != 0 || chdir(name.c_str()) != 0) continue;
    for (int depth = 0; depth < 60; ++depth) {
      if (mkdir("n", 0755) != 0 || chdir("n") != 0) break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--nest") return Nest(argv[2]);
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: zelvo-swap-racer A1 B1 [A2 B2 ...] | --nest FOLDER\n");
    return 2;
  }
  for (;;) {
    for (int i = 1; i + 1 < argc; i += 2) renameat2(AT_FDCWD, argv[i], AT_FDCWD, argv[i + 1], RENAME_EXCHANGE);
  }
}
