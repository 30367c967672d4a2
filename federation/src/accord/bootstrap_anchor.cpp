#include "fenra/federation/accord/bootstrap_anchor.hpp"

#include <mutex>
#include <utility>

namespace fenra::federation::accord {
namespace {

// The "seed lock": guards seats().
std::mutex& seed_lock() {
  static std::mutex lock;
  return lock;
}

// The seats in force: the built-in seed (none in this build) unless a test stands its own in.
std::vector<std::string>& seats() {
  static std::vector<std::string> in_force;
  return in_force;
}

}  // namespace

std::vector<std::string> accord_holder_bootstrap_anchor() {
  std::lock_guard lock(seed_lock());
  return seats();
}

ScopedAccordSeed::ScopedAccordSeed(std::vector<std::string> seats_in) {
  std::lock_guard lock(seed_lock());
  previous_ = std::exchange(seats(), std::move(seats_in));
}

ScopedAccordSeed::~ScopedAccordSeed() {
  std::lock_guard lock(seed_lock());
  seats() = std::move(previous_);
}

}  // namespace fenra::federation::accord
