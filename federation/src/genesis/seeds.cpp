/*
 * Holds the genesis seeds the process works from and derives the values that other checks compare
 * against: the accord family head, row hashes and member keys. The embedded texts are parsed once,
 * on first use, into an immutable shared state; a substituted state takes precedence while it is
 * set. Accessors return shared pointers that keep the state alive, so readers are unaffected by an
 * exchange. Faulty embedded text ends the process, while the public parse functions throw on
 * faulty input.
 */
#include "fenra/federation/genesis/seeds.hpp"


#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/genesis_bundle.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/federation/trust_root/trust_labels.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/storage_stable_envelope.hpp"

namespace fenra::federation::genesis {

// The embedded documents (generated sources; empty views when the build carries none).
extern const bool kGenesisSeedsCompiledIn;
extern const std::string_view kAccordHolderSeedText;
extern const std::string_view kCanonicalSeedText;

namespace {

namespace json = base::json;
using records::FederationError;

constexpr std::string_view kLogTarget = "fenra_persist::federation::genesis";
using detail::SeedState;

FederationError bundle_invalid(std::string detail) {
  return FederationError(
      FederationError::Payload(records::federation_error::GenesisBundleInvalid{std::move(detail)}));
}

std::string read_error_text(const std::exception& e) {
  if (const auto* parse = dynamic_cast<const json::ParseError*>(&e)) return parse->what();
  return e.what();
}

// Logged before the abort, since abort neither unwinds the stack nor gives callers a chance to
// report the cause.
[[noreturn]] void unusable_build(std::string_view what, std::string_view error) {
  base::log::error(kLogTarget, what, {{"error", std::string(error)}});
  std::abort();
}

// Collects the holder key ids in seed order. Null seeds still yield a state, one without seats and
// with a null `seeds`. The loop has to come before the move, which empties the parameter.
std::shared_ptr<const SeedState> seats_of(std::shared_ptr<const GenesisSeeds> seeds) {
  auto state = std::make_shared<SeedState>();
  if (seeds) {
    for (const records::SignedKeyRecord& holder : seeds->accord_holder_seed) {
      state->seats.push_back(holder.record.key_id);
    }
  }
  state->seeds = std::move(seeds);
  return state;
}

// The built-in state: parsed once, on first use, from the embedded documents.
const std::shared_ptr<const SeedState>& built_in_state() {
  static std::once_flag once;
  static std::shared_ptr<const SeedState> state;
  // Concurrent first callers wait until the parse is finished and then share its result. A build
  // without documents gets a state whose seeds are null.
  std::call_once(once, [] {
    state = seats_of(kGenesisSeedsCompiledIn
                         ? detail::parse_embedded_seeds(kAccordHolderSeedText, kCanonicalSeedText)
                         : nullptr);
  });
  return state;
}

// The "seed lock": guards substituted().
std::mutex& seed_lock() {
  // A function-local static is built on first use, so the lock also works when called during the
  // start-up of other static objects.
  static std::mutex lock;
  return lock;
}

// A test's stand-in, or null while the built-in seeds are in force.
std::shared_ptr<const SeedState>& substituted() {
  static std::shared_ptr<const SeedState> in_force;
  return in_force;
}

}  // namespace

namespace detail {

// Both texts must parse, or the process aborts; the result therefore always has both members
// filled from their documents.
std::shared_ptr<const GenesisSeeds> parse_embedded_seeds(std::string_view accord_holder_seed_text,
                                                         std::string_view canonical_seed_text) {
  auto seeds = std::make_shared<GenesisSeeds>();
  try {
    seeds->accord_holder_seed = parse_accord_holder_seed(accord_holder_seed_text);
  } catch (const std::exception& e) {
    unusable_build("embedded accord_holder_seed.json must be valid [SignedKeyRecord]",
                   read_error_text(e));
  }
  try {
    seeds->canonical_seed = parse_genesis_bundle(canonical_seed_text);
  } catch (const std::exception& e) {
    unusable_build("embedded canonical_seed.json must be a valid GenesisBundle", e.what());
  }
  return seeds;
}

// Hands back the previous state so that the caller can restore it later. Passing null puts the
// built-in seeds back in force.
std::shared_ptr<const SeedState> exchange_seed_state(std::shared_ptr<const SeedState> next) {
  std::lock_guard lock(seed_lock());
  return std::exchange(substituted(), std::move(next));
}

std::shared_ptr<const SeedState> seed_state_in_force() {
  {
    // The returned pointer is copied while the lock is still held. The inner block releases the
    // lock before the built-in state is requested, so the first parse does not run under it.
    std::lock_guard lock(seed_lock());
    if (substituted()) return substituted();
  }
  return built_in_state();
}

}  // namespace detail

// For the server key id srv-1 the result is genesis-grant:srv-1.
std::string genesis_grant_id(std::string_view server_key_id) {
  return "genesis-grant:" + std::string(server_key_id);
}

// The result holds either seeds or a fault. Take one lookup and read both documents from it when
// they must belong together, as a second call may see an exchanged state.
SeedLookup compiled_genesis_seeds() {
  std::shared_ptr<const SeedState> state = detail::seed_state_in_force();
  if (state->seeds) return SeedLookup{state->seeds, std::nullopt};
  return SeedLookup{
      nullptr, GenesisSeedFault::absent(
                   GenesisLeg::Anchor, "this build carries no compiled-in genesis seed documents")};
}

std::shared_ptr<const std::vector<records::SignedKeyRecord>> accord_holder_seed() {
  std::shared_ptr<const GenesisSeeds> seeds = detail::seed_state_in_force()->seeds;
  if (!seeds) return nullptr;
  // The returned pointer refers to the member but shares ownership of the whole GenesisSeeds, so
  // the list stays valid even after the state is exchanged.
  return {seeds, &seeds->accord_holder_seed};
}

std::shared_ptr<const records::GenesisBundle> canonical_seed() {
  std::shared_ptr<const GenesisSeeds> seeds = detail::seed_state_in_force()->seeds;
  if (!seeds) return nullptr;
  return {seeds, &seeds->canonical_seed};
}

std::vector<records::SignedKeyRecord> parse_accord_holder_seed(std::string_view bytes) {
  return codecs::read_signed_key_records_text(bytes);
}

// The three listed error types are reported as an invalid genesis bundle; other exceptions pass
// through unchanged.
records::GenesisBundle parse_genesis_bundle(std::string_view bytes) {
  // Kept from the first attempt, because errors of the array probe below are discarded.
  std::string first_error;
  try {
    return codecs::read_genesis_bundle_text(bytes);
  } catch (const json::ParseError& e) {
    first_error = e.what();
  } catch (const codecs::ValueReadError& e) {
    first_error = e.what();
  } catch (const codecs::GenesisBundleError& e) {
    first_error = e.what();
  }
  // A document that is a bare array is the deleted record-list seed shape: say so, rather than
  // a type error at its first byte.
  std::optional<std::size_t> elements;
  // Skips over the elements without interpreting them. The count is assigned only after finish(),
  // so `[{},{}]` gives 2 and `[]` gives 0, both reported as a bare array, while a truncated `[{},`
  // leaves it unset and the original parse error is reported.
  try {
    json::Reader reader(bytes);
    std::size_t n = 0;
    reader.begin_array();
    while (reader.next_element()) {
      reader.skip_value();
      ++n;
    }
    reader.finish();
    elements = n;
  } catch (const json::ParseError&) {
  }
  if (elements) {
    throw bundle_invalid(
        "expected a genesis bundle object, got a bare JSON array of " + std::to_string(*elements) +
        " element(s) — the `[{record}]` seed shape was DELETED in v23.0.0 (FenraPersist#551 item "
        "1). A record list carries identity only: no charter, no conferral, no liveness "
        "witness, so a node seeded from it roots, looks healthy, and withholds every trace. "
        "Re-emit this seed as the bundle a ceremony produces (version, family_key_id, holders, "
        "serve_nodes, consensus_protocol, attestations, authorizations, produced_at)");
  }
  throw bundle_invalid("bundle parse: " + first_error);
}

// Works on a copy and clears the stored hash before hashing, so the value a row carries cannot
// influence the result. An envelope that cannot be made storage-stable may throw;
// recovery_commitments catches this and skips the row.
std::string recompute_row_hash(const records::Attestation& row) {
  records::Attestation stored = row;
  records::ensure_storage_stable_envelope(stored.attestation_envelope);
  stored.persist_row_hash.clear();
  return codecs::attestation_row_hash(stored);
}

std::string baked_charter_digest(const records::GenesisBundle& bundle) {
  return trust_root::accord_charter_digest(bundle);
}

records::Family accord_family_genesis_head(std::string_view family_key_id,
                                           std::string_view consensus_protocol,
                                           const std::vector<records::SignedKeyRecord>& holders,
                                           std::string charter_digest) {
  base::Instant founded_at;
  try {
    // The founding time comes from a constant and not from the clock, so the head comes out the
    // same on each run and can be compared with a carried record.
    founded_at = base::parse_rfc3339(ACCORD_FAMILY_FOUNDED_AT);
  } catch (const std::exception&) {
    unusable_build("ACCORD_FAMILY_FOUNDED_AT is a valid RFC-3339 constant",
                   std::string(ACCORD_FAMILY_FOUNDED_AT));
  }
  records::Family family;
  family.family_key_id = std::string(family_key_id);
  family.family_name = std::string(kAccordFamilyName);
  // Members follow the order of `holders`, each as a founder who joined at the founding time.
  for (const records::SignedKeyRecord& holder : holders) {
    family.members.push_back(
        records::FamilyMember{holder.record.key_id, founded_at, std::string(kFounderRole)});
  }
  family.founded_at = founded_at;
  family.consensus_protocol = std::string(consensus_protocol);
  family.consensus_protocol_entrenched = true;
  family.charter_digest = std::move(charter_digest);
  return family;
}

records::Family expected_accord_family() {
  const SeedLookup lookup = compiled_genesis_seeds();
  // Without seeds the result is a head with no members and an empty charter digest, not an error.
  if (!lookup)
    return accord_family_genesis_head(kAccordFamilyKeyId, kAccordConsensusProtocol, {}, {});
  return accord_family_genesis_head(kAccordFamilyKeyId, kAccordConsensusProtocol,
                                    lookup.seeds->accord_holder_seed,
                                    baked_charter_digest(lookup.seeds->canonical_seed));
}

// Takes the holders from the canonical bundle, not from the accord-holder seed. The answer is all
// or nothing: if the second of three keys decodes to 31 bytes, the list comes back empty, so a
// caller does not mistake a shortened list for the full membership.
std::vector<std::array<std::uint8_t, 32>> accord_genesis_members() {
  std::vector<std::array<std::uint8_t, 32>> keys;
  const std::shared_ptr<const records::GenesisBundle> bundle = canonical_seed();
  if (!bundle) return keys;
  for (const records::SignedKeyRecord& holder : bundle->holders) {
    std::vector<std::uint8_t> bytes;
    try {
      bytes = base::base64_decode(holder.record.pubkey_ed25519_base64);
    } catch (const std::exception&) {
      return {};
    }
    if (bytes.size() != 32) return {};
    std::array<std::uint8_t, 32> key{};
    // The length test above guarantees that the copy fills the array exactly.
    std::copy(bytes.begin(), bytes.end(), key.begin());
    keys.push_back(key);
  }
  return keys;
}

}  // namespace fenra::federation::genesis
