#pragma once

// The founders of the accord genesis compiled into the verifier: the Ed25519 keys a provenance
// chain must root at. The keys are the deployment's root of trust; this build compiles in no
// genesis, so the list is empty and every rooting is refused at the anchor test, on every
// backend alike.
//
// A test that roots keys stands its own founders in with ScopedAccordGenesisMembers; nothing
// else installs founders. Threads: any; the founders are swapped whole under a lock and every
// caller decodes its own copy.

#include <array>
#include <cstdint>
#include <vector>

#include "fenra/records/threshold_member.hpp"

namespace fenra::records {

// The founders' Ed25519 public keys, in document order. Empty when any founder's key is not
// standard padded base64 of exactly 32 bytes: a damaged genesis roots nothing.
std::vector<std::array<std::uint8_t, 32>> accord_genesis_members();

// Stands `members` in for the compiled-in founders for its lifetime, restoring what was there.
class ScopedAccordGenesisMembers {
 public:
  explicit ScopedAccordGenesisMembers(std::vector<ThresholdMember> members);
  ~ScopedAccordGenesisMembers();
  ScopedAccordGenesisMembers(const ScopedAccordGenesisMembers&) = delete;
  ScopedAccordGenesisMembers& operator=(const ScopedAccordGenesisMembers&) = delete;

 private:
  std::vector<ThresholdMember> previous_;
};

}  // namespace fenra::records
