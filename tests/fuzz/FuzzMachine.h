// A throw-away machine for a fuzz target: $ZELVO_SYSROOT names a temporary folder
// whose log file cannot be opened (a folder stands in its place), so entries are
// formatted in full but nothing grows on disk, and nothing is written outside it.
#ifndef ZELVO_TESTS_FUZZ_FUZZMACHINE_H
#define ZELVO_TESTS_FUZZ_FUZZMACHINE_H

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace fuzzmachine {

inline std::string Make() {
  char pattern[] = "/tmp/zelvo-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::string root = pattern;
  for (const char* folder : {"/var", "/var/lib", "/var/lib/Kestrine", "/var/lib/Kestrine/Vantor",
                             "/var/lib/Kestrine/Vantor/2.0", "/var/lib/Kestrine/Vantor/2.0/zelvo_update_log.txt"}) {
    mkdir((root + folder).c_str(), 0755);
  }
  setenv("ZELVO_SYSROOT", root.c_str(), 1);
  return root;
}

}  // namespace fuzzmachine

#endif
