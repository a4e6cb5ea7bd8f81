#include "updater/Updater.h"

// Takes no arguments and exits with 0 whatever the pass met: the log tells.
int main() {
  Updater updater;
  updater.Run();
  return 0;
}
