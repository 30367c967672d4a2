#pragma once

// The compiled-in genesis seeds: the accord-holder seed (the signed key records of the seated
// accord holders) and the canonical seed (the genesis bundle naming the accord family, the
// holders, the first canonical server and the baked delegation rows). The build embeds both
// documents from the directory the CMake setting FENRA_GENESIS_SEED_DIR names (by default the
// development federation, federation/data/genesis); a build with the setting empty is a
// pre-genesis node and every accessor here answers "absent".
//
// Parsing is lazy and happens once per process: concurrent first callers wait for that one
// parse and then share the same immutable value. Embedded documents that do not parse make the
// build unusable and stop the process on first access (they are fixed at build time; no input
// of the running node reaches that path).
//
// Tests stand their own documents in with accord::ScopedAccordSeed (bootstrap_anchor.hpp), the
// one substitution mechanism for the seats and both documents. Threads: any. Every accessor
// returns a counted reference, so a value read stays valid after a substitution ends.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/genesis/seed_fault.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/genesis_bundle.hpp"
#include "fenra/records/signed_key_record.hpp"

namespace fenra::federation::genesis {

inline constexpr std::string_view kAccordFamilyKeyId = "duduzavo-dizivo";
inline constexpr std::string_view kAccordFamilyName = "HUMANITY_ACCORD";
inline constexpr std::string_view kAccordConsensusProtocol = "quorum:2/3";
inline constexpr std::string_view kFounderRole = "founder";
inline constexpr std::string_view ACCORD_FAMILY_FOUNDED_AT = "2026-05-01T00:00:00Z";

// "genesis-grant:{server_key_id}": the baked grant id of a canonical server.
std::string genesis_grant_id(std::string_view server_key_id);

// Both documents, parsed.
struct GenesisSeeds {
  std::vector<records::SignedKeyRecord> accord_holder_seed;
  records::GenesisBundle canonical_seed;
};

// The seeds in force, or the absent fault (leg anchor, reason NotSeeded) of a build that
// carries none.
struct SeedLookup {
  std::shared_ptr<const GenesisSeeds> seeds;  // null exactly when `fault` is set
  std::optional<GenesisSeedFault> fault;

  explicit operator bool() const noexcept { return seeds != nullptr; }
};
SeedLookup compiled_genesis_seeds();

// The parsed accord-holder seed / canonical seed; null in a build without seed documents.
std::shared_ptr<const std::vector<records::SignedKeyRecord>> accord_holder_seed();
std::shared_ptr<const records::GenesisBundle> canonical_seed();

// The one genesis bundle reader. Refuses with FederationError of kind
// federation_genesis_bundle_invalid: a bare JSON array with the deleted-seed-shape text naming
// its element count, anything else with "bundle parse: {first reading's error}".
records::GenesisBundle parse_genesis_bundle(std::string_view bytes);

// The accord-holder seed document: a JSON array of SignedKeyRecord followed only by space, tab,
// LF or CR. Throws the codec's read error.
std::vector<records::SignedKeyRecord> parse_accord_holder_seed(std::string_view bytes);

// The Family record a genesis install writes and the seed check expects, built fresh from the
// seeds in force on each call: founders in accord-holder seed order joined at
// ACCORD_FAMILY_FOUNDED_AT, protocol "quorum:2/3" entrenched, the baked charter digest.
// Without seeds the founder list is empty and the charter digest empty.
records::Family expected_accord_family();

// The accord family's genesis head: `family_key_id` named HUMANITY_ACCORD, one founder per
// holder in the given order joined at ACCORD_FAMILY_FOUNDED_AT, founded then, `protocol`
// entrenched, never dissolved, no previous head, `charter_digest`, no row hash.
records::Family accord_family_genesis_head(std::string_view family_key_id,
                                           std::string_view consensus_protocol,
                                           const std::vector<records::SignedKeyRecord>& holders,
                                           std::string charter_digest);

// The row's `persist_row_hash` recomputed over its storage-stable form with the stored hash
// cleared. Throws FederationError for a row that has none.
std::string recompute_row_hash(const records::Attestation& row);

// The `persist_row_hash` of the first delegation row of `bundle` that is the accord's charter
// (type "delegates_to", attested key "duduzavo-dizivo", and trust dimension "trust:charter:v1"
// when its envelope declares one of the trust dimensions), taken in stored form; empty when
// there is none or its hash cannot be computed.
std::string baked_charter_digest(const records::GenesisBundle& bundle);

// The pinned anchor keys: the 32-byte Ed25519 keys of the holders of the canonical seed in
// force, in bundle order. Empty without seeds, or when any key does not decode to 32 bytes.
std::vector<std::array<std::uint8_t, 32>> accord_genesis_members();

namespace detail {
// What ScopedAccordSeed swaps: seats only (no documents), or both documents with the seats
// taken from the accord-holder seed. Null restores the built-in seeds.
struct SeedState {
  std::vector<std::string> seats;
  std::shared_ptr<const GenesisSeeds> seeds;
  // The hardware-token custody root in force in place of the built-in one, when set.
  std::optional<std::vector<std::uint8_t>> custody_root_der;
};
std::shared_ptr<const SeedState> exchange_seed_state(std::shared_ptr<const SeedState> next);
// The built-in documents' one-time parse: a document that does not read logs the build's
// unusable text with the reader's error and stops the process.
std::shared_ptr<const GenesisSeeds> parse_embedded_seeds(std::string_view accord_holder_seed_text,
                                                         std::string_view canonical_seed_text);
std::shared_ptr<const SeedState> seed_state_in_force();
}  // namespace detail

}  // namespace fenra::federation::genesis
