/*
 * Seeds and verifies the accord's part of genesis against the seeds compiled into the build.
 * verify_anchor_leg compares the stored holder keys with the seeds and the pinned anchor set,
 * seed_accord_family writes the family row or replaces one that names no charter, and
 * verify_accord_family_leg judges the stored row. All three return nullopt for success and a
 * GenesisSeedFault otherwise, with FederationErrors from the directory turned into faults. The
 * holders should be in place before the family is seeded, as the text of its fault suggests.
 */
#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/signed_family.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/genesis/legs.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::genesis {

namespace {

using records::FederationError;
using Key = std::array<std::uint8_t, 32>;

constexpr std::string_view kLogTarget = "fenra_persist::federation::genesis";

// {"A1", "B1"}: ascending, double-quoted, comma-and-blank separated.
std::string key_set_text(const std::set<std::string>& ids) {
  std::string out = "{";
  for (const std::string& id : ids) {
    if (out.size() > 1) out += ", ";
    out += "\"" + id + "\"";
  }
  return out + "}";
}

// Compares the terms of the accord and leaves out the charter and previous-head digests, because
// the caller uses it on a held row without a charter against an expected one that names it. The
// key id is left out too, as the row was looked up by it.
bool same_accord(const records::Family& held, const records::Family& expected) {
  return held.family_name == expected.family_name && held.members == expected.members &&
         held.founded_at == expected.founded_at &&
         held.consensus_protocol == expected.consensus_protocol &&
         held.consensus_protocol_entrenched == expected.consensus_protocol_entrenched &&
         held.dissolved_at == expected.dissolved_at;
}

}  // namespace

// Returns a copy of the first family record with this key id; roster records of other kinds are
// skipped.
std::optional<records::SignedFamily> bundle_family_entry(const records::GenesisBundle& bundle,
                                                         std::string_view family_key_id) {
  for (const records::GenesisRosterRecord& record : bundle.roster_records) {
    const auto* family = std::get_if<records::SignedFamily>(&record);
    if (family && family->family.family_key_id == family_key_id) return *family;
  }
  return std::nullopt;
}

// Three sources have to agree: the compiled holder seeds, the stored key records and the pinned
// anchor keys. A failed lookup is reported as unreadable, a missing record as absent and a
// mismatch as divergent, and the first fault ends the check.
LegResult verify_anchor_leg(const FederationDirectory& directory) {
  const SeedLookup lookup = compiled_genesis_seeds();
  if (!lookup) return lookup.fault;
  const std::vector<Key> pinned_list = accord_genesis_members();
  const std::set<Key> pinned(pinned_list.begin(), pinned_list.end());
  std::set<Key> seeded;
  for (const records::SignedKeyRecord& holder : lookup.seeds->accord_holder_seed) {
    const std::string& key_id = holder.record.key_id;
    std::optional<records::KeyRecord> stored;
    try {
      stored = directory.lookup_public_key(key_id);
    } catch (const FederationError& e) {
      return GenesisSeedFault::unreadable(GenesisLeg::Anchor,
                                          "lookup " + key_id + ": " + e.what());
    }
    if (!stored) {
      return GenesisSeedFault::absent(GenesisLeg::Anchor,
                                      "accord holder " + key_id + " not seeded");
    }
    // Compared as base64 text with the seed, so a different spelling of the same key bytes would
    // also count as divergent.
    if (stored->pubkey_ed25519_base64 != holder.record.pubkey_ed25519_base64) {
      return GenesisSeedFault::divergent(
          GenesisLeg::Anchor,
          "accord holder " + key_id + " present with a divergent pubkey (anchor squatting)");
    }
    std::vector<std::uint8_t> bytes;
    try {
      bytes = base::base64_decode(stored->pubkey_ed25519_base64);
    } catch (const std::exception& e) {
      return GenesisSeedFault::divergent(GenesisLeg::Anchor,
                                         key_id + " pubkey b64: " + std::string(e.what()));
    }
    // An Ed25519 public key has 32 bytes. The check must come before the copy, which would
    // otherwise run past the fixed array or leave part of it zero.
    if (bytes.size() != 32) {
      return GenesisSeedFault::divergent(GenesisLeg::Anchor, key_id + " pubkey not 32 bytes");
    }
    Key key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    // The stored key already equals the seed's, so a failure here means that the compiled seed and
    // the pinned set disagree.
    if (!pinned.contains(key)) {
      return GenesisSeedFault::divergent(GenesisLeg::Anchor,
                                         "seeded holder " + key_id + " is not a pinned anchor key");
    }
    seeded.insert(key);
  }
  // Every seeded key is known to be pinned by now, so a difference means that a pinned key has no
  // holder. With three pinned keys and two holders the message reads n=2 against n=3. Two holders
  // sharing one key also count once.
  if (seeded != pinned) {
    return GenesisSeedFault::divergent(
        GenesisLeg::Anchor, "seeded anchor set (n=" + std::to_string(seeded.size()) +
                                ") does not equal accord_holder_bootstrap_anchor() (n=" +
                                std::to_string(pinned.size()) + ")");
  }
  return std::nullopt;
}

// Works in two stages: put the family if no row is held, otherwise replace a held row that names
// no charter with the expected record. A row that is already rooted is left untouched, so the call
// can be repeated.
LegResult seed_accord_family(const FederationDirectory& directory) {
  const SeedLookup lookup = compiled_genesis_seeds();
  if (!lookup) return lookup.fault;
  const records::Family expected = expected_accord_family();
  std::optional<records::Family> held;
  try {
    held = directory.lookup_family(expected.family_key_id);
  } catch (const FederationError& e) {
    return GenesisSeedFault::unreadable(GenesisLeg::Family,
                                        "lookup_family: " + std::string(e.what()));
  }
  if (!held) {
    try {
      directory.put_family_local(expected);
      return std::nullopt;
    } catch (const FederationError& e) {
      // A collision means that a row with this key already exists, which is no failure; the code
      // goes on to examine it. Other errors end the seeding.
      if (!is_key_collision(e)) {
        return GenesisSeedFault::absent(
            GenesisLeg::Family,
            "seed accord family: " + std::string(e.what()) + " (are A1/B1/C1 seeded first?)");
      }
    }
    // Another writer put the family in between: judge the row that won.
    try {
      held = directory.lookup_family(expected.family_key_id);
    } catch (const FederationError& e) {
      return GenesisSeedFault::unreadable(GenesisLeg::Family,
                                          "lookup_family: " + std::string(e.what()));
    }
    // A row still missing after the collision yields no fault here; verify_accord_family_leg
    // reports it as absent.
    if (!held) return std::nullopt;
  }
  // Unrooted means that both digests are empty. Once the held row names a charter this turns
  // false, and later runs stop at the return below.
  const bool chartless_birth = held->charter_digest.empty() && held->prev_head_digest.empty();
  const bool expected_names_charter =
      !expected.charter_digest.empty() && expected.prev_head_digest.empty();
  // Replacement needs both sides: a held row without a charter and an expected birth that has one.
  // If the build's own accord names no charter, there is nothing better to put in its place.
  if (!chartless_birth || !expected_names_charter) return std::nullopt;
  if (!same_accord(*held, expected)) {
    base::log::warn(kLogTarget,
                    "genesis family seed: the held accord row names no charter but is not this "
                    "build's accord (other seats or protocol) — left standing",
                    {{"family_key_id", expected.family_key_id}});
    return std::nullopt;
  }
  records::SignedFamily version;
  std::optional<records::SignedFamily> entry =
      bundle_family_entry(lookup.seeds->canonical_seed, expected.family_key_id);
  // The bundle's entry is used only when its family equals the expected one in full, which keeps
  // whatever else the signed record carries. Otherwise the expected family goes in alone, with the
  // other fields of SignedFamily at their defaults.
  if (entry && entry->family == expected) {
    version = std::move(*entry);
  } else {
    version.family = expected;
  }
  base::json::Value snapshot;
  // Encoded before the directory is changed, so a failure here leaves the held row standing.
  try {
    snapshot = codecs::signed_family_value(version);
  } catch (const std::exception& e) {
    return GenesisSeedFault::absent(GenesisLeg::Family,
                                    "accord genesis snapshot: " + std::string(e.what()));
  }
  base::json::Object proof;
  // Names the held row by its hash, which ties the proof to the very row that was examined above.
  proof.push_back("accord_birth_replaces_unrooted", base::json::Value(held->persist_row_hash));
  try {
    directory.supersede_group_row(records::Cohort::family, snapshot,
                                  base::json::Value(std::move(proof)));
  } catch (const FederationError& e) {
    return GenesisSeedFault::absent(GenesisLeg::Family,
                                    "replace the chartless accord row " + held->persist_row_hash +
                                        " with the bundle's genesis record: " + e.what());
  }
  return std::nullopt;
}

// Checks the protocol, its entrenchment and the seats, and nothing more: a row that differs from
// the expected family in name, founding time or charter still passes.
LegResult verify_accord_family_leg(const FederationDirectory& directory) {
  const SeedLookup lookup = compiled_genesis_seeds();
  if (!lookup) return lookup.fault;
  const records::Family expected = expected_accord_family();
  std::optional<records::Family> held;
  try {
    held = directory.lookup_family(expected.family_key_id);
  } catch (const FederationError& e) {
    return GenesisSeedFault::unreadable(GenesisLeg::Family,
                                        "lookup_family: " + std::string(e.what()));
  }
  if (!held) {
    return GenesisSeedFault::absent(GenesisLeg::Family,
                                    "accord family " + expected.family_key_id + " not seeded");
  }
  // Entrenchment is required outright and not compared with the expected family, so a held row
  // without it fails even when its protocol text matches.
  if (held->consensus_protocol != expected.consensus_protocol ||
      !held->consensus_protocol_entrenched) {
    return GenesisSeedFault::divergent(
        GenesisLeg::Family,
        "seeded accord family " + expected.family_key_id +
            " has non-entrenched / divergent protocol (got " + held->consensus_protocol +
            ", entrenched=" + (held->consensus_protocol_entrenched ? "true" : "false") + ")");
  }
  // Sets make the comparison independent of order and repeats: k2, k1, k3 matches k1, k2, k3,
  // while a missing or extra seat does not. Member fields other than the key id play no part.
  std::set<std::string> seats;
  for (const records::FamilyMember& member : held->members) seats.insert(member.key_id);
  std::set<std::string> founders;
  for (const records::FamilyMember& member : expected.members) founders.insert(member.key_id);
  if (seats != founders) {
    return GenesisSeedFault::divergent(GenesisLeg::Family,
                                       "seeded accord family " + expected.family_key_id +
                                           " seats " + key_set_text(seats) +
                                           " != the founder set " + key_set_text(founders));
  }
  return std::nullopt;
}

}  // namespace fenra::federation::genesis
