// MemoryDirectory: group versions. A supersede decodes and hashes the new version before the
// memory backend lock is taken; the live-row lookup, the link checks, the history entry and the
// install then run in one hold, so two supersedes of one group are serialized and the second is
// judged against the first one's result. The signed wire index entry of the new head is written
// after the hold.

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "fenra/federation/rules/group_links.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/codecs/signed_family.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "directory/stamps.hpp"

namespace fenra::store::memory {

namespace {

namespace json = base::json;
using records::FederationError;

// Replaces the live row of a family or community group with a new version and keeps the old one as
// a history entry. The live row, its signatures, proof and cosignatures sit in separate maps under
// the group's key id, while history and version counter are keyed by cohort word and key id. A
// supersede must update them together in one hold. Listing joins the stored history with an entry
// built from the live row. The wire index functions read the signed group back from the state and
// digest its text.
constexpr std::string_view kFamilyKind = "Family";
constexpr std::string_view kCommunityKind = "Community";

// The JSON form of a stored group row for a history entry; null when it cannot be written.
template <class Write>
json::Value snapshot_of(Write write) {
  try {
    // A row that cannot be written yields a null snapshot instead of an error, so it blocks
    // neither a supersede nor a listing.
    return write();
  } catch (const base::Error&) {
    return json::Value();
  }
}

// Runs `compute`; a refusal of the codec becomes the backend case "{label}: {reason}".
template <class Compute>
auto prepared(std::string_view label, Compute compute) {
  try {
    return compute();
  } catch (const FederationError&) {
    // Passed on unchanged, so the refusal keeps its own case and gets no label.
    throw;
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string(label) + ": " + error.what());
  }
}

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

// Builds the index key as one-member JSON, for example {"family_key_id":"abc"}. group_wire_bytes
// parses the same shape back, so the member names must agree in both places.
std::string record_key_of(std::string_view member, std::string_view key_id) {
  json::Object key;
  key.push_back(std::string(member), json::Value(std::string(key_id)));
  return json::write_compact(json::Value(std::move(key)));
}

}  // namespace

// Installs `new_row` as the group's live version and returns its number. The group must already
// have a live row, since this never creates the first version. An exception from a check leaves
// the stored group as it was.
std::uint32_t MemoryDirectory::supersede_group_row(
    const records::Cohort& cohort, const json::Value& new_row,
    const std::optional<json::Value>& authorization) const {
  if (cohort == records::Cohort::self) {
    throw FederationError::invalid_argument("supersede: the `self` cohort is not versioned");
  }
  const base::Instant superseded_at = backend_->now();
  // Any cohort other than family takes the community branch, while history and counter still use
  // the cohort's own word.
  const bool family_path = cohort == records::Cohort::family;
  const std::string_view word = records::cohort_word(cohort);

  // Decode and hash the new version before the hold: neither reads the state.
  federation::rules::GroupVersionOffer offer =
      federation::rules::read_group_version_offer(cohort, new_row);
  const std::string& index_key = offer.index_key;
  // These are references into `offer`, and only the one matching family_path is dereferenced. The
  // install moves parts out of them, so their rows must not be read after that.
  std::optional<records::SignedFamily>& family = offer.family;
  std::optional<records::SignedCommunity>& community = offer.community;
  // The hash is stored in the row itself and becomes the held_hash that the next supersede is
  // checked against.
  if (family_path) {
    family->family.persist_row_hash =
        prepared("serialize for hash", [&] { return codecs::family_row_hash(family->family); });
  } else {
    community->community.persist_row_hash = prepared(
        "serialize for hash", [&] { return codecs::community_row_hash(community->community); });
  }
  // A copy, because the row it comes from is moved into the state while the key is still needed.
  const std::string key_id =
      family_path ? family->family.family_key_id : community->community.community_key_id;
  // A view into the offered row, valid for the link check but not after the row has been moved.
  const std::string_view prev_head =
      family_path ? family->family.prev_head_digest : community->community.prev_head_digest;
  const std::optional<records::GroupSupersedeProof>& proof =
      family_path ? family->supersede_proof : community->supersede_proof;

  const std::uint32_t new_version = backend_->with_state([&](MemoryState& state) {
    // Checks first: nothing below the last check throws before the writes are done.
    std::string held_hash;
    json::Value snapshot;
    if (family_path) {
      auto live = state.families.find(key_id);
      if (live == state.families.end()) {
        throw FederationError::invalid_argument("supersede: unknown family group " +
                                                quoted(key_id) + " (nothing to supersede)");
      }
      held_hash = live->second.persist_row_hash;
      federation::rules::check_group_links(word, key_id, proof, prev_head, held_hash,
                                           authorization);
      // Taken now because the install below overwrites the live row, the only source of the old
      // version's content.
      snapshot = snapshot_of([&] { return codecs::family_value(live->second); });
    } else {
      auto live = state.communities.find(key_id);
      if (live == state.communities.end()) {
        throw FederationError::invalid_argument("supersede: unknown community group " +
                                                quoted(key_id) + " (nothing to supersede)");
      }
      held_hash = live->second.persist_row_hash;
      federation::rules::check_group_links(word, key_id, proof, prev_head, held_hash,
                                           authorization);
      snapshot = snapshot_of([&] { return codecs::community_value(live->second); });
    }
    // The cohort word is part of the key, so equal key ids in two cohorts have separate histories
    // and counters.
    const TextPair version_key{std::string(word), key_id};
    auto counter = state.group_version_counters.find(version_key);
    // A missing counter means version 1. The first supersede therefore files the old row as 1,
    // stores 2 and returns 2; the next files 2 and returns 3.
    const std::uint32_t held_version =
        counter == state.group_version_counters.end() ? 1 : counter->second;
    // Without this test, adding one to 4294967295 would wrap to 0 and restart the numbering.
    if (held_version == std::numeric_limits<std::uint32_t>::max()) {
      throw FederationError::backend("supersede: version counter of " + std::string(word) + " " +
                                     key_id + " is exhausted");
    }
    // The clock is read again inside the hold, so time spent waiting for the lock is included
    // here, unlike in superseded_at.
    const base::Instant stamp =
        family_path ? next_group_stamp(state, kFamilyKind, state.families, backend_->now())
                    : next_group_stamp(state, kCommunityKind, state.communities, backend_->now());

    records::GroupVersion entry;
    entry.cohort = cohort;
    entry.group_key_id = key_id;
    // The entry has the number of the version being replaced, while its authorization and
    // superseded_at describe the act that replaced it.
    entry.version = held_version;
    entry.snapshot = std::move(snapshot);
    entry.authorization = authorization;
    entry.superseded_at = superseded_at;
    entry.is_current = false;
    state.group_version_histories[version_key].push_back(std::move(entry));

    if (family_path) {
      state.family_signatures.insert_or_assign(
          key_id,
          GroupSignatureEnvelope{family->authority_key_id, family->scrub_signature_classical,
                                 family->scrub_signature_pqc});
      if (family->supersede_proof) {
        state.family_supersede_proofs.insert_or_assign(key_id, *family->supersede_proof);
      } else {
        // A proof left from the previous version would otherwise be returned by
        // lookup_signed_family together with the new row.
        state.family_supersede_proofs.erase(key_id);
      }
      // An empty list is kept as empty.
      state.family_cosignatures.insert_or_assign(key_id, std::move(family->cosignatures));
      // The row is moved last, after the signatures, proof and cosignatures have been taken from
      // the same offer.
      state.families.insert_or_assign(key_id, std::move(family->family));
      memory_table_upsert(state, kFamilyKind, key_id, stamp);
    } else {
      state.community_signatures.insert_or_assign(
          key_id,
          GroupSignatureEnvelope{community->authority_key_id, community->scrub_signature_classical,
                                 community->scrub_signature_pqc});
      // As for a family, each side map is overwritten or erased so that nothing of the old version
      // stays beside the new row.
      if (community->supersede_proof) {
        state.community_supersede_proofs.insert_or_assign(key_id, *community->supersede_proof);
      } else {
        state.community_supersede_proofs.erase(key_id);
      }
      // Empty lists are removed rather than stored.
      if (community->lineage.empty()) {
        state.community_lineages.erase(key_id);
      } else {
        state.community_lineages.insert_or_assign(key_id, std::move(community->lineage));
      }
      if (community->cosignatures.empty()) {
        state.community_cosignatures.erase(key_id);
      } else {
        state.community_cosignatures.insert_or_assign(key_id, std::move(community->cosignatures));
      }
      state.communities.insert_or_assign(key_id, std::move(community->community));
      memory_table_upsert(state, kCommunityKind, key_id, stamp);
    }
    // Advanced in the same hold as the history entry and the row, so the counter gives the number
    // of the live row.
    state.group_version_counters.insert_or_assign(version_key, held_version + 1);
    return held_version + 1;
  });

  // The new version stays installed whatever the index write meets; that write logs its own
  // failures.
  if (family_path) {
    // The entry function reads the group in a hold of its own, so it digests the version that is
    // live when it is called, which may already be a later one.
    backend_->upsert_signed_wire_index(kFamilyKind, record_key_of("family_key_id", index_key),
                                       group_wire_entry());
  } else {
    backend_->upsert_signed_wire_index(kCommunityKind, record_key_of("community_key_id", index_key),
                                       group_wire_entry());
  }
  return new_version;
}

// Returns the stored history followed by the live row as the current version. After two supersedes
// that is 1, 2 and 3, with only 3 current. A group never superseded gives a single version 1, and
// an unknown group gives an empty list.
std::vector<records::GroupVersion> MemoryDirectory::list_group_versions(
    const records::Cohort& cohort, std::string_view group_key_id) const {
  if (cohort == records::Cohort::self) {
    throw FederationError::invalid_argument(
        "list_group_versions: the `self` cohort is not versioned");
  }
  const std::string_view word = records::cohort_word(cohort);
  const TextPair version_key{std::string(word), std::string(group_key_id)};
  std::vector<records::GroupVersion> versions = backend_->with_state([&](const MemoryState& state) {
    std::vector<records::GroupVersion> chain;
    if (auto history = state.group_version_histories.find(version_key);
        history != state.group_version_histories.end()) {
      chain = history->second;
    }
    auto counter = state.group_version_counters.find(version_key);
    // Same default as in the supersede: no counter means the live row is still version 1.
    const std::uint32_t live_version =
        counter == state.group_version_counters.end() ? 1 : counter->second;
    json::Value snapshot;
    bool live = false;
    if (cohort == records::Cohort::family) {
      if (auto row = state.families.find(group_key_id); row != state.families.end()) {
        live = true;
        snapshot = snapshot_of([&] { return codecs::family_value(row->second); });
      }
    } else if (auto row = state.communities.find(group_key_id); row != state.communities.end()) {
      live = true;
      snapshot = snapshot_of([&] { return codecs::community_value(row->second); });
    }
    // With no live row the history is returned alone and no entry is marked current.
    if (live) {
      records::GroupVersion current;
      current.cohort = cohort;
      current.group_key_id = std::string(group_key_id);
      current.version = live_version;
      current.snapshot = std::move(snapshot);
      // The current entry is built for each call and not stored. Its authorization and
      // superseded_at are left unset here, since nothing has replaced it yet.
      current.is_current = true;
      chain.push_back(std::move(current));
    }
    return chain;
  });
  // Sorts the copy after the hold; entries with equal versions keep the order in which they were
  // added.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const records::GroupVersion& a, const records::GroupVersion& b) {
                     return a.version < b.version;
                   });
  return versions;
}

std::optional<std::string> MemoryDirectory::group_wire_bytes(std::string_view kind,
                                                             std::string_view record_key) const {
  // The compact text of the group's signed form, as this directory stores it.
  const bool family_kind = kind == kFamilyKind;
  // Another kind gives no bytes, as do a key without the expected text member and a group with no
  // signed form.
  if (!family_kind && kind != kCommunityKind) return std::nullopt;
  const json::Value key = json::parse(record_key);
  const json::Value* key_id =
      key.is_object() ? key.find(family_kind ? "family_key_id" : "community_key_id") : nullptr;
  if (key_id == nullptr || !key_id->is_string()) return std::nullopt;
  if (family_kind) {
    std::optional<records::SignedFamily> signed_family = lookup_signed_family(key_id->as_string());
    if (signed_family) return codecs::write_signed_family(*signed_family);
    return std::nullopt;
  }
  std::optional<records::SignedCommunity> signed_community =
      lookup_signed_community(key_id->as_string());
  if (signed_community) return codecs::write_signed_community(*signed_community);
  return std::nullopt;
}

// The returned function captures `this`, so the directory must outlive every use of it. It holds
// no group data and looks the group up again on each call.
WireIndexEntry MemoryDirectory::group_wire_entry() const {
  // SHA-256 of group_wire_bytes.
  return [this](std::string_view kind, std::string_view record_key) -> std::optional<std::string> {
    const std::optional<std::string> wire = group_wire_bytes(kind, record_key);
    // No signed group means no digest, rather than the digest of an empty text.
    if (!wire) return std::nullopt;
    const auto digest =
        crypto::sha256({reinterpret_cast<const std::uint8_t*>(wire->data()), wire->size()});
    return base::hex_encode(digest);
  };
}

// Assembles the signed form from four maps in one hold, so a racing supersede cannot mix the row
// of one version with the signatures of another.
std::optional<records::SignedFamily> MemoryDirectory::lookup_signed_family(
    std::string_view family_key_id) const {
  return backend_->with_state(
      [&](const MemoryState& state) -> std::optional<records::SignedFamily> {
        auto family = state.families.find(family_key_id);
        if (family == state.families.end()) return std::nullopt;
        auto envelope = state.family_signatures.find(family_key_id);
        // A family stored without a signature envelope is reported as absent, not returned with
        // blank signatures.
        if (envelope == state.family_signatures.end()) return std::nullopt;
        records::SignedFamily signed_family;
        signed_family.family = family->second;
        signed_family.authority_key_id = envelope->second.authority_key_id;
        signed_family.scrub_signature_classical = envelope->second.scrub_signature_classical;
        signed_family.scrub_signature_pqc = envelope->second.scrub_signature_pqc;
        // Proof and cosignatures are optional: when either is missing, its field keeps its default
        // and the family is still returned.
        if (auto proof = state.family_supersede_proofs.find(family_key_id);
            proof != state.family_supersede_proofs.end()) {
          signed_family.supersede_proof = proof->second;
        }
        if (auto cosignatures = state.family_cosignatures.find(family_key_id);
            cosignatures != state.family_cosignatures.end()) {
          signed_family.cosignatures = cosignatures->second;
        }
        return signed_family;
      });
}

}  // namespace fenra::store::memory
