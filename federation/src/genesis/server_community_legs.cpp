/*
 * Brings the compiled genesis servers and the canonical community into a federation directory, and
 * checks afterwards that they are there. Two legs share one shape: a seed function that writes and
 * a verify function that only reads, both working from compiled_genesis_seeds() and both returning
 * nullopt on success or the first fault they meet. A failed directory read is reported as
 * unreadable and a failed seed write as absent, so a caller can tell the two apart. The fault
 * texts give the order: holders and accord family before servers, key and delegation plane before
 * the community.
 */
#include <array>
#include <string>
#include <string_view>

#include "fenra/base/log.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/genesis/legs.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::genesis {

namespace {

using records::FederationError;

constexpr std::string_view kLogTarget = "fenra_persist::federation::genesis";
constexpr std::string_view kCanonicalCommunityId = "fenra-canonical";

// The refusal words of the replicated key-record apply, in the order of their codes.
constexpr std::array<std::string_view, 14> kKeyApplyRefusalWords = {
    "pubkey_swap",          "downgrade",        "conflicting_version", "re_scrub",
    "already_anchored_identical", "unverifiable_signature", "rebind_changes_record",
    "record_absent",        "not_self_signed",  "owner_absent",        "owner_ambiguous",
    "store_conflict",       "node_identity_fused", "node_identity_changed"};

// Returns a view into the caller's characters, not a copy, so it must not outlive them. A text
// made only of blanks comes back empty.
std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Matches whole items of a comma-separated list. With "node, canonical" the first pass tests
// "node", drops five characters, and the second pass matches " canonical" once it is trimmed.
// "canonical-old" does not match, nor does another letter case. When no comma is left, substr(0,
// npos) takes the remaining text, so the last item is tested before the loop gives up.
bool lists_canonical(std::string_view identity_type) {
  while (true) {
    const std::size_t comma = identity_type.find(',');
    if (trimmed(identity_type.substr(0, comma)) == "canonical") return true;
    if (comma == std::string_view::npos) return false;
    identity_type.remove_prefix(comma + 1);
  }
}

// The result points into the bundle and is valid only while the bundle lives. The first matching
// entry wins; null means the bundle carries no such community, which both community legs treat as
// nothing to do.
const records::SignedCommunity* canonical_community_entry(const records::GenesisBundle& bundle) {
  for (const records::GenesisRosterRecord& record : bundle.roster_records) {
    const auto* community = std::get_if<records::SignedCommunity>(&record);
    if (community && community->community.community_key_id == kCanonicalCommunityId) {
      return community;
    }
  }
  return nullptr;
}

}  // namespace

// Each server is looked up first, and the stored row decides how the compiled record is applied. A
// fault ends the loop at once, so servers earlier in the list keep whatever was already written
// for them.
LegResult seed_canonical_servers(const FederationDirectory& directory) {
  const SeedLookup lookup = compiled_genesis_seeds();
  if (!lookup) return lookup.fault;
  for (const records::SignedKeyRecord& server : lookup.seeds->canonical_seed.serve_nodes) {
    const std::string& key_id = server.record.key_id;
    std::optional<records::KeyRecord> stored;
    try {
      stored = directory.lookup_public_key(key_id);
    } catch (const FederationError& e) {
      return GenesisSeedFault::unreadable(GenesisLeg::Canonical,
                                          "lookup canonical " + key_id + ": " + e.what());
    }
    try {
      // A missing row takes the full signed record. A row scrubbed by its own key goes through
      // adopt_scrub_upgrade, whose result is dropped, so there only a thrown FederationError
      // counts as failure. A row scrubbed by another key takes the replicated apply, which can
      // refuse.
      if (!stored) {
        directory.put_public_key(server);
      } else if (stored->scrub_key_id == stored->key_id) {
        (void)directory.adopt_scrub_upgrade(server.record);
      } else {
        const records::ReplicatedKeyOutcome outcome =
            directory.apply_replicated_key_record(server);
        // A refusal is logged and the loop moves on, so this leg can succeed while the held row
        // still differs from the compiled one; verify_canonical_leg then catches a differing
        // Ed25519 key or a lost role. The reason's numeric value indexes kKeyApplyRefusalWords, so
        // that table must keep the order of the codes.
        if (const auto* refused =
                std::get_if<records::Refused<records::KeyApplyRefusal>>(&outcome)) {
          base::log::warn(kLogTarget,
                          "genesis canonical seed: baked record REFUSED over the existing "
                          "anchor-scrubbed row — skipping",
                          {{"key_id", key_id},
                           {"refusal_reason",
                            std::string(kKeyApplyRefusalWords.at(
                                static_cast<std::size_t>(refused->reason)))}});
        }
      }
    } catch (const FederationError& e) {
      return GenesisSeedFault::absent(GenesisLeg::Canonical,
                                      "seed canonical server " + key_id + ": " + e.what() +
                                          " (are A1/B1 holders + accord family seeded first?)");
    }
  }
  return std::nullopt;
}

LegResult verify_canonical_leg(const FederationDirectory& directory) {
  const SeedLookup lookup = compiled_genesis_seeds();
  if (!lookup) return lookup.fault;
  for (const records::SignedKeyRecord& server : lookup.seeds->canonical_seed.serve_nodes) {
    const std::string& key_id = server.record.key_id;
    std::optional<records::KeyRecord> stored;
    try {
      stored = directory.lookup_public_key(key_id);
    } catch (const FederationError& e) {
      return GenesisSeedFault::unreadable(GenesisLeg::Canonical,
                                          "lookup " + key_id + ": " + e.what());
    }
    if (!stored) {
      return GenesisSeedFault::absent(GenesisLeg::Canonical,
                                      "canonical server " + key_id + " not seeded");
    }
    // The key is compared before the role, so a row holding another key is reported as squatting
    // even if its role is gone too.
    if (stored->pubkey_ed25519_base64 != server.record.pubkey_ed25519_base64) {
      return GenesisSeedFault::divergent(
          GenesisLeg::Canonical,
          "canonical server " + key_id + " present with a divergent pubkey (squatting)");
    }
    // The role is read from the stored row, since seeding may have left an existing row in place.
    // It may be one of several in the list.
    if (!lists_canonical(stored->identity_type)) {
      return GenesisSeedFault::divergent(GenesisLeg::Canonical,
                                         "seeded canonical server " + key_id +
                                             " lost its `canonical` role (identity_type=" +
                                             stored->identity_type + ")");
    }
  }
  return std::nullopt;
}

LegResult seed_canonical_community(const FederationDirectory& directory) {
  const SeedLookup lookup = compiled_genesis_seeds();
  if (!lookup) return lookup.fault;
  const records::SignedCommunity* entry = canonical_community_entry(lookup.seeds->canonical_seed);
  // A bundle without the community entry has nothing to seed and counts as success;
  // verify_community_leg makes the same choice, so the two agree.
  if (entry == nullptr) return std::nullopt;
  const std::string& id = entry->community.community_key_id;
  std::optional<records::Community> held;
  try {
    held = directory.lookup_community(id);
  } catch (const FederationError& e) {
    return GenesisSeedFault::unreadable(GenesisLeg::Community,
                                        "lookup community " + id + ": " + e.what());
  }
  // The write happens only when no row is held, so a community already in the directory is not
  // replaced from here.
  if (!held) {
    try {
      directory.put_community(*entry);
    } catch (const FederationError& e) {
      return GenesisSeedFault::absent(GenesisLeg::Community,
                                      "seed community " + id + ": " + e.what() +
                                          " (is the key and delegation plane seeded first?)");
    }
    return std::nullopt;
  }
  // The row hashes cannot fail here (the value writers cannot); a held row that is not the
  // baked birth may be a later version, which the canonical-community rules own.
  if (codecs::community_row_hash(*held) != codecs::community_row_hash(entry->community)) {
    base::log::info(kLogTarget,
                    "genesis community seed: this node holds a record under the baked id that "
                    "is not              the baked birth — leaving it in place (FenraPersist#973)",
                    {{"community_key_id", id}});
  }
  return std::nullopt;
}

// Checks presence only. A held row that differs from the compiled one passes, in line with
// seed_canonical_community, which logs the difference and leaves the row alone.
LegResult verify_community_leg(const FederationDirectory& directory) {
  const SeedLookup lookup = compiled_genesis_seeds();
  if (!lookup) return lookup.fault;
  const records::SignedCommunity* entry = canonical_community_entry(lookup.seeds->canonical_seed);
  if (entry == nullptr) return std::nullopt;
  const std::string& id = entry->community.community_key_id;
  try {
    if (!directory.lookup_community(id)) {
      return GenesisSeedFault::absent(GenesisLeg::Community, "community " + id + " not seeded");
    }
  } catch (const FederationError& e) {
    return GenesisSeedFault::unreadable(GenesisLeg::Community,
                                        "lookup community " + id + ": " + e.what());
  }
  return std::nullopt;
}

}  // namespace fenra::federation::genesis
