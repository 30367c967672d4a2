/*
 * Reads the accord holder seats from the seed state in force and lets a scoped object replace that
 * state for its lifetime. Each constructor builds a complete new state, from given seats or from
 * seed documents, swaps it in and keeps the one it displaced for the destructor to put back.
 * Nested objects must end in reverse order of construction, or a displaced state is restored at
 * the wrong time.
 */
#include "fenra/federation/accord/bootstrap_anchor.hpp"

#include <utility>

#include "fenra/federation/genesis/seeds.hpp"

namespace fenra::federation::accord {

// Returns its own copy of the seats, so a later exchange does not alter a list already handed out.
std::vector<std::string> accord_holder_bootstrap_anchor() {
  return genesis::detail::seed_state_in_force()->seats;
}

ScopedAccordSeed::ScopedAccordSeed(std::vector<std::string> seats) {
  // The new state starts from defaults, so anything not set here is not carried over from the
  // state being displaced.
  auto state = std::make_shared<genesis::detail::SeedState>();
  state->seats = std::move(seats);
  previous_ = genesis::detail::exchange_seed_state(std::move(state));
}

ScopedAccordSeed::ScopedAccordSeed(std::vector<std::string> seats,
                                   std::vector<std::uint8_t> custody_root_der) {
  auto state = std::make_shared<genesis::detail::SeedState>();
  state->seats = std::move(seats);
  state->custody_root_der = std::move(custody_root_der);
  previous_ = genesis::detail::exchange_seed_state(std::move(state));
}

namespace {

std::shared_ptr<genesis::detail::SeedState> documents_state(std::string_view accord_holder_seed_json,
                                                            std::string_view canonical_seed_json) {
  // Both documents are parsed before any exchange, so a parse failure leaves the state in force
  // untouched. Seats follow the order of the holder document.
  auto seeds = std::make_shared<genesis::GenesisSeeds>();
  seeds->accord_holder_seed = genesis::parse_accord_holder_seed(accord_holder_seed_json);
  seeds->canonical_seed = genesis::parse_genesis_bundle(canonical_seed_json);
  auto state = std::make_shared<genesis::detail::SeedState>();
  for (const records::SignedKeyRecord& holder : seeds->accord_holder_seed) {
    state->seats.push_back(holder.record.key_id);
  }
  // The move has to follow the loop, which still reads the holders through this pointer.
  state->seeds = std::move(seeds);
  return state;
}

}  // namespace

ScopedAccordSeed::ScopedAccordSeed(std::string_view accord_holder_seed_json,
                                   std::string_view canonical_seed_json) {
  previous_ = genesis::detail::exchange_seed_state(
      documents_state(accord_holder_seed_json, canonical_seed_json));
}

ScopedAccordSeed::ScopedAccordSeed(std::string_view accord_holder_seed_json,
                                   std::string_view canonical_seed_json,
                                   std::vector<std::uint8_t> custody_root_der) {
  auto state = documents_state(accord_holder_seed_json, canonical_seed_json);
  state->custody_root_der = std::move(custody_root_der);
  previous_ = genesis::detail::exchange_seed_state(std::move(state));
}

ScopedAccordSeed::~ScopedAccordSeed() { genesis::detail::exchange_seed_state(std::move(previous_)); }

}  // namespace fenra::federation::accord
