// SqliteDirectory: the supersession of a family's or community's head by its next signed
// version. Everything that can be computed from the new version alone (decode, the store's own
// row hash, the JSON texts of its columns) is computed before the writer is taken; the head read,
// the link checks shared by every backend, the history insert, the next admission instant and
// the head rewrite then run in one transaction under the writer mutex. The wire index entry of
// the new head is written after the commit and never fails the operation.

#include "sql/group_versions.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/federation/rules/group_links.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/codecs/signed_family.hpp"
#include "fenra/codecs/supersede_proof.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/rostered_cohort.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/sql/groups.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/sqlite/wire_index.hpp"

namespace fenra::store::sqlite {

namespace {

namespace json = base::json;
using records::FederationError;

// Runs `compute`; a failure to encode becomes the backend case "{label}: {reason}".
template <typename Compute>
auto encoded(std::string_view label, Compute compute) {
  try {
    return compute();
  } catch (const FederationError&) {
    throw;
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string(label) + ": " + error.what());
  }
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The refusal of a key that has no head.
FederationError unknown_group(std::string_view word, std::string_view key_id) {
  return FederationError::invalid_argument(
      "supersede: unknown " + std::string(word) + " group " +
      base::quoted_debug(key_id, base::DebugEscapes::kUnicodeControls) + " (nothing to supersede)");
}

// The history row of a replaced head.
GroupVersionInsert history_row(std::string_view key_id, std::uint32_t version,
                               std::string_view snapshot_json,
                               const std::optional<std::string>& authorization_json,
                               std::string_view superseded_at, std::string_view held_hash) {
  GroupVersionInsert row;
  row.group_key_id = key_id;
  row.version = version;
  row.snapshot_json = snapshot_json;
  row.authorization = view_of(authorization_json);
  row.superseded_at = superseded_at;
  row.persist_row_hash = held_hash;
  return row;
}

// The head's version plus one; a counter at its top cannot be raised.
std::uint32_t next_version_after(std::uint32_t held, std::string_view word,
                                 std::string_view key_id) {
  if (held == UINT32_MAX) {
    throw FederationError::backend("supersede " + std::string(word) + ": version counter of " +
                                   std::string(key_id) + " is exhausted");
  }
  return held + 1;
}

}  // namespace

std::uint32_t SqliteDirectory::supersede_group_row(
    const records::Cohort& cohort, const json::Value& new_row,
    const std::optional<json::Value>& authorization) const {
  const std::string superseded_at = stored_instant_text(base::Instant::now());
  const std::optional<std::string> authorization_json =
      authorization
          ? std::optional<std::string>(encoded("authorization serialize",
                                               [&] { return json::write_compact(*authorization); }))
          : std::nullopt;
  if (cohort == records::Cohort::self) {
    throw FederationError::invalid_argument(
        "supersede: the `self` cohort is not versioned (manage occurrences via "
        "put_identity_occurrence / put_identity_occurrence_revocation)");
  }
  const bool family_path = cohort == records::Cohort::family;
  const std::string_view word = records::cohort_word(cohort);

  federation::rules::GroupVersionOffer offer =
      federation::rules::read_group_version_offer(cohort, new_row);
  const std::string& index_key = offer.index_key;
  std::optional<records::SignedFamily>& family = offer.family;
  std::optional<records::SignedCommunity>& community = offer.community;

  // The column texts, in the order their failures are reported.
  const std::optional<records::GroupSupersedeProof>& proof =
      family_path ? family->supersede_proof : community->supersede_proof;
  std::optional<std::string> proof_json;
  if (proof) {
    proof_json =
        encoded("supersede_proof serialize", [&] { return codecs::write_supersede_proof(*proof); });
  }
  const std::string cosignatures_json = encoded("cosignatures encode", [&] {
    return codecs::write_cosignatures(family_path ? family->cosignatures : community->cosignatures);
  });
  std::string lineage_json;
  std::string members_json;
  std::optional<std::string> policy_json;
  if (family_path) {
    records::Family& record = family->family;
    // The store's hash replaces whatever the caller supplied.
    record.persist_row_hash =
        encoded("serialize for hash", [&] { return codecs::family_row_hash(record); });
    members_json = encoded("members serialize", [&] { return write_members_json(record.members); });
  } else {
    records::Community& record = community->community;
    lineage_json = encoded("lineage encode", [&] {
      json::Array lineage;
      for (const records::SignedCommunity& link : community->lineage) {
        lineage.push_back(codecs::signed_community_value(link));
      }
      return json::write_compact(json::Value(std::move(lineage)));
    });
    record.persist_row_hash =
        encoded("serialize for hash", [&] { return codecs::community_row_hash(record); });
    members_json = encoded("members serialize", [&] { return write_members_json(record.members); });
    if (record.policy_blob) {
      policy_json = encoded("policy_blob serialize",
                            [&] { return json::write_compact(*record.policy_blob); });
    }
  }
  const std::string& key_id =
      family_path ? family->family.family_key_id : community->community.community_key_id;
  const std::string& prev_head =
      family_path ? family->family.prev_head_digest : community->community.prev_head_digest;

  std::uint32_t new_version = 0;
  try {
    new_version = backend_->run_writer_task([&](Connection& writer) {
      // Rolls back on any throw below, refusals included, so nothing of a refused or failed
      // supersede stays behind.
      Transaction transaction(writer, Transaction::Begin::kImmediate);
      std::uint32_t held_version = 0;
      std::string held_hash;
      std::string snapshot_json;
      if (family_path) {
        std::optional<FamilyHead> head = select_family_head(writer, key_id);
        if (!head) throw unknown_group(word, key_id);
        held_version = head->version;
        held_hash = head->family.persist_row_hash;
        federation::rules::check_group_links(word, key_id, proof, prev_head, held_hash,
                                             authorization);
        snapshot_json = json::write_compact(codecs::family_value(head->family));
      } else {
        std::optional<CommunityHead> head = select_community_head(writer, key_id);
        if (!head) throw unknown_group(word, key_id);
        held_version = head->version;
        held_hash = head->community.persist_row_hash;
        federation::rules::check_group_links(word, key_id, proof, prev_head, held_hash,
                                             authorization);
        snapshot_json = json::write_compact(codecs::community_value(head->community));
      }

      const GroupVersionInsert history = history_row(key_id, held_version, snapshot_json,
                                                     authorization_json, superseded_at, held_hash);
      if (family_path) {
        insert_family_version(writer, history);
      } else {
        insert_community_version(writer, history, word);
      }

      const std::uint32_t version = next_version_after(held_version, word, key_id);
      if (family_path) {
        FamilyHeadUpdate update;
        update.signed_family = &*family;
        update.members_json = members_json;
        update.persist_row_hash = family->family.persist_row_hash;
        update.version = version;
        update.admitted_at = next_family_admission(writer);
        update.supersede_proof_json = view_of(proof_json);
        update.cosignatures_json = cosignatures_json;
        update_family_head(writer, update);
      } else {
        CommunityHeadUpdate update;
        update.signed_community = &*community;
        update.members_json = members_json;
        update.policy_blob_json = view_of(policy_json);
        update.persist_row_hash = community->community.persist_row_hash;
        update.version = version;
        update.admitted_at = next_community_admission(writer);
        update.supersede_proof_json = view_of(proof_json);
        update.cosignatures_json = cosignatures_json;
        update.lineage_json = lineage_json;
        update_community_head(writer, update);
      }
      transaction.commit();
      return version;
    });
  } catch (const FederationError&) {
    throw;
  } catch (const base::Error& error) {
    throw FederationError::backend("supersede " + std::string(word) + ": " + error.what());
  }

  // Best effort: the index logs and absorbs its own failures.
  upsert_signed_wire_index(
      *backend_, wire_content_hash_source(*this), family_path ? "Family" : "Community",
      wire_record_key({{family_path ? "family_key_id" : "community_key_id", index_key}}));
  return new_version;
}

}  // namespace fenra::store::sqlite
