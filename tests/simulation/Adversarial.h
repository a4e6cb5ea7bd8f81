// Whole passes of the updater's test build with a local user acting at its every
// file-system call (zelvo-adversary), each drawn from one seed, and the checker of
// what root may have touched.
#ifndef ZELVO_TESTS_SIMULATION_ADVERSARIAL_H
#define ZELVO_TESTS_SIMULATION_ADVERSARIAL_H

#include <cstdint>
#include <string>
#include <vector>

namespace simulation {

struct AdversarialOutcome {
  std::string scenario;                // the machine, the offer and the adversary, in words
  std::vector<std::string> problems;   // what must not have happened, and did
  std::vector<std::string> steps;      // what the adversary did, at which call
  std::vector<std::string> details;    // the log and what the setup recorded
  std::string kind;                    // how the pass ended
};

// The seed of pass `index` of a run from `seed`: each pass is replayed from its own.
std::uint64_t AdversarialPassSeed(std::uint64_t seed, unsigned index);

// One pass. With `verbose` the adversary names every call it was handed, and the
// steps hold them all.
AdversarialOutcome RunAdversarialPass(std::uint64_t seed, bool verbose);

// Passes first .. first+passes-1 of a run from seed, each printed when it broke
// something, with the seed that replays it; or, with replay, the one pass of seed
// alone, every call and step shown. The exit code: 0 when nothing broke.
int RunAdversarialPasses(std::uint64_t seed, unsigned first, unsigned passes, bool replay);

}  // namespace simulation

#endif
