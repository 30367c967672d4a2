// PostgresDirectory: the signed membership writes and the hard-case log.
//
// Every write runs the shared admission (federation/rules/membership_writes) through this
// directory's own reads, then one client: a widening is one insert; a revocation's row and its
// membership-change event are one transaction, and so is a community removal's advance of the
// community's key epoch pointers. An offer whose (group, member, effective_at) is
// already stored inserts nothing and succeeds. The wire-index entry follows a stored row and
// never fails the write. Instants keep the microseconds TIMESTAMPTZ holds.

#include "fenra/federation/rules/membership_writes.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/insert_error.hpp"
#include "directory/operation.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/federation/replication_policy/settle.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/store/common/membership_listing.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/common/stored_texts.hpp"
#include "fenra/store/common/wire_index.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

using federation::replication_policy::EnvelopeKind;
using federation::replication_policy::held_already;

using records::FederationError;

// The conflict target names the three key columns, so a second row under that key is skipped
// without an error while a breach of another constraint still raises one. The affected count is
// then 1 for a new row and 0 for a repeat, which insert_membership_row relies on. The placeholders
// follow the order of widening_params.
constexpr std::string_view kInsertFamilyWidening =
    "INSERT INTO fenralens.federation_family_membership_widenings (family_key_id, "
    "member_key_id, joined_at, effective_at, role, persist_row_hash, authority_key_id, "
    "scrub_signature_classical, scrub_signature_pqc, admitted_at, cosignatures) VALUES ($1, $2, "
    "$3, $4, $5, $6, $7, $8, $9, $10, $11::jsonb) ON CONFLICT (family_key_id, member_key_id, "
    "effective_at) DO NOTHING";
// Apart from the group column this has the column order of the family statement, so
// widening_params can fill both. A column added to one has to be added to the other and to that
// helper.
constexpr std::string_view kInsertCommunityWidening =
    "INSERT INTO fenralens.federation_community_membership_widenings (community_key_id, "
    "member_key_id, joined_at, effective_at, role, persist_row_hash, authority_key_id, "
    "scrub_signature_classical, scrub_signature_pqc, admitted_at, cosignatures) VALUES ($1, $2, "
    "$3, $4, $5, $6, $7, $8, $9, $10, $11::jsonb) ON CONFLICT (community_key_id, "
    "member_key_id, effective_at) DO NOTHING";
// Twelve placeholders in the order of revocation_params. The witness set ($6) and the cosignatures
// ($12) arrive as JSON text and are cast here, so text that is not JSON fails the insert.
constexpr std::string_view kInsertFamilyRevocation =
    "INSERT INTO fenralens.federation_family_membership_revocations (family_key_id, "
    "removed_identity_key_id, removed_at, effective_at, reason, witness_set, persist_row_hash, "
    "authority_key_id, scrub_signature_classical, scrub_signature_pqc, admitted_at, "
    "cosignatures) VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7, $8, $9, $10, $11, $12::jsonb) ON "
    "CONFLICT (family_key_id, removed_identity_key_id, effective_at) DO NOTHING";
// The affected count decides more here than in the other tables: with 1 the event is written and
// the community's epoch pointers advance, with 0 neither happens, so offering the same removal
// twice moves the pointers once.
constexpr std::string_view kInsertCommunityRevocation =
    "INSERT INTO fenralens.federation_community_membership_revocations (community_key_id, "
    "removed_identity_key_id, removed_at, effective_at, reason, witness_set, persist_row_hash, "
    "authority_key_id, scrub_signature_classical, scrub_signature_pqc, admitted_at, "
    "cosignatures) VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7, $8, $9, $10, $11, $12::jsonb) ON "
    "CONFLICT (community_key_id, removed_identity_key_id, effective_at) DO NOTHING";
// `listed` is not part of the conflict key: a second listing for the same community, member and
// instant leaves the first row as it is, even when its `listed` value differs.
constexpr std::string_view kInsertListing =
    "INSERT INTO fenralens.federation_community_membership_listings (community_key_id, "
    "member_key_id, effective_at, listed, persist_row_hash, authority_key_id, "
    "scrub_signature_classical, scrub_signature_pqc, admitted_at) VALUES ($1, $2, $3, $4, $5, "
    "$6, $7, $8, $9) ON CONFLICT (community_key_id, member_key_id, effective_at) DO NOTHING";
// Over an empty table MAX gives one row holding NULL, not an empty result.
constexpr std::string_view kGreatestListing =
    "SELECT MAX(admitted_at) FROM fenralens.federation_community_membership_listings";
// An event whose id is already stored is skipped, so recording it again succeeds and keeps the
// first detail and instant.
constexpr std::string_view kInsertHardCase =
    "INSERT INTO fenralens.hard_case_events (event_id, kind, target_key_id, subject_key_id, "
    "detail, emitted_at) VALUES ($1, $2, $3, $4, $5::jsonb, $6) ON CONFLICT (event_id) DO "
    "NOTHING";
// A NULL parameter switches its filter off, and the casts give PostgreSQL a type for a parameter
// that may be NULL. The lower bound is inclusive. Events of one instant are ordered by id in byte
// order, so the listing does not depend on the database's collation.
constexpr std::string_view kSelectHardCases =
    "SELECT event_id, kind, target_key_id, subject_key_id, detail, emitted_at "
    "FROM fenralens.hard_case_events WHERE ($1::text IS NULL OR kind = $1) AND ($2::timestamptz "
    "IS NULL OR emitted_at >= $2) ORDER BY emitted_at DESC, event_id COLLATE \"C\" DESC";

// The key epoch advance of a stored community removal, $1 the community and $2 this node's own
// key id (NULL when unknown): pointers of minters holding keys are seeded at 0, this node's own
// pointer is advanced or created, then every other pointer advances.
constexpr std::string_view kSeedEpochPointers =
    "INSERT INTO fenralens.federation_community_dek_epoch (community_key_id, minter_key_id, "
    "epoch, rotated_at) SELECT DISTINCT community_key_id, minter_key_id, 0, NOW() FROM "
    "fenralens.federation_community_dek WHERE community_key_id = $1 ON CONFLICT "
    "(community_key_id, minter_key_id) DO NOTHING";
// Both ways in end one step past 0: a pointer just seeded at 0 goes to 1, and a missing one is
// created at 1. A pointer already at 3 goes to 4.
constexpr std::string_view kAdvanceOwnEpochPointer =
    "INSERT INTO fenralens.federation_community_dek_epoch (community_key_id, minter_key_id, "
    "epoch, rotated_at) VALUES ($1, $2, 1, NOW()) ON CONFLICT (community_key_id, minter_key_id) "
    "DO UPDATE SET epoch = fenralens.federation_community_dek_epoch.epoch + 1, rotated_at = "
    "NOW()";
// The node's own pointer is left out because the statement before has already moved it; without
// that condition it would move by two. With $2 NULL there was no such step, so every pointer of
// the community moves here.
constexpr std::string_view kAdvanceOtherEpochPointers =
    "UPDATE fenralens.federation_community_dek_epoch SET epoch = epoch + 1, rotated_at = NOW() "
    "WHERE community_key_id = $1 AND ($2::text IS NULL OR minter_key_id <> $2)";

// Every key epoch pointer of the community one further, within the removal's transaction.
void advance_community_epochs(PgConnection& connection, const std::string& community_key_id,
                              const std::optional<std::string>& node_key_id) {
  // Seeding has to come first, because the last statement only updates rows that exist: a minter
  // with keys but no pointer would otherwise be passed over. Pointers that exist keep their value
  // here.
  run_labelled("community DEK rotation-on-removal (pointer)",
               [&] { connection.exec(kSeedEpochPointers, {community_key_id}); });
  // Without a known key id there is no own pointer to create, and the last statement then covers
  // all that exist.
  if (node_key_id) {
    run_labelled("community DEK rotation-on-removal", [&] {
      connection.exec(kAdvanceOwnEpochPointer, {community_key_id, *node_key_id});
    });
  }
  // The optional is bound as it is: an empty one becomes the NULL the statement tests for. A
  // minter seeded at 0 above ends at 1, one that stood at 4 ends at 5.
  run_labelled("community DEK rotation-on-removal", [&] {
    connection.exec(kAdvanceOtherEpochPointers, {community_key_id, node_key_id});
  });
}

// What insert_membership_row needs to know about a table. The views point at string literals, so
// the constants below can be used at any time. `insert` must take its parameters in the order that
// the caller's params callback builds them.
struct Table {
  std::string_view insert;
  std::string_view greatest;  // the greatest admission stamp
  // Handed to map_insert_error when the insert or its event fails.
  std::string_view label;
  // Used by the put methods after the commit; insert_membership_row itself does not read it.
  std::string_view kind;      // the wire index kind
};
constexpr Table kFamilyWidenings = {
    kInsertFamilyWidening,
    "SELECT MAX(admitted_at) FROM fenralens.federation_family_membership_widenings",
    "family_membership_widening", "FamilyMembershipWidening"};
constexpr Table kCommunityWidenings = {
    kInsertCommunityWidening,
    "SELECT MAX(admitted_at) FROM fenralens.federation_community_membership_widenings",
    "community_membership_widening", "CommunityMembershipWidening"};
constexpr Table kFamilyRevocations = {
    kInsertFamilyRevocation,
    "SELECT MAX(admitted_at) FROM fenralens.federation_family_membership_revocations",
    "family_membership_revocation", "FamilyMembershipRevocation"};
// The one table whose put method also asks for the epoch advance.
constexpr Table kCommunityRevocations = {
    kInsertCommunityRevocation,
    "SELECT MAX(admitted_at) FROM fenralens.federation_community_membership_revocations",
    "community_membership_revocation", "CommunityMembershipRevocation"};

// Builds $1 to $11 of both widening inserts. The two bodies share their field names except for the
// group key, which is why that one is passed apart. An empty `pqc` is stored as NULL.
template <typename Body>
std::vector<PgParam> widening_params(const std::string& group_key_id, const Body& body,
                                     const std::string& authority, const std::string& classical,
                                     const std::optional<std::string>& pqc,
                                     const base::Instant& admitted_at,
                                     const std::string& cosignatures) {
  return {group_key_id,    body.member_key_id,  body.joined_at, body.effective_at,
          body.role,       body.persist_row_hash, authority,    classical,
          pqc,             admitted_at,         cosignatures};
}

// Builds $1 to $12 of both revocation inserts, with the group key passed apart for the same reason
// as in widening_params.
template <typename Body>
std::vector<PgParam> revocation_params(const std::string& group_key_id, const Body& body,
                                       const std::string& authority, const std::string& classical,
                                       const std::optional<std::string>& pqc,
                                       const base::Instant& admitted_at,
                                       const std::string& cosignatures) {
  // The position in this list is the placeholder number: `string_list_text` has to stay sixth and
  // `cosignatures` twelfth, since those are the two that the statements cast to jsonb.
  return {group_key_id,          body.removed_identity_key_id, body.removed_at,
          body.effective_at,     body.reason,                  string_list_text(body.witness_set),
          body.persist_row_hash, authority,                    classical,
          pqc,                   admitted_at,                  cosignatures};
}

// Shared by the event written with a revocation and the one written alone, so both fill
// kInsertHardCase alike. The detail comes in already encoded, as the text that $5 casts to jsonb.
std::vector<PgParam> hard_case_params(const records::HardCaseEvent& event,
                                      const std::string& detail) {
  return {event.event_id, event.kind, event.target_key_id, event.subject_key_id, detail,
          event.emitted_at};
}

}  // namespace

namespace {

// One insert, with the event in the same transaction when `event` is given; true when the row
// was stored.
template <typename Params>
bool insert_membership_row(const PostgresBackend& backend, const Table& table, Params&& params,
                           const records::HardCaseEvent* event,
                           const std::string* advances_epochs_of = nullptr) {
  // Looked up before a client is taken, and only for a write that may advance epochs. Empty means
  // that the node's key id is not known.
  const std::optional<std::string> node_key_id =
      advances_epochs_of ? backend.node_key_id() : std::nullopt;
  // The order of these declarations matters: locals are destroyed in reverse, so on an exception
  // the transaction is dropped, and rolled back, before the client returns to the pool.
  PgPool::Client client = take_client(backend);
  PgConnection& connection = *client;
  PgTransaction transaction(connection);
  // The position is one of the row's columns, so the row can only be built once this is known.
  // That is why callers hand over a callback and not a finished parameter list.
  const base::Instant admitted_at =
      next_serve_position(connection, table.greatest, "membership serve position");
  const std::vector<PgParam> row = params(admitted_at);
  std::int64_t stored = 0;
  try {
    stored = connection.exec(table.insert, row).affected();
    // The event goes in only with a new row. A repeat reports 0 here and leaves no second event,
    // and a failing event insert takes the new row back with it.
    if (stored == 1 && event != nullptr) {
      const std::string detail = federation::rules::hard_case_detail_text(*event);
      connection.exec(kInsertHardCase, hard_case_params(*event, detail));
    }
  } catch (const PgError& error) {
    // Covers the row and the event alike, both under the table's label. Only client errors are
    // caught: another exception, such as one from encoding the detail, passes through and the
    // transaction is dropped uncommitted.
    map_insert_error(table.label, error);
  }
  // Kept outside the try block, so a failure here carries the labels of advance_community_epochs
  // and is not mapped as an insert error. It still undoes the row and the event, as nothing is
  // committed yet.
  if (stored == 1 && advances_epochs_of != nullptr) {
    advance_community_epochs(connection, *advances_epochs_of, node_key_id);
  }
  // Also reached when the row was already there; no row, event or pointer has been written in that
  // case.
  transaction.commit("commit tx");
  // Callers learn of a stored row only after the commit, so they never index one that was rolled
  // back.
  return stored == 1;
}

}  // namespace

// Stores a listing with its own transaction instead of insert_membership_row: the row has no
// cosignatures, and neither an event nor an epoch advance goes with it.
void PostgresDirectory::put_community_membership_listing(
    const records::SignedCommunityMembershipListing& offered) const {
  // An offer already held ends here as a success, before admission runs and before a client is
  // taken. The check holds no lock, so the ON CONFLICT clause still has to deal with an equal key
  // stored in the meantime.
  if (held_already(*this, EnvelopeKind::CommunityMembershipListing, offered)) return;
  // What is stored below comes from the admitted row, not from the offer. No result is tested, so
  // a refusal can leave this method only as an exception.
  const auto row = store::admit_community_membership_listing(*this, offered, base::Instant::now());
  const records::CommunityMembershipListing& body = row.community_membership_listing;
  // Declared outside the block because it is read after the client has gone back.
  bool stored = false;
  {
    // The block ends the client's use before the index call, so this method does not hold a pooled
    // client while the index entry is written.
    PgPool::Client client = take_client(*backend_);
    PgConnection& connection = *client;
    PgTransaction transaction(connection);
    const base::Instant admitted_at = next_serve_position(
        connection, kGreatestListing,
        "last federation_community_membership_listings serve position");
    try {
      // One affected row means new; 0 means that the key was already taken, which is no error.
      stored = connection
                   .exec(kInsertListing,
                         {body.community_key_id, body.member_key_id, body.effective_at,
                          body.listed, body.persist_row_hash, row.authority_key_id,
                          row.scrub_signature_classical, row.scrub_signature_pqc, admitted_at})
                   .affected() == 1;
    } catch (const PgError& error) {
      map_insert_error("community_membership_listing", error);
    }
    transaction.commit("commit tx");
  }
  // Skipped for a repeat, whose row was stored by an earlier write.
  if (stored) {
    upsert_signed_wire_index(store::kMembershipListingKind,
                             store::membership_listing_record_key(body));
  }
}

// Admits the offer, stores it through insert_membership_row and indexes it if it was new. Adding a
// member writes neither an event nor an epoch change.
void PostgresDirectory::put_family_membership_widening(
    const records::SignedFamilyMembershipWidening& offered) const {
  if (held_already(*this, EnvelopeKind::FamilyMembershipWidening, offered)) return;
  const auto row =
      federation::rules::admit_family_membership_widening(*this, offered, base::Instant::now());
  // A reference into `row`, which therefore has to outlive the insert and the index call.
  const records::FamilyMembershipWidening& body = row.family_membership_widening;
  // Encoded before insert_membership_row takes a client, so a failure to encode costs no
  // transaction.
  const std::string cosignatures = cosignatures_text(row.cosignatures);
  // The lambda captures by reference, which holds because insert_membership_row calls it before
  // returning and does not keep it.
  if (insert_membership_row(*backend_, kFamilyWidenings, [&](const base::Instant& admitted_at) {
        return widening_params(body.family_key_id, body, row.authority_key_id,
                               row.scrub_signature_classical, row.scrub_signature_pqc,
                               admitted_at, cosignatures);
      }, nullptr)) {
    // The key is built from the same three columns as the insert's conflict target, so one stored
    // row has one index entry.
    upsert_signed_wire_index(
        kFamilyWidenings.kind,
        store::wire_record_key({{"family_key_id", body.family_key_id},
                                {"member_key_id", body.member_key_id},
                                {"effective_at", stored_instant_text(body.effective_at)}}));
  }
}

// The community counterpart of the family widening, with the same steps. The epoch pointers stay
// where they are: only a removal advances them.
void PostgresDirectory::put_community_membership_widening(
    const records::SignedCommunityMembershipWidening& offered) const {
  if (held_already(*this, EnvelopeKind::CommunityMembershipWidening, offered)) return;
  const auto row =
      federation::rules::admit_community_membership_widening(*this, offered, base::Instant::now());
  const records::CommunityMembershipWidening& body = row.community_membership_widening;
  const std::string cosignatures = cosignatures_text(row.cosignatures);
  // The event is null and the epoch argument is left at its default, so the transaction holds
  // nothing but the one insert.
  if (insert_membership_row(*backend_, kCommunityWidenings, [&](const base::Instant& admitted_at) {
        return widening_params(body.community_key_id, body, row.authority_key_id,
                               row.scrub_signature_classical, row.scrub_signature_pqc,
                               admitted_at, cosignatures);
      }, nullptr)) {
    upsert_signed_wire_index(
        kCommunityWidenings.kind,
        store::wire_record_key({{"community_key_id", body.community_key_id},
                                {"member_key_id", body.member_key_id},
                                {"effective_at", stored_instant_text(body.effective_at)}}));
  }
}

// Stores the removal and its change event together. No community key is passed on, so no epoch
// pointer moves for a family.
void PostgresDirectory::put_family_membership_revocation(
    const records::SignedFamilyMembershipRevocation& offered) const {
  if (held_already(*this, EnvelopeKind::FamilyMembershipRevocation, offered)) return;
  const auto row =
      federation::rules::admit_family_membership_revocation(*this, offered, base::Instant::now());
  const records::FamilyMembershipRevocation& body = row.family_membership_revocation;
  const std::string cosignatures = cosignatures_text(row.cosignatures);
  // Built from the admitted body before the transaction opens. It is passed by pointer and must
  // live until insert_membership_row returns.
  const records::HardCaseEvent event = federation::rules::membership_removal_event(
      federation::rules::kFamilyMembershipChange, body.family_key_id,
      body.removed_identity_key_id, body.effective_at);
  if (insert_membership_row(*backend_, kFamilyRevocations, [&](const base::Instant& admitted_at) {
        return revocation_params(body.family_key_id, body, row.authority_key_id,
                                 row.scrub_signature_classical, row.scrub_signature_pqc,
                                 admitted_at, cosignatures);
      }, &event)) {
    upsert_signed_wire_index(
        kFamilyRevocations.kind,
        store::wire_record_key({{"family_key_id", body.family_key_id},
                                {"removed_identity_key_id", body.removed_identity_key_id},
                                {"effective_at", stored_instant_text(body.effective_at)}}));
  }
}

// The fullest of these writes: the row, the event and the epoch advance commit together or not at
// all, so a stored removal cannot be left with the community's old epochs.
void PostgresDirectory::put_community_membership_revocation(
    const records::SignedCommunityMembershipRevocation& offered) const {
  if (held_already(*this, EnvelopeKind::CommunityMembershipRevocation, offered)) return;
  const auto row = federation::rules::admit_community_membership_revocation(
      *this, offered, base::Instant::now());
  const records::CommunityMembershipRevocation& body = row.community_membership_revocation;
  const std::string cosignatures = cosignatures_text(row.cosignatures);
  const records::HardCaseEvent event = federation::rules::membership_removal_event(
      federation::rules::kCommunityMembershipChange, body.community_key_id,
      body.removed_identity_key_id, body.effective_at);
  // The last argument is what turns the epoch advance on; it points into `row`, which outlives the
  // call.
  if (insert_membership_row(
          *backend_, kCommunityRevocations,
          [&](const base::Instant& admitted_at) {
            return revocation_params(body.community_key_id, body, row.authority_key_id,
                                     row.scrub_signature_classical, row.scrub_signature_pqc,
                                     admitted_at, cosignatures);
          },
          &event, &body.community_key_id)) {
    upsert_signed_wire_index(
        kCommunityRevocations.kind,
        store::wire_record_key({{"community_key_id", body.community_key_id},
                                {"removed_identity_key_id", body.removed_identity_key_id},
                                {"effective_at", stored_instant_text(body.effective_at)}}));
  }
}

// Records an event that belongs to no membership row. It is a single statement, so it needs no
// transaction, and the affected count is ignored: an event id already stored counts as success.
void PostgresDirectory::record_hard_case(const records::HardCaseEvent& event) const {
  // Runs before anything is encoded or a client is taken, so an event it refuses never reaches the
  // database.
  federation::rules::check_admin_action_attribution(event);
  const std::string detail = federation::rules::hard_case_detail_text(event);
  PgPool::Client client = take_client(*backend_);
  run_labelled("record_hard_case",
               [&] { return client->exec(kInsertHardCase, hard_case_params(event, detail)); });
}

// Returns the matching events newest first. Either filter may be empty, and an event emitted
// exactly at `since` is included. The statement has no LIMIT, so the result grows with the log.
std::vector<records::HardCaseEvent> PostgresDirectory::list_hard_case_events(
    std::optional<std::string_view> kind, const std::optional<base::Instant>& since) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult rows = run_labelled("list_hard_case_events", [&] {
    // Empty optionals are bound as NULL, which is what switches the filters of the statement off.
    return client->exec(kSelectHardCases, {kind, since});
  });
  std::vector<records::HardCaseEvent> out;
  out.reserve(static_cast<std::size_t>(rows.rows()));
  for (int row = 0; row < rows.rows(); ++row) {
    records::HardCaseEvent event;
    // Columns are read by name, so the order of the select list does not matter here, but its
    // names do.
    event.event_id = rows.text(row, "event_id");
    event.kind = rows.text(row, "kind");
    // The target and the subject may each be absent, so they are read as optional text.
    event.target_key_id = rows.opt_text(row, "target_key_id");
    event.subject_key_id = rows.opt_text(row, "subject_key_id");
    // jsonb keeps its own member order; a detail is held with its members in byte order.
    event.detail = base::json::parse(base::json::write_compact_sorted(rows.json(row, "detail")));
    event.emitted_at = rows.instant(row, "emitted_at");
    out.push_back(std::move(event));
  }
  return out;
}

}  // namespace fenra::store::postgres
