// Stands for another local account racing a walk: swaps each pair of names, a
// folder and a link to somewhere else, back and forth as fast as it can, until it
// is killed.
//   zelvo-swap-racer A1 B1 [A2 B2 ...]
#include <cstdio>
#include <fcntl.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: zelvo-swap-racer A1 B1 [A2 B2 ...]\n");
    return 2;
  }
  for (;;) {
    for (int i = 1; i + 1 < argc; i += 2) renameat2(AT_FDCWD, argv[i], AT_FDCWD, argv[i + 1], RENAME_EXCHANGE);
  }
}
