#pragma once

// The accord-holder seats built into the node: the constitutional root every role admission
// and every re-tally of replicated accord evidence counts from. They are the key ids of the
// compiled-in accord-holder seed (genesis/seeds.hpp), in seed order; a build without seed
// documents declares no seat, so roles that need the root are refused ("no constitutional root
// yet") and replicated accord evidence is refused the same way, on every backend alike.
//
// A test stands its own root in with ScopedAccordSeed: either seats alone (no seed documents),
// optionally with the hardware-token custody root the seats' custody evidence leads to, or both
// seed documents, whose accord-holder seed then gives the seats, again optionally with the
// custody root. It is the one substitution
// mechanism for the seats, the documents and the custody root; nothing else installs them.
// Threads: any; the state is swapped whole under a lock and every caller gets its own copy.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::federation::genesis::detail {
struct SeedState;
}

namespace fenra::federation::accord {

// The key ids of the accord holders, in seed order.
std::vector<std::string> accord_holder_bootstrap_anchor();

// Stands a root in for the built-in seed for its lifetime, restoring what was there before.
class ScopedAccordSeed {
 public:
  // Seats only: no seed documents are in force meanwhile.
  explicit ScopedAccordSeed(std::vector<std::string> seats);
  // Seats and the custody root (DER) that custody_attestation_root_der answers meanwhile.
  ScopedAccordSeed(std::vector<std::string> seats, std::vector<std::uint8_t> custody_root_der);
  // Both documents, read by the same readers as the built-in ones; a document that does not
  // read throws the reader's error and changes nothing.
  ScopedAccordSeed(std::string_view accord_holder_seed_json, std::string_view canonical_seed_json);
  // Both documents and the custody root their holders' custody evidence leads to.
  ScopedAccordSeed(std::string_view accord_holder_seed_json, std::string_view canonical_seed_json,
                   std::vector<std::uint8_t> custody_root_der);
  ~ScopedAccordSeed();
  ScopedAccordSeed(const ScopedAccordSeed&) = delete;
  ScopedAccordSeed& operator=(const ScopedAccordSeed&) = delete;

 private:
  std::shared_ptr<const genesis::detail::SeedState> previous_;
};

}  // namespace fenra::federation::accord
