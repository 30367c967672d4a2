// PostgresDirectory: the rostered group planes, families and communities, on PostgreSQL: the
// trusted-local family insert, the lookups and member listings, and the replacement of a live
// group row by its next version with the retired one kept in fenralens.federation_group_versions.
//
// Every read takes one pooled client for its one statement. The family insert checks
// everything it can before it takes a client, so a refused family writes nothing. The
// supersession is one transaction that holds the live row's lock from its read to the commit:
// two supersessions of one group serialize there, and the later one, no longer built on the
// held head, is refused by the link checks.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/federation/rules/group_links.hpp"
#include "fenra/federation/replication_policy/row_checks.hpp"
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
#include "fenra/records/community.hpp"
#include "fenra/records/directory_op.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/group_version.hpp"
#include "fenra/records/rostered_cohort.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/records/signed_family.hpp"
#include "fenra/federation/family/replicated_family_amendment.hpp"
#include "fenra/federation/rules/consensus_protocol_shape.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "directory/feed_paging.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/common/community_apply.hpp"
#include "fenra/store/common/family_apply.hpp"
#include "fenra/store/common/wire_index.hpp"

namespace fenra::store::postgres {

namespace {

using records::FederationError;
namespace json = base::json;

// ---- Statements --------------------------------------------------------------------------------

constexpr std::string_view kFamilyColumns =
    "family_key_id, family_name, members, founded_at, consensus_protocol, "
    "consensus_protocol_entrenched, dissolved_at, prev_head_digest, charter_digest, "
    "persist_row_hash";
// Shared by the plain lookup, the member listing and the live and locked reads, so a column added
// here reaches them together. It holds no signature columns, hence a result of these statements
// cannot be given to the signed decoder.
constexpr std::string_view kCommunityColumns =
    "community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "prev_head_digest, charter_digest, persist_row_hash";

// Joins SQL fragments as they stand, without quoting. It is fit only for constant text of this
// file; values belong in the $n parameters.
std::string select_from(std::string_view columns, std::string_view rest) {
  return "SELECT " + std::string(columns) + " FROM " + std::string(rest);
}

// A std::string built at start-up and not a constexpr view, because the column list is joined at
// run time. The list itself is constexpr and so is ready before this initialiser runs.
const std::string kLookupFamily =
    select_from(kFamilyColumns, "fenralens.federation_families WHERE family_key_id = $1");
// Finds a community whether or not its row is signed.
const std::string kLookupCommunity =
    select_from(kCommunityColumns, "fenralens.federation_communities WHERE community_key_id = $1");
// Treats a row whose authority is NULL or empty as not found, because the signed decoder requires
// an authority. The same key can therefore succeed in lookup_community and give nothing here.
constexpr std::string_view kLookupSignedCommunity =
    "SELECT * FROM fenralens.federation_communities WHERE community_key_id = $1 AND "
    "authority_key_id IS NOT NULL AND authority_key_id <> ''";
// Takes the member in two forms: $1 is the JSON pattern matched against the members column, $2 the
// bare key looked up in the widenings. A family that matches both ways is returned once, since
// this is one OR over the family rows and not a join. Revocations are not consulted, so the result
// alone does not give the current roster.
const std::string kFamiliesForMember = select_from(
    kFamilyColumns,
    "fenralens.federation_families WHERE members @> $1 OR family_key_id IN ( SELECT "
    "family_key_id FROM fenralens.federation_family_membership_widenings WHERE member_key_id = "
    "$2) ORDER BY family_key_id COLLATE \"C\" ASC");
// The community twin of the statement above; both need the pattern as $1 and the bare key as $2.
const std::string kCommunitiesForMember = select_from(
    kCommunityColumns,
    "fenralens.federation_communities WHERE members @> $1 OR community_key_id IN ( SELECT "
    "community_key_id FROM fenralens.federation_community_membership_widenings WHERE "
    "member_key_id = $2) ORDER BY community_key_id COLLATE \"C\" ASC");

// Covers unsigned rows too, as their admitted_at comes from the same sequence of positions. On an
// empty table MAX still returns one row, and its value is NULL.
constexpr std::string_view kGreatestFamilyPosition =
    "SELECT MAX(admitted_at) FROM fenralens.federation_families";
// Families and communities have separate positions; each table's maximum is taken on its own.
constexpr std::string_view kGreatestCommunityPosition =
    "SELECT MAX(admitted_at) FROM fenralens.federation_communities";

// Adds the signature half to a family row that is already there, leaving its body, hash and
// version alone. For a missing key it changes no row and raises no error. Setting the authority is
// what brings the row into the signed feed, so admitted_at is set in the same statement.
constexpr std::string_view kStoreFamilyAuthority =
    "UPDATE fenralens.federation_families SET authority_key_id = $2, scrub_signature_classical = "
    "$3, scrub_signature_pqc = $4, admitted_at = $5, supersede_proof = $6, cosignatures = $7 "
    "WHERE family_key_id = $1";

// ON CONFLICT without a target covers a clash on any unique constraint, not just the key. Such a
// clash shows up as zero affected rows and not as an error, so the caller has to look at the
// count.
constexpr std::string_view kInsertCommunity =
    "INSERT INTO fenralens.federation_communities (community_key_id, community_name, members, "
    "founded_at, consensus_protocol, policy_blob, persist_row_hash, authority_key_id, "
    "scrub_signature_classical, scrub_signature_pqc, admitted_at, supersede_proof, cosignatures, "
    "lineage, prev_head_digest, charter_digest) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, "
    "$11, $12, $13, $14, $15, $16) ON CONFLICT DO NOTHING";
// Read after a conflicting insert, to compare the row that is already stored with the one offered.
constexpr std::string_view kCommunityRowHash =
    "SELECT persist_row_hash FROM fenralens.federation_communities WHERE community_key_id = $1";

// Names no authority, signature, proof or cosignature column, so a family inserted this way leaves
// those to the table's defaults.
constexpr std::string_view kInsertFamily =
    "INSERT INTO fenralens.federation_families (family_key_id, family_name, members, founded_at, "
    "consensus_protocol, consensus_protocol_entrenched, persist_row_hash, admitted_at, "
    "dissolved_at, prev_head_digest, charter_digest) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
    "$10, $11)";

// Puts the version before the usual family columns; the decoders find columns by name, so the
// extra one does not disturb decode_family_row. Used as it stands to list versions, and with a
// lock to supersede.
const std::string kLiveFamily = "SELECT version, " + std::string(kFamilyColumns) +
                                " FROM fenralens.federation_families WHERE family_key_id = $1";
// Adds the version that the plain community lookup does not return.
const std::string kLiveCommunity =
    "SELECT version, " + std::string(kCommunityColumns) +
    " FROM fenralens.federation_communities WHERE community_key_id = $1";
// FOR UPDATE makes a second supersession of the same family wait here until the first one ends. It
// is built from kLiveFamily, which must stay defined above it: strings at namespace scope are
// initialised in order of definition.
const std::string kLockFamily = kLiveFamily + " FOR UPDATE";
// Locks only the one community's row, so supersessions of different communities do not wait for
// each other here.
const std::string kLockCommunity = kLiveCommunity + " FOR UPDATE";

// The cohort is a literal, so this takes six parameters. The superseded row's own hash is stored
// with the snapshot.
constexpr std::string_view kInsertFamilyVersion =
    "INSERT INTO fenralens.federation_group_versions (cohort, group_key_id, version, snapshot, "
    "change_authorization, superseded_at, persist_row_hash) VALUES ('family', $1, $2, $3, $4, "
    "$5, $6)";
// The cohort is $7 although it stands first in VALUES. That keeps $1 to $6 the same as in the
// family statement, so the caller builds one parameter list and appends the cohort word only for
// this one. It is a parameter because the community path takes more than a fixed literal: whatever
// cohort is neither self nor family.
constexpr std::string_view kInsertCommunityVersion =
    "INSERT INTO fenralens.federation_group_versions (cohort, group_key_id, version, snapshot, "
    "change_authorization, superseded_at, persist_row_hash) VALUES ($7, $1, $2, $3, $4, $5, $6)";

// Replaces the body, the signatures and the serve position in a single statement, so a reader
// cannot meet the new members beside the old signature. The parameters $1 to $17 must follow the
// order of the family list built in supersede_group_row.
constexpr std::string_view kUpdateFamily =
    "UPDATE fenralens.federation_families SET family_name = $2, members = $3, founded_at = $4, "
    "consensus_protocol = $5, consensus_protocol_entrenched = $6, persist_row_hash = $7, version "
    "= $8, authority_key_id = $9, scrub_signature_classical = $10, scrub_signature_pqc = $11, "
    "admitted_at = $12, supersede_proof = $13, cosignatures = $14, dissolved_at = $15, "
    "prev_head_digest = $16, charter_digest = $17 WHERE family_key_id = $1";
// Differs from the family update at $6, which is policy_blob here and the entrenched flag there,
// and at $15, which is lineage here and dissolved_at there. The two parameter lists therefore
// cannot be exchanged, although both have seventeen entries.
constexpr std::string_view kUpdateCommunity =
    "UPDATE fenralens.federation_communities SET community_name = $2, members = $3, founded_at = "
    "$4, consensus_protocol = $5, policy_blob = $6, persist_row_hash = $7, version = $8, "
    "authority_key_id = $9, scrub_signature_classical = $10, scrub_signature_pqc = $11, "
    "admitted_at = $12, supersede_proof = $13, cosignatures = $14, lineage = $15, "
    "prev_head_digest = $16, charter_digest = $17 WHERE community_key_id = $1";

// Text ids order, and cursors compare, in byte order (COLLATE "C") whatever the database's
// collation, as the SQLite and memory stores order them.
constexpr std::string_view kSignedFamiliesSince =
    "SELECT * FROM fenralens.federation_families WHERE ($1::timestamptz IS NULL OR (admitted_at, "
    "family_key_id COLLATE \"C\") > ($1, $2)) AND authority_key_id IS NOT NULL AND "
    "authority_key_id <> '' ORDER BY admitted_at ASC, family_key_id COLLATE \"C\" ASC LIMIT $3";
// One key column after the position is enough, since a community has a single live row. After the
// cursor (10:00, c1), the row (10:00, c2) is served and (10:00, c1) is not.
constexpr std::string_view kSignedCommunitiesSince =
    "SELECT * FROM fenralens.federation_communities WHERE ($1::timestamptz IS NULL OR "
    "(admitted_at, community_key_id COLLATE \"C\") > ($1, $2)) AND authority_key_id IS NOT NULL "
    "AND authority_key_id <> '' ORDER BY admitted_at ASC, community_key_id COLLATE \"C\" ASC LIMIT "
    "$3";

// Holds retired versions only; the live one is in the group's own table. The cohort is part of the
// filter, so a family and a community with the same key keep separate histories.
constexpr std::string_view kGroupHistory =
    "SELECT version, snapshot, change_authorization, superseded_at FROM "
    "fenralens.federation_group_versions WHERE cohort = $1 AND group_key_id = $2 ORDER BY "
    "version ASC";

// ---- Row decoders ------------------------------------------------------------------------------

records::Family decode_family_row(const PgResult& r, int row) {
  // Used for lookups, member listings, feeds and the locked read of a supersession. Every column
  // it reads must therefore be in kFamilyColumns.
  records::Family family;
  family.family_key_id = read_column(r, row, "family_key_id", &PgResult::text);
  family.family_name = read_column(r, row, "family_name", &PgResult::text);
  // Members are stored as JSON; a value the codec does not accept fails the row under the given
  // label, so the caller does not see a family with some of its members missing.
  family.members =
      json_decoded(r, row, "members", "members deserialize",
                   [](const json::Value& value) { return codecs::read_family_members(value); });
  family.founded_at = read_column(r, row, "founded_at", &PgResult::instant);
  family.consensus_protocol = read_column(r, row, "consensus_protocol", &PgResult::text);
  family.consensus_protocol_entrenched =
      read_column(r, row, "consensus_protocol_entrenched", &PgResult::boolean);
  // Empty for a family that has not been dissolved. Lookups and listings do not filter on it, so
  // callers have to test it themselves.
  family.dissolved_at = read_column(r, row, "dissolved_at", &PgResult::opt_instant);
  family.prev_head_digest = read_column(r, row, "prev_head_digest", &PgResult::text);
  family.charter_digest = read_column(r, row, "charter_digest", &PgResult::text);
  // Taken as stored and not recomputed from the columns above; the link checks of a supersession
  // compare against this value.
  family.persist_row_hash = read_column(r, row, "persist_row_hash", &PgResult::text);
  return family;
}

// The optional supersede proof column: NULL is none.
std::optional<records::GroupSupersedeProof> proof_column(const PgResult& r, int row) {
  // NULL is an ordinary case, a row stored without a proof, and must not reach the codec.
  const std::optional<json::Value> proof =
      read_column(r, row, "supersede_proof", &PgResult::opt_json);
  if (!proof) return std::nullopt;
  try {
    return codecs::read_supersede_proof(*proof);
  } catch (const base::Error& error) {
    // A stored proof that cannot be read is a fault of the stored data and not of the caller's
    // argument, hence the backend case.
    throw FederationError::backend(std::string("supersede_proof decode: ") + error.what());
  }
}

// A whole federation_families row that carries an authority (the feed selects only those).
records::SignedFamily decode_signed_family_row(const PgResult& r, int row) {
  // Needs a SELECT * row: the signature, proof and cosignature columns are not in kFamilyColumns.
  records::SignedFamily signed_family;
  signed_family.family = decode_family_row(r, row);
  signed_family.authority_key_id = read_column(r, row, "authority_key_id", &PgResult::text);
  signed_family.scrub_signature_classical =
      read_column(r, row, "scrub_signature_classical", &PgResult::text);
  // Optional, so a row with only the classical signature still decodes.
  signed_family.scrub_signature_pqc =
      read_column(r, row, "scrub_signature_pqc", &PgResult::opt_text);
  signed_family.supersede_proof = proof_column(r, row);
  signed_family.cosignatures = cosignatures_column(r, row);
  return signed_family;
}

// A whole federation_communities row. The authority and its classical signature are required
// text: the lookup that uses this decoder selects only rows that carry an authority.
records::SignedCommunity decode_signed_community_row(const PgResult& r, int row) {
  // Serves both the signed lookup and the signed feed, whose statements apply the same authority
  // filter.
  records::SignedCommunity signed_community;
  signed_community.community = decode_community_row(r, row);
  signed_community.authority_key_id = read_column(r, row, "authority_key_id", &PgResult::text);
  signed_community.scrub_signature_classical =
      read_column(r, row, "scrub_signature_classical", &PgResult::text);
  signed_community.scrub_signature_pqc =
      read_column(r, row, "scrub_signature_pqc", &PgResult::opt_text);
  signed_community.supersede_proof = proof_column(r, row);
  signed_community.cosignatures = cosignatures_column(r, row);
  signed_community.lineage =
      json_decoded(r, row, "lineage", "lineage deserialize", [](const json::Value& value) {
        // Filled in array order, which is the order the supersession wrote. An empty array gives
        // an empty lineage.
        std::vector<records::SignedCommunity> lineage;
        // Checked before as_array so that an object or a string in this column gets an error
        // naming the lineage.
        if (!value.is_array()) {
          throw FederationError::backend("lineage deserialize: not a JSON array");
        }
        for (const json::Value& element : value.as_array()) {
          // The entries are full signed communities, so one bad entry fails the whole row instead
          // of leaving a shorter chain.
          lineage.push_back(codecs::read_signed_community(element));
        }
        return lineage;
      });
  return signed_community;
}

// The held row's version: a 32-bit column that holds a non-negative number.
std::uint32_t version_column(const PgResult& r, int row) {
  // Used for the live tables and for the history table, which both call the column version.
  const std::int32_t version = read_column(r, row, "version", &PgResult::int32);
  // The cast below would turn -1 into 4294967295, a number that looks like a valid version, so a
  // negative value is refused first.
  if (version < 0) {
    throw FederationError::backend("decode column version: negative version " +
                                   std::to_string(version));
  }
  return static_cast<std::uint32_t>(version);
}

// ---- Value writers -----------------------------------------------------------------------------

// Runs `encode`; a refusal becomes the backend case "{label}: {reason}".
template <typename Encode>
auto encoded(std::string_view label, Encode encode) {
  // Keeps codec failures in the error type that callers of the directory expect. Exceptions
  // outside base::Error pass through unchanged.
  try {
    return encode();
  } catch (const FederationError&) {
    // This clause has to come before the one for base::Error, so that a FederationError keeps its
    // own case and text instead of being wrapped as a backend failure.
    throw;
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string(label) + ": " + error.what());
  }
}

// The containment pattern of the member listings: [{"key_id": <member>}].
std::string member_pattern(std::string_view member_key_id) {
  // For member m1 the result is [{"key_id":"m1"}]. As a containment pattern it matches a members
  // array with some element whose key_id is m1, whatever other fields the element has and wherever
  // it stands.
  std::string pattern = "[{\"key_id\":";
  // Writes the quotes and escapes too: a key such as a"b becomes "a\"b". Plain concatenation would
  // end the string early and change the pattern.
  json::write_string(member_key_id, pattern);
  pattern += "}]";
  return pattern;
}

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

// What the two supersession paths share once the new version is decoded: its key, its link
// fields and the JSON texts of its signed columns.
struct NewVersion {
  // Selects the row to lock and names the group in the history row.
  std::string key_id;
  // The new version's claim about the head it was built on, given to the link checks together with
  // the held row's hash.
  std::string prev_head_digest;
  // The decoded proof is for the link checks, the JSON text after it for the column; both stay
  // empty when the offer has no proof.
  std::optional<records::GroupSupersedeProof> proof;
  std::optional<std::string> proof_json;
  // Not optional: an offer without cosignatures still stores the codec's text for an empty list,
  // not NULL.
  std::string cosignatures_json;
};

// Must run on the hash read under the row lock. Checked against an earlier read, two offers built
// on the same head could both pass.
void check_links(std::string_view word, const NewVersion& next, std::string_view held_hash,
                 const std::optional<json::Value>& authorization) {
  federation::rules::check_group_links(word, next.key_id, next.proof, next.prev_head_digest,
                                       held_hash, authorization);
}

}  // namespace

// ---- Families ----------------------------------------------------------------------------------

// The community row write on one pooled client: the serve position, the insert (its conflict
// clause decides between concurrent writers of one id) and, for a taken id, the stored hash.
store::CommunityWriteOutcome PostgresDirectory::insert_signed_community(
    const records::SignedCommunity& offered) const {
  const records::Community& community = offered.community;
  // Encoding comes before a client is taken, so an offer that cannot be encoded fails without
  // using the pool.
  const store::CommunityColumnTexts texts = store::community_column_texts(offered);
  // Also carries the outcome out of the block below: empty means the row was inserted, set means
  // the key was already taken.
  std::optional<std::string> stored_hash;
  {
    // The client goes back to the pool before the index refresh takes its own.
    PgPool::Client client = take_client(*backend_);
    // Read on the same client as the insert but outside any transaction, so the position and the
    // insert are separate steps.
    const base::Instant admitted_at = next_serve_position(
        *client, kGreatestCommunityPosition, "last federation_communities serve position");
    // Bound by position to $1 to $16 of kInsertCommunity. The hash comes from the prepared texts
    // and not from the offered record.
    const std::vector<PgParam> params = {community.community_key_id,
                                         community.community_name,
                                         texts.members,
                                         community.founded_at,
                                         community.consensus_protocol,
                                         texts.policy_blob,
                                         texts.persist_row_hash,
                                         offered.authority_key_id,
                                         offered.scrub_signature_classical,
                                         offered.scrub_signature_pqc,
                                         admitted_at,
                                         texts.supersede_proof,
                                         texts.cosignatures,
                                         texts.lineage,
                                         community.prev_head_digest,
                                         community.charter_digest};
    std::int64_t inserted = 0;
    try {
      // Called without run_labelled because the error text has to be inspected below before a case
      // is chosen.
      inserted = client->exec(kInsertCommunity, params).affected();
    } catch (const PgError& error) {
      const std::string text = error.what();
      // The case is chosen by the error's wording: a broken reference is the caller's mistake,
      // other failures are the backend's. A taken key does not get here, as the conflict clause
      // absorbs it.
      if (text.find("foreign key") != std::string::npos) {
        throw FederationError::invalid_argument("FK constraint violated on community insert: " +
                                                text);
      }
      throw FederationError::backend("insert community: " + text);
    }
    // Zero affected rows means that a row already exists. Its hash is read back to tell a repeat
    // of the same community from a different one under the same key.
    if (inserted != 1) {
      const PgResult stored = run_labelled("community re-read", [&] {
        return client->exec(kCommunityRowHash, {community.community_key_id});
      });
      // The insert and this read are separate statements, and the conflict may have been on
      // another constraint than the key, so the row is not taken for granted.
      if (stored.rows() != 1) {
        throw FederationError::backend("community re-read: expected one row, got " +
                                       std::to_string(stored.rows()));
      }
      stored_hash = read_column(stored, 0, "persist_row_hash", &PgResult::text);
    }
  }
  // An existing row is left untouched, and the index is not refreshed for it.
  if (stored_hash) {
    return store::check_community_reput(community.community_key_id, *stored_hash,
                                        texts.persist_row_hash);
  }
  // Runs once the row is stored, and only for a new row. The insert is not undone if this refresh
  // fails.
  upsert_signed_wire_index(store::kCommunityKind,
                           store::community_record_key(community.community_key_id));
  return store::CommunityWriteOutcome::inserted;
}

// Hands the row write to the shared code as a callback, so that code decides whether and when to
// insert. The outcome is dropped: a local caller learns of a problem only through an exception.
void PostgresDirectory::put_community(const records::SignedCommunity& community) const {
  (void)store::write_offered_community(
      *this, community, store::CommunityDoor::local,
      [this](const records::SignedCommunity& row) { return insert_signed_community(row); });
}

// Uses the same insert as the local door but returns the outcome, so a caller can tell the
// possible results apart without an exception.
records::ReplicatedCommunityOutcome PostgresDirectory::apply_replicated_community(
    const records::SignedCommunity& community) const {
  return store::apply_replicated_community_row(
      *this, community,
      [this](const records::SignedCommunity& row) { return insert_signed_community(row); });
}

// The shared function drives the order of the steps; this store supplies the two that need
// PostgreSQL. Both callbacks capture by reference, so they must not outlive this call.
void PostgresDirectory::put_family(const records::SignedFamily& offered) const {
  store::FamilyFoundingWrites writes;
  writes.store_authority_signature = [&](const records::SignedFamily& row) {
    // Stays empty without a proof and is then bound as NULL, which proof_column reads back as no
    // proof.
    std::optional<std::string> proof;
    if (row.supersede_proof) {
      proof = encoded("supersede_proof serialize",
                      [&] { return codecs::write_supersede_proof(*row.supersede_proof); });
    }
    const std::string cosignatures =
        encoded("cosignatures encode", [&] { return codecs::write_cosignatures(row.cosignatures); });
    // Taken after the encoding and given back when the callback ends, so it is not held while the
    // index refresh takes a client of its own.
    PgPool::Client client = take_client(*backend_);
    const base::Instant admitted_at = next_serve_position(
        *client, kGreatestFamilyPosition, "last federation_families serve position");
    run_labelled("store family authority signature", [&] {
      return client->exec(kStoreFamilyAuthority,
                          {row.family.family_key_id, row.authority_key_id,
                           row.scrub_signature_classical, row.scrub_signature_pqc, admitted_at,
                           proof, cosignatures});
    });
  };
  // Separate from the signature write so that the shared code can run it after the row is
  // complete.
  writes.refresh_wire_index = [&](std::string_view family_key_id) {
    upsert_signed_wire_index(store::kFamilyKind, store::family_record_key(family_key_id));
  };
  store::put_replicated_family(*this, offered, writes);
}

// Writes the family body without any signature, so the row is found by lookup_family but stays out
// of the signed feed as long as it has no authority. It does not refresh the wire index.
void PostgresDirectory::put_family_local(const records::Family& family) const {
  federation::replication_policy::check_consensus_protocol_form(family.consensus_protocol);
  // Reads through this same directory, so it needs clients from the pool. It has to finish before
  // this method takes its own.
  federation::family::check_family_members_registered(*this, family);
  // The backend's hash replaces whatever the caller supplied.
  const std::string row_hash =
      encoded("serialize for hash", [&] { return codecs::family_row_hash(family); });
  const std::string members =
      encoded("members serialize", [&] { return codecs::write_family_members(family.members); });

  // What follows can fail only in the database; the checks and the encoding are done.
  PgPool::Client client = take_client(*backend_);
  const base::Instant admitted_at = next_serve_position(*client, kGreatestFamilyPosition,
                                                        "last federation_families serve position");
  // Bound by position to $1 to $11 of kInsertFamily. admitted_at is the eighth, between the hash
  // and dissolved_at.
  const std::vector<PgParam> params = {
      family.family_key_id,
      family.family_name,
      members,
      family.founded_at,
      family.consensus_protocol,
      family.consensus_protocol_entrenched,
      row_hash,
      admitted_at,
      family.dissolved_at,
      family.prev_head_digest,
      family.charter_digest,
  };
  // No conflict clause: a second write of the same family_key_id is the unique violation.
  try {
    // A single statement, so it either stores the whole row or nothing.
    client->exec(kInsertFamily, params);
  } catch (const PgError& error) {
    const std::string text = error.what();
    // As in the community insert, only a broken reference counts as the caller's mistake. A key
    // that is already taken falls through to the backend case, and the stored family is not
    // changed.
    if (text.find("foreign key") != std::string::npos) {
      throw FederationError::invalid_argument("FK constraint violated on family insert: " + text);
    }
    throw FederationError::backend("insert family: " + text);
  }
}

// An unknown key is an empty result, not an error; a row that exists but does not decode throws.
// Dissolved and unsigned families are returned as well.
std::optional<records::Family> PostgresDirectory::lookup_family(
    std::string_view family_key_id) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result =
      run_labelled("lookup_family", [&] { return client->exec(kLookupFamily, {family_key_id}); });
  if (result.rows() == 0) return std::nullopt;
  return decode_family_row(result, 0);
}

std::vector<records::Family> PostgresDirectory::list_families_for_member(
    std::string_view member_identity_key_id) const {
  // Built before the client is taken; the same key then goes in twice, once inside the pattern and
  // once bare.
  const std::string pattern = member_pattern(member_identity_key_id);
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("list_families_for_member", [&] {
    return client->exec(kFamiliesForMember, {pattern, member_identity_key_id});
  });
  // A member without families gives an empty vector. The order is that of the family keys in
  // bytes.
  return collect_rows(result, decode_family_row);
}

// ---- Communities -------------------------------------------------------------------------------

std::optional<records::Community> PostgresDirectory::lookup_community(
    std::string_view community_key_id) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled(
      "lookup_community", [&] { return client->exec(kLookupCommunity, {community_key_id}); });
  // The key identifies at most one row, so reading row 0 is enough.
  if (result.rows() == 0) return std::nullopt;
  return decode_community_row(result, 0);
}

// Adds the signatures, proof, cosignatures and lineage to what lookup_community returns, and gives
// nothing for a community stored without an authority.
std::optional<records::SignedCommunity> PostgresDirectory::lookup_signed_community(
    std::string_view community_key_id) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("lookup signed community", [&] {
    return client->exec(kLookupSignedCommunity, {community_key_id});
  });
  if (result.rows() == 0) return std::nullopt;
  return decode_signed_community_row(result, 0);
}

// Finds a community by its members column or by a widening, so a member who was only added later
// is included too.
std::vector<records::Community> PostgresDirectory::list_communities_for_member(
    std::string_view member_key_id) const {
  const std::string pattern = member_pattern(member_key_id);
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("list_communities_for_member", [&] {
    return client->exec(kCommunitiesForMember, {pattern, member_key_id});
  });
  return collect_rows(result, decode_community_row);
}

// ---- Signed group feeds ------------------------------------------------------------------------

std::vector<records::ServedFamily> PostgresDirectory::list_signed_families_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  // The cursor has one key besides the position, matching $1 and $2, with the limit as $3. A
  // family has one live row, so the feed serves its present version and not the retired ones.
  return feed_page(*backend_, "list_signed_families_since", kSignedFamiliesSince,
                   one_key_cursor(since, limit), [](const PgResult& r, int row) {
                     const base::Instant admitted_at =
                         read_column(r, row, "admitted_at", &PgResult::instant);
                     // The position goes next to the signed family and not into it, since it is
                     // this store's own and not part of the signed record.
                     return records::ServedFamily{decode_signed_family_row(r, row), admitted_at};
                   });
}

// A superseded community gets a new serve position, so it is no longer served at its former place
// in the feed.
std::vector<records::ServedCommunity> PostgresDirectory::list_signed_communities_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return feed_page(
      *backend_, "list_signed_communities_since", kSignedCommunitiesSince,
      one_key_cursor(since, limit), [](const PgResult& r, int row) {
        const base::Instant admitted_at = read_column(r, row, "admitted_at", &PgResult::instant);
        return records::ServedCommunity{decode_signed_community_row(r, row), admitted_at};
      });
}

// ---- Versions ----------------------------------------------------------------------------------

std::uint32_t PostgresDirectory::supersede_group_row(
    const records::Cohort& cohort, const json::Value& new_group,
    const std::optional<json::Value>& authorization) const {
  // Taken before the wait for the row lock, so superseded_at is the time of the call and not of
  // the commit.
  const base::Instant superseded_at = base::Instant::now();
  // Refused before a client is taken or the offer is read.
  if (cohort == records::Cohort::self) {
    throw FederationError::invalid_argument("supersede: the `self` cohort is not versioned");
  }
  // With self gone, whatever is not a family takes the community path; the cohort word keeps such
  // cohorts apart in the history.
  const bool family_path = cohort == records::Cohort::family;
  const std::string_view word = records::cohort_word(cohort);

  // Held in an optional so that it goes back to the pool before the index refresh takes its own.
  std::optional<PgPool::Client> client;
  client.emplace(take_client(*backend_));

  // Decode and prepare every bound value before the transaction opens.
  federation::rules::GroupVersionOffer offer =
      federation::rules::read_group_version_offer(cohort, new_group);
  // A reference into offer, as are the two after it, so offer must live until the index refresh at
  // the end.
  const std::string& index_key = offer.index_key;
  // Of these two optionals only the one for the chosen path is dereferenced below, so the offer
  // must have filled the one that fits the cohort.
  std::optional<records::SignedFamily>& family = offer.family;
  std::optional<records::SignedCommunity>& community = offer.community;
  NewVersion next;
  next.proof = family_path ? family->supersede_proof : community->supersede_proof;
  // Without a proof the JSON stays empty, and the update writes NULL over the proof of the version
  // before.
  if (next.proof) {
    next.proof_json = encoded("supersede_proof serialize",
                              [&] { return codecs::write_supersede_proof(*next.proof); });
  }
  next.cosignatures_json = encoded("cosignatures encode", [&] {
    return codecs::write_cosignatures(family_path ? family->cosignatures : community->cosignatures);
  });
  // Only the community table has this column; on the family path the text stays empty and is not
  // bound.
  std::string lineage_json;
  if (!family_path) {
    lineage_json = encoded("lineage encode", [&] {
      json::Array lineage;
      // Keeps the offered order, which decode_signed_community_row gives back unchanged.
      for (const records::SignedCommunity& link : community->lineage) {
        lineage.push_back(codecs::signed_community_value(link));
      }
      return json::write_compact(json::Value(std::move(lineage)));
    });
  }
  std::string row_hash;
  std::string members;
  if (family_path) {
    records::Family& record = family->family;
    // The hash is computed here and overwrites the one in the offer, so the stored hash belongs to
    // the record as this store encodes it. The next supersession will be checked against it.
    record.persist_row_hash =
        encoded("serialize for hash", [&] { return codecs::family_row_hash(record); });
    members =
        encoded("members serialize", [&] { return codecs::write_family_members(record.members); });
    next.key_id = record.family_key_id;
    next.prev_head_digest = record.prev_head_digest;
    row_hash = record.persist_row_hash;
  } else {
    // A reference, so the new hash is also written into the offer's community, not into a copy.
    records::Community& record = community->community;
    record.persist_row_hash =
        encoded("serialize for hash", [&] { return codecs::community_row_hash(record); });
    members = encoded("members serialize",
                      [&] { return codecs::write_community_members(record.members); });
    // The key comes from the new record itself; the method has no separate argument that it would
    // have to agree with.
    next.key_id = record.community_key_id;
    next.prev_head_digest = record.prev_head_digest;
    row_hash = record.persist_row_hash;
  }
  // Stored with the version being retired: it records what allowed that version to be replaced.
  // Without one the column is NULL.
  const std::optional<std::string> authorization_json =
      authorization ? std::optional<std::string>(json::write_compact(*authorization))
                    : std::nullopt;

  // Declared outside the block because it is returned after the transaction has ended.
  std::uint32_t new_version = 0;
  {
    // The first star opens the optional, the second gives the client's connection. The statements
    // below must use this one connection, or they would run outside the transaction.
    PgConnection& connection = **client;
    PgTransaction transaction(connection);
    // The lock is taken by this read and lasts until the transaction ends. The checks, the history
    // row and the update below rely on the row not changing in between.
    const PgResult held = run_labelled(
        family_path ? "supersede read prior family" : "supersede read prior community",
        [&] { return connection.exec(family_path ? kLockFamily : kLockCommunity, {next.key_id}); });
    // A supersession replaces a group and does not create one. Founding goes through the put and
    // apply methods.
    if (held.rows() == 0) {
      throw FederationError::invalid_argument(std::string("supersede: unknown ") +
                                              (family_path ? "family" : "community") + " group " +
                                              quoted(next.key_id) + " (nothing to supersede)");
    }
    const std::uint32_t held_version = version_column(held, 0);
    json::Value snapshot;
    std::string held_hash;
    if (family_path) {
      const records::Family held_family = decode_family_row(held, 0);
      // The hash as stored, which is what the new version must be built on.
      held_hash = held_family.persist_row_hash;
      // Comes before the first write. Suppose two offers build on version 3: the first stores
      // version 4, the second then reads the hash of version 4 under the lock, and its link to
      // version 3 no longer fits.
      check_links(word, next, held_hash, authorization);
      // Made from the plain family, so the snapshot holds its body and not its authority,
      // signatures, proof or cosignatures.
      snapshot = encoded("snapshot serialize", [&] { return codecs::family_value(held_family); });
    } else {
      const records::Community held_community = decode_community_row(held, 0);
      held_hash = held_community.persist_row_hash;
      // The same check as on the family path; only the cohort word in it differs.
      check_links(word, next, held_hash, authorization);
      snapshot =
          encoded("snapshot serialize", [&] { return codecs::community_value(held_community); });
    }
    const std::string snapshot_json = json::write_compact(snapshot);

    // Follows $1 to $6, which both history statements share. The version and hash are those of the
    // held row, not of the new one.
    std::vector<PgParam> history = {
        next.key_id,   static_cast<std::int64_t>(held_version),
        snapshot_json, authorization_json,
        superseded_at, held_hash,
    };
    // Fills $7, which only the community statement has; a seventh value would not fit the family
    // one.
    if (!family_path) history.emplace_back(word);
    run_labelled("insert group version", [&] {
      return connection.exec(family_path ? kInsertFamilyVersion : kInsertCommunityVersion, history);
    });

    // With version 3 held, the history gains a row numbered 3 and the live row becomes 4. The lock
    // keeps two writers from choosing the same number.
    new_version = held_version + 1;
    // Read on the transaction's own connection; a second client could not see this transaction's
    // work. The new version gets its own position instead of keeping the held row's.
    const base::Instant admitted_at =
        family_path ? next_serve_position(connection, kGreatestFamilyPosition,
                                          "last federation_families serve position")
                    : next_serve_position(connection, kGreatestCommunityPosition,
                                          "last federation_communities serve position");
    // Both branches fill the same seventeen places, with the differences at $6 and $15. Order
    // matters more than type here, since neighbouring texts could be swapped unnoticed.
    std::vector<PgParam> live;
    if (family_path) {
      const records::Family& record = family->family;
      live = {record.family_key_id,
              record.family_name,
              members,
              record.founded_at,
              record.consensus_protocol,
              record.consensus_protocol_entrenched,
              row_hash,
              static_cast<std::int64_t>(new_version),
              family->authority_key_id,
              family->scrub_signature_classical,
              family->scrub_signature_pqc,
              admitted_at,
              next.proof_json,
              next.cosignatures_json,
              record.dissolved_at,
              record.prev_head_digest,
              record.charter_digest};
    } else {
      const records::Community& record = community->community;
      // An absent policy clears the column; the former policy is not carried over into the new
      // version.
      const std::optional<std::string> policy =
          record.policy_blob ? std::optional<std::string>(json::write_compact(*record.policy_blob))
                             : std::nullopt;
      live = {record.community_key_id,
              record.community_name,
              members,
              record.founded_at,
              record.consensus_protocol,
              policy,
              row_hash,
              static_cast<std::int64_t>(new_version),
              community->authority_key_id,
              community->scrub_signature_classical,
              community->scrub_signature_pqc,
              admitted_at,
              next.proof_json,
              next.cosignatures_json,
              lineage_json,
              record.prev_head_digest,
              record.charter_digest};
    }
    // The row is locked, so the affected count needs no check.
    run_labelled(family_path ? "update family" : "update community", [&] {
      // Overwrites the live row in place. The version it held survives only as the history row
      // inserted above.
      return connection.exec(family_path ? kUpdateFamily : kUpdateCommunity, live);
    });
    // Makes the history row and the new live row visible together. An exception before this point
    // skips the commit, so neither is kept alone.
    transaction.commit("commit");
  }
  // Holding one client while asking the pool for another could leave callers waiting for each
  // other when the pool is used up.
  client.reset();
  // Runs after the commit, because it uses another client, which cannot see uncommitted rows. If
  // it throws, the new version stays in place although the caller gets an error.
  upsert_signed_wire_index(
      family_path ? "Family" : "Community",
      store::wire_record_key({{family_path ? "family_key_id" : "community_key_id", index_key}}));
  return new_version;
}

std::vector<records::GroupVersion> PostgresDirectory::list_group_versions(
    const records::Cohort& cohort, std::string_view group_key_id) const {
  // The same refusal as in supersede_group_row: this cohort has no versions to list.
  if (cohort == records::Cohort::self) {
    throw FederationError::invalid_argument(
        "list_group_versions: the `self` cohort is not versioned");
  }
  const bool family_path = cohort == records::Cohort::family;
  const std::string_view word = records::cohort_word(cohort);
  // One client serves both the history read and the live read.
  PgPool::Client client = take_client(*backend_);

  const PgResult history = run_labelled("list_group_versions", [&] {
    // An unknown group matches nothing here and nothing in the live read, so the result is an
    // empty vector and not a refusal.
    return client->exec(kGroupHistory, {word, group_key_id});
  });
  std::vector<records::GroupVersion> versions;
  // One more than the history, for the live version added at the end.
  versions.reserve(static_cast<std::size_t>(history.rows()) + 1);
  for (int row = 0; row < history.rows(); ++row) {
    records::GroupVersion version;
    version.cohort = cohort;
    version.group_key_id = std::string(group_key_id);
    version.version = version_column(history, row);
    // Returned as the JSON that was stored when the version was retired, without decoding it into
    // a family or community.
    version.snapshot = read_column(history, row, "snapshot", &PgResult::json);
    // The authorization that came with the change which retired this version, not the one that
    // introduced it.
    version.authorization = read_column(history, row, "change_authorization", &PgResult::opt_json);
    version.superseded_at = read_column(history, row, "superseded_at", &PgResult::instant);
    version.is_current = false;
    versions.push_back(std::move(version));
  }

  const PgResult live = run_labelled(
      family_path ? "list_group_versions live family" : "list_group_versions live community",
      [&] { return client->exec(family_path ? kLiveFamily : kLiveCommunity, {group_key_id}); });
  // The live row is not required; without it the retired versions are returned alone, and none is
  // marked current.
  if (live.rows() > 0) {
    records::GroupVersion current;
    current.cohort = cohort;
    current.group_key_id = std::string(group_key_id);
    current.version = version_column(live, 0);
    // Decodes the live columns and encodes them with the same codec that wrote the stored
    // snapshots, so the current version can be compared with the older ones field by field.
    current.snapshot =
        family_path ? encoded("live snapshot",
                              [&] { return codecs::family_value(decode_family_row(live, 0)); })
                    : encoded("live snapshot", [&] {
                        return codecs::community_value(decode_community_row(live, 0));
                      });
    // The live version is given no superseded_at and no authorization here, so readers should test
    // this flag before they use either.
    current.is_current = true;
    versions.push_back(std::move(current));
  }
  // The history comes sorted and the live row is appended, so retired 1, 2, 3 and live 4 are
  // already in place. The sort holds the ascending order for other numbers too, and being stable
  // it keeps a retired row ahead of the live one if their versions are equal.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const records::GroupVersion& a, const records::GroupVersion& b) {
                     return a.version < b.version;
                   });
  return versions;
}

}  // namespace fenra::store::postgres
