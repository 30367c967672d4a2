#pragma once

// The accord-holder seats built into the node: the constitutional root every role admission
// and every re-tally of replicated accord evidence counts from. The build carries no genesis
// seed document, so no seat is declared: roles that need the root are refused ("no
// constitutional root yet") and replicated accord evidence is refused the same way, on every
// backend alike.
//
// A test that exercises the accord stands its own seats in for the seed with ScopedAccordSeed;
// nothing else installs seats. Threads: any; the seats are swapped whole under a lock and every
// caller gets its own copy.

#include <string>
#include <vector>

namespace fenra::federation::accord {

// The key ids of the accord holders, in seed order.
std::vector<std::string> accord_holder_bootstrap_anchor();

// Stands `seats` in for the built-in seed for its lifetime, restoring what was there before.
class ScopedAccordSeed {
 public:
  explicit ScopedAccordSeed(std::vector<std::string> seats);
  ~ScopedAccordSeed();
  ScopedAccordSeed(const ScopedAccordSeed&) = delete;
  ScopedAccordSeed& operator=(const ScopedAccordSeed&) = delete;

 private:
  std::vector<std::string> previous_;
};

}  // namespace fenra::federation::accord
