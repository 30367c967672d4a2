// SqliteDirectory: the signed membership writes and the hard-case log.
//
// Every write runs the shared admission (federation/rules/membership_writes) through this
// directory's own reads, then one writer task: the admission stamp and the insert under the
// writer's mutex, so stamps of one table strictly increase. An offer whose (group, member,
// effective_at) is already stored inserts nothing and succeeds. A revocation's row and its
// membership-change event are one transaction (a community removal's advance of the community's
// key epoch pointers too); the wire-index entry follows the commit and never fails the write.

#include "fenra/federation/rules/membership_writes.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "directory/insert_error.hpp"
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
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/wire_index.hpp"
#include "sql/record_writes.hpp"

namespace fenra::store::sqlite {

namespace {

using federation::replication_policy::EnvelopeKind;
using federation::replication_policy::held_already;

using records::FederationError;

// The conflict target names just the key triple, so a row already stored under it is skipped and
// changes() reads 0, while a foreign key or CHECK violation still raises. insert_widening binds by
// position for families and communities alike, so both widening statements must keep these eleven
// parameters in the same order.
constexpr std::string_view kInsertFamilyWidening =
    "INSERT INTO federation_family_membership_widenings (family_key_id, member_key_id, "
    "joined_at, effective_at, role, persist_row_hash, authority_key_id, "
    "scrub_signature_classical, scrub_signature_pqc, admitted_at, cosignatures) VALUES (?1, ?2, "
    "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT (family_key_id, member_key_id, "
    "effective_at) DO NOTHING";
// Same eleven positions as the family statement; just the table and the group column differ. A
// change to the parameter order here has to be made in the family statement and in
// insert_widening's binds together.
constexpr std::string_view kInsertCommunityWidening =
    "INSERT INTO federation_community_membership_widenings (community_key_id, member_key_id, "
    "joined_at, effective_at, role, persist_row_hash, authority_key_id, "
    "scrub_signature_classical, scrub_signature_pqc, admitted_at, cosignatures) VALUES (?1, ?2, "
    "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT (community_key_id, member_key_id, "
    "effective_at) DO NOTHING";
// Twelve positions, shared with the community revocation statement through insert_revocation. The
// key includes effective_at, so removing the same identity again at another effective time is a
// new row, while a repeat at the same time is skipped even if its reason or witnesses differ.
constexpr std::string_view kInsertFamilyRevocation =
    "INSERT INTO federation_family_membership_revocations (family_key_id, "
    "removed_identity_key_id, removed_at, effective_at, reason, witness_set, persist_row_hash, "
    "authority_key_id, scrub_signature_classical, scrub_signature_pqc, admitted_at, "
    "cosignatures) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) ON CONFLICT "
    "(family_key_id, removed_identity_key_id, effective_at) DO NOTHING";
// The key epoch advance of a stored community removal, ?1 the community and ?2 this node's own
// key id (NULL when unknown): pointers of minters holding keys are seeded at 0, this node's own
// pointer is advanced or created, then every other pointer advances.
constexpr std::string_view kSeedEpochPointers =
    "INSERT INTO federation_community_dek_epoch (community_key_id, minter_key_id, epoch, "
    "rotated_at) SELECT DISTINCT community_key_id, minter_key_id, 0, strftime('%Y-%m-%d "
    "%H:%M:%f', 'now') FROM federation_community_dek WHERE community_key_id = ?1 ON CONFLICT "
    "(community_key_id, minter_key_id) DO NOTHING";
// Creates the pointer at 1 or moves it one on, so a missing pointer counts as 0 advanced once.
// After seeding, a node that holds keys but had no pointer goes 0 to 1; one at 4 goes to 5; one
// with neither keys nor pointer is inserted at 1.
constexpr std::string_view kAdvanceOwnEpochPointer =
    "INSERT INTO federation_community_dek_epoch (community_key_id, minter_key_id, epoch, "
    "rotated_at) VALUES (?1, ?2, 1, strftime('%Y-%m-%d %H:%M:%f', 'now')) ON CONFLICT "
    "(community_key_id, minter_key_id) DO UPDATE SET epoch = epoch + 1, rotated_at = "
    "strftime('%Y-%m-%d %H:%M:%f', 'now')";
// Leaves out this node's pointer, which the previous statement has already moved; without the
// exclusion it would advance twice for one removal. The explicit IS NULL test is needed because a
// comparison with NULL is never true in SQL, so an unknown node key would otherwise match no
// pointer at all instead of every one.
constexpr std::string_view kAdvanceOtherEpochPointers =
    "UPDATE federation_community_dek_epoch SET epoch = epoch + 1, rotated_at = "
    "strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE community_key_id = ?1 AND (?2 IS NULL OR "
    "minter_key_id <> ?2)";
// Parameter order must match the family revocation statement, since insert_revocation binds both.
// A skipped duplicate here also means no event and no epoch advance, because insert_revocation
// stops on a change count of 0.
constexpr std::string_view kInsertCommunityRevocation =
    "INSERT INTO federation_community_membership_revocations (community_key_id, "
    "removed_identity_key_id, removed_at, effective_at, reason, witness_set, persist_row_hash, "
    "authority_key_id, scrub_signature_classical, scrub_signature_pqc, admitted_at, "
    "cosignatures) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) ON CONFLICT "
    "(community_key_id, removed_identity_key_id, effective_at) DO NOTHING";
// The key leaves out `listed`: a second listing for the same community, member and effective_at is
// skipped even when its flag is the opposite. Changing the flag therefore takes a listing with a
// different effective_at.
constexpr std::string_view kInsertListing =
    "INSERT INTO federation_community_membership_listings (community_key_id, member_key_id, "
    "effective_at, listed, persist_row_hash, authority_key_id, scrub_signature_classical, "
    "scrub_signature_pqc, admitted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT "
    "(community_key_id, member_key_id, effective_at) DO NOTHING";
// Extended result codes keep the primary code in their low byte, so the listing write masks with
// 0xff before comparing. A foreign key failure, 787, and a CHECK failure, 275, both reduce to 19
// that way.
constexpr int kSqliteConstraint = 19;  // SQLITE_CONSTRAINT, the primary result code
// One statement serves both the filtered and the unfiltered read: a NULL ?1 lets every kind
// through. The time filter and the order are left to list_hard_case_events, which also reads these
// columns by index, so their order matters.
constexpr std::string_view kSelectHardCases =
    "SELECT event_id, kind, target_key_id, subject_key_id, detail, emitted_at FROM "
    "hard_case_events WHERE (?1 IS NULL OR kind = ?1)";

// The shared shape of a widening row insert; true when a row was stored.
template <typename Body>
bool insert_widening(SqliteBackend& backend, std::string_view sql, std::string_view table,
                     std::string_view label, const std::string& group_key_id, const Body& body,
                     const std::string& authority, const std::string& classical,
                     const std::optional<std::string>& pqc, const std::string& cosignatures) {
  try {
    return backend.run_writer_task([&](Connection& writer) {
      // Read inside the same writer task as the insert, so no other task of this writer can take a
      // stamp in between. Rows without an admitted_at count with their joined_at, which keeps them
      // from being ignored when the maximum is taken.
      const base::Instant admitted_at =
          select_max_timestamp(writer, table, "COALESCE(admitted_at, joined_at)");
      Statement statement = prepare_with_parameters(writer, sql, 11);
      statement.bind(1, group_key_id)
          .bind(2, body.member_key_id)
          .bind(3, stored_instant_text(body.joined_at))
          .bind(4, stored_instant_text(body.effective_at))
          .bind(5, body.role)
          .bind(6, body.persist_row_hash)
          .bind(7, authority)
          .bind(8, classical)
          .bind(9, pqc)
          .bind(10, stored_instant_text(admitted_at))
          .bind(11, cosignatures);
      statement.run();
      // 1 for a new row and 0 when the conflict clause skipped it. The callers use this to decide
      // whether a wire-index entry is due.
      return writer.changes() == 1;
    });
  } catch (const FederationError&) {
    // Rethrown as it is, so the broader handler below does not turn an error that already has its
    // kind into an insert failure.
    throw;
  } catch (const std::exception& error) {
    // No return statement follows, so this call has to leave by throwing; a version that returned
    // would run off the end of a function that must yield a bool.
    map_insert_error(label, error);
  }
}

// The revocation row and its event in one transaction; true when the row was stored.
// Runs one statement of the epoch advance; a failure carries `what` before the SQLite text.
void advance_step(Connection& writer, std::string_view sql, std::string_view what,
                  const std::string& community_key_id,
                  const std::optional<std::string>& node_key_id, bool binds_node) {
  // The rewrapped error is not a FederationError, so it leaves insert_revocation's transaction
  // through the rollback and then reaches map_insert_error. A failed advance thus undoes the
  // revocation row and the event too.
  try {
    // The seed statement has ?1 alone, and SQLite rejects a bind to a parameter the statement
    // lacks, so `binds_node` must agree with the SQL passed in.
    Statement statement = prepare_with_parameters(writer, sql, binds_node ? 2 : 1);
    statement.bind(1, community_key_id);
    // An absent key binds NULL, which the statement for the other pointers reads as "exclude
    // nobody".
    if (binds_node) statement.bind(2, node_key_id);
    statement.run();
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string(what) + ": " + error.what());
  }
}

// Every key epoch pointer of the community one further, within the removal's transaction.
void advance_community_epochs(Connection& writer, const std::string& community_key_id,
                              const std::optional<std::string>& node_key_id) {
  // Seeding comes first so that a minter with keys but no pointer is advanced as well. Say this
  // node is at 3, minter A at 5, and minter B has keys and no pointer: seeding puts B at 0, the
  // second step moves this node to 4, the third moves A to 6 and B to 1.
  advance_step(writer, kSeedEpochPointers, "community DEK rotation-on-removal (pointer)",
               community_key_id, node_key_id, false);
  // With no known key there is no own pointer to name. The last step then runs with NULL and
  // advances every pointer of the community, so one belonging to this node still moves exactly
  // once.
  if (node_key_id) {
    advance_step(writer, kAdvanceOwnEpochPointer, "community DEK rotation-on-removal",
                 community_key_id, node_key_id, true);
  }
  advance_step(writer, kAdvanceOtherEpochPointers, "community DEK rotation-on-removal",
               community_key_id, node_key_id, true);
}

// Stores the revocation row, then its event, then, for communities, the epoch advance, all in one
// transaction. A duplicate ends it before the event, so offering the same removal again neither
// logs a second event nor advances the epochs again. `Body` must have the removal fields bound
// below; `sql` and `table` must name the same table, or the stamp is taken from the wrong rows.
template <typename Body>
bool insert_revocation(SqliteBackend& backend, std::string_view sql, std::string_view table,
                       std::string_view label, const std::string& group_key_id, const Body& body,
                       const std::string& authority, const std::string& classical,
                       const std::optional<std::string>& pqc, const std::string& cosignatures,
                       const records::HardCaseEvent& event, const std::string& detail_text,
                       bool advances_community_epochs = false) {
  // Built before the writer is taken and outside the try block, so a failure here reaches the
  // caller unmapped and with no transaction open.
  const std::string witnesses = string_list_text(body.witness_set);
  // A family removal never asks for the node key, as no epoch pointers belong to it.
  const std::optional<std::string> node_key_id =
      advances_community_epochs ? backend.node_key_id() : std::nullopt;
  try {
    return backend.run_writer_task([&](Connection& writer) {
      // IMMEDIATE takes SQLite's write lock at once. A deferred transaction would begin with the
      // timestamp read and could then fail to upgrade to a write if another connection had written
      // meanwhile.
      writer.execute_batch("BEGIN IMMEDIATE");
      try {
        // Rows without an admitted_at count with their removed_at, the counterpart of joined_at
        // for widenings.
        const base::Instant admitted_at =
            select_max_timestamp(writer, table, "COALESCE(admitted_at, removed_at)");
        Statement statement = prepare_with_parameters(writer, sql, 12);
        statement.bind(1, group_key_id)
            .bind(2, body.removed_identity_key_id)
            .bind(3, stored_instant_text(body.removed_at))
            .bind(4, stored_instant_text(body.effective_at))
            .bind(5, body.reason)
            .bind(6, witnesses)
            .bind(7, body.persist_row_hash)
            .bind(8, authority)
            .bind(9, classical)
            .bind(10, pqc)
            .bind(11, stored_instant_text(admitted_at))
            .bind(12, cosignatures);
        statement.run();
        // Must be read before the event and epoch statements run, since each of them replaces the
        // connection's change count.
        const bool inserted = writer.changes() == 1;
        if (!inserted) {
          // Nothing was stored, but the transaction is still open and has to be closed before the
          // writer is handed to the next task.
          writer.execute_batch("ROLLBACK");
          return false;
        }
        // Comes after the duplicate check, so each stored removal gets one event and a repeated
        // one gets none.
        insert_hard_case_event(writer, event, detail_text);
        if (advances_community_epochs) advance_community_epochs(writer, group_key_id, node_key_id);
        writer.execute_batch("COMMIT");
        return true;
      } catch (...) {
        // SQLite ends the transaction by itself on some errors, such as a full disk. A ROLLBACK
        // without an open transaction is an error too, and would replace the one being rethrown.
        if (writer.in_transaction()) writer.execute_batch("ROLLBACK");
        throw;
      }
    });
  } catch (const FederationError&) {
    throw;
  } catch (const std::exception& error) {
    map_insert_error(label, error);
  }
}

}  // namespace

// Runs in three steps: leave early if the offer is already held, let admission turn the offer into
// a row, then insert that row. What is stored comes from the admitted row, not from `offered`. The
// community widening and both revocations follow the same path.
void SqliteDirectory::put_family_membership_widening(
    const records::SignedFamilyMembershipWidening& offered) const {
  // A held offer returns as a success before admission, so it is not judged again. Two equal
  // offers can still both pass this check; the conflict clause of the insert then lets one of them
  // store a row.
  if (held_already(*this, EnvelopeKind::FamilyMembershipWidening, offered)) return;
  const auto row =
      federation::rules::admit_family_membership_widening(*this, offered, base::Instant::now());
  // A reference into `row`, which has to stay alive until the index entry is written.
  const records::FamilyMembershipWidening& body = row.family_membership_widening;
  if (insert_widening(*backend_, kInsertFamilyWidening, "federation_family_membership_widenings",
                      "family_membership_widening", body.family_key_id, body,
                      row.authority_key_id, row.scrub_signature_classical,
                      row.scrub_signature_pqc, cosignatures_text(row.cosignatures))) {
    // Reached just when this call stored the row. The key spells effective_at with
    // stored_instant_text, the same text that was bound to the column, so that the key and the row
    // agree.
    upsert_signed_wire_index(
        *backend_, wire_content_hash_source(*this), "FamilyMembershipWidening",
        wire_record_key({{"family_key_id", body.family_key_id},
                         {"member_key_id", body.member_key_id},
                         {"effective_at", stored_instant_text(body.effective_at)}}));
  }
}

void SqliteDirectory::put_community_membership_widening(
    const records::SignedCommunityMembershipWidening& offered) const {
  if (held_already(*this, EnvelopeKind::CommunityMembershipWidening, offered)) return;
  const auto row =
      federation::rules::admit_community_membership_widening(*this, offered, base::Instant::now());
  const records::CommunityMembershipWidening& body = row.community_membership_widening;
  // The SQL, table name and label go together: the table feeds the stamp and the label goes into a
  // failed insert's error. Mixing in a family value would still compile.
  if (insert_widening(*backend_, kInsertCommunityWidening,
                      "federation_community_membership_widenings",
                      "community_membership_widening", body.community_key_id, body,
                      row.authority_key_id, row.scrub_signature_classical,
                      row.scrub_signature_pqc, cosignatures_text(row.cosignatures))) {
    upsert_signed_wire_index(
        *backend_, wire_content_hash_source(*this), "CommunityMembershipWidening",
        wire_record_key({{"community_key_id", body.community_key_id},
                         {"member_key_id", body.member_key_id},
                         {"effective_at", stored_instant_text(body.effective_at)}}));
  }
}

// Differs from the widening writes in that the event is prepared up front and handed to
// insert_revocation, which stores it in the row's transaction.
void SqliteDirectory::put_family_membership_revocation(
    const records::SignedFamilyMembershipRevocation& offered) const {
  if (held_already(*this, EnvelopeKind::FamilyMembershipRevocation, offered)) return;
  const auto row =
      federation::rules::admit_family_membership_revocation(*this, offered, base::Instant::now());
  const records::FamilyMembershipRevocation& body = row.family_membership_revocation;
  // Built from the admitted body before the writer is taken, so a failure here leaves nothing
  // written.
  const records::HardCaseEvent event = federation::rules::membership_removal_event(
      federation::rules::kFamilyMembershipChange, body.family_key_id,
      body.removed_identity_key_id, body.effective_at);
  if (insert_revocation(*backend_, kInsertFamilyRevocation,
                        "federation_family_membership_revocations",
                        "family_membership_revocation", body.family_key_id, body,
                        row.authority_key_id, row.scrub_signature_classical,
                        row.scrub_signature_pqc, cosignatures_text(row.cosignatures), event,
                        federation::rules::hard_case_detail_text(event))) {
    // The member part of the key is removed_identity_key_id, as in the table's conflict target,
    // not the member_key_id that widenings use.
    upsert_signed_wire_index(
        *backend_, wire_content_hash_source(*this), "FamilyMembershipRevocation",
        wire_record_key({{"family_key_id", body.family_key_id},
                         {"removed_identity_key_id", body.removed_identity_key_id},
                         {"effective_at", stored_instant_text(body.effective_at)}}));
  }
}

// Same path as the family revocation, plus the key epoch advance. If that advance fails, the
// removal itself is not stored and the call throws.
void SqliteDirectory::put_community_membership_revocation(
    const records::SignedCommunityMembershipRevocation& offered) const {
  if (held_already(*this, EnvelopeKind::CommunityMembershipRevocation, offered)) return;
  const auto row = federation::rules::admit_community_membership_revocation(
      *this, offered, base::Instant::now());
  const records::CommunityMembershipRevocation& body = row.community_membership_revocation;
  const records::HardCaseEvent event = federation::rules::membership_removal_event(
      federation::rules::kCommunityMembershipChange, body.community_key_id,
      body.removed_identity_key_id, body.effective_at);
  // The final argument turns on the epoch advance, which defaults to off. Dropping it would still
  // store the removal, but leave the community's epoch pointers where they were.
  if (insert_revocation(*backend_, kInsertCommunityRevocation,
                        "federation_community_membership_revocations",
                        "community_membership_revocation", body.community_key_id, body,
                        row.authority_key_id, row.scrub_signature_classical,
                        row.scrub_signature_pqc, cosignatures_text(row.cosignatures), event,
                        federation::rules::hard_case_detail_text(event),
                        /*advances_community_epochs=*/true)) {
    upsert_signed_wire_index(
        *backend_, wire_content_hash_source(*this), "CommunityMembershipRevocation",
        wire_record_key({{"community_key_id", body.community_key_id},
                         {"removed_identity_key_id", body.removed_identity_key_id},
                         {"effective_at", stored_instant_text(body.effective_at)}}));
  }
}

// Has its own insert instead of using insert_widening, because a listing carries a `listed` flag,
// has no joined_at, role or cosignatures, and takes its stamp from a single column.
void SqliteDirectory::put_community_membership_listing(
    const records::SignedCommunityMembershipListing& offered) const {
  if (held_already(*this, EnvelopeKind::CommunityMembershipListing, offered)) return;
  const auto row = store::admit_community_membership_listing(*this, offered, base::Instant::now());
  const records::CommunityMembershipListing& body = row.community_membership_listing;
  // Declared outside the try block so the index entry can be written after it. Inside, an
  // exception from the index step would be reported as a failed insert.
  bool stored = false;
  try {
    // The listing's serve position is its own admitted_at alone: the column is always set.
    stored = backend_->run_writer_task([&](Connection& writer) {
      const base::Instant admitted_at = select_max_timestamp(
          writer, "federation_community_membership_listings", "admitted_at");
      Statement statement = prepare_with_parameters(writer, kInsertListing, 9);
      statement.bind(1, body.community_key_id)
          .bind(2, body.member_key_id)
          .bind(3, stored_instant_text(body.effective_at))
          .bind(4, body.listed)
          .bind(5, body.persist_row_hash)
          .bind(6, row.authority_key_id)
          .bind(7, row.scrub_signature_classical)
          .bind(8, row.scrub_signature_pqc)
          .bind(9, stored_instant_text(admitted_at));
      statement.run();
      // 0 means the triple was already stored; the call then succeeds without touching the wire
      // index.
      return writer.changes() == 1;
    });
  } catch (const FederationError&) {
    throw;
  } catch (const SqliteError& error) {
    // A foreign key (room or member key not held) or the `listed` check.
    if ((error.code() & 0xff) == kSqliteConstraint) {
      // Reported as an invalid argument because the offered row broke a constraint, while the two
      // handlers' other failures count as backend errors. A duplicate triple does not get here, as
      // the conflict clause absorbs it.
      throw FederationError::invalid_argument(
          std::string("constraint violated on community_membership_listing insert: ") +
          error.what());
    }
    throw FederationError::backend(std::string("insert community_membership_listing: ") +
                                   error.what());
  } catch (const std::exception& error) {
    // Catches what is not an SqliteError. It has to stay last: handlers are tried in order, and
    // this one would otherwise also take the errors treated separately above.
    throw FederationError::backend(std::string("insert community_membership_listing: ") +
                                   error.what());
  }
  if (stored) {
    upsert_signed_wire_index(*backend_, wire_content_hash_source(*this),
                             store::kMembershipListingKind,
                             store::membership_listing_record_key(body));
  }
}

// Writes an event on its own, outside any membership write. The attribution check and the detail
// text come before the writer task, so an event refused there leaves no row, and that error
// reaches the caller without the "record_hard_case" prefix.
void SqliteDirectory::record_hard_case(const records::HardCaseEvent& event) const {
  federation::rules::check_admin_action_attribution(event);
  const std::string detail = federation::rules::hard_case_detail_text(event);
  try {
    backend_->run_writer_task(
        [&](Connection& writer) { insert_hard_case_event(writer, event, detail); });
  } catch (const FederationError&) {
    throw;
  } catch (const std::exception& error) {
    // Unlike the membership inserts, a constraint failure gets no treatment of its own here:
    // whatever is not already a FederationError becomes a backend error.
    throw FederationError::backend(std::string("record_hard_case: ") + error.what());
  }
}

// Returns events newest first. `kind` is filtered in SQL and `since` afterwards on the parsed
// instants, so the read loads every row of the kind, however narrow the time range. `since` is
// inclusive: an event emitted exactly then is kept.
std::vector<records::HardCaseEvent> SqliteDirectory::list_hard_case_events(
    std::optional<std::string_view> kind, const std::optional<base::Instant>& since) const {
  std::vector<records::HardCaseEvent> events =
      backend_->read_operation("list_hard_case_events: ", [&](Connection& connection) {
        Statement select = prepare_with_parameters(connection, kSelectHardCases, 1);
        // An absent kind binds NULL, which switches the filter off.
        select.bind(1, kind);
        std::vector<records::HardCaseEvent> out;
        while (select.step()) {
          records::HardCaseEvent event;
          event.event_id = select.column_text(0);
          event.kind = select.column_text(1);
          event.target_key_id = select.column_optional_text(2);
          event.subject_key_id = select.column_optional_text(3);
          // A ledger read never fails on a row that someone wrote past this store: a detail
          // that is not JSON reads as an empty object, an unreadable time as the read's now.
          try {
            event.detail = base::json::parse(select.column_text(4));
          } catch (const base::json::ParseError&) {
            event.detail = base::json::Object{};
          }
          try {
            event.emitted_at = base::parse_rfc3339(select.column_text(5));
          } catch (const base::InstantParseError&) {
            // The row gets a new time on each read, so it passes any `since` in the past and sorts
            // near the front of the list.
            event.emitted_at = base::Instant::now();
          }
          out.push_back(std::move(event));
        }
        return out;
      });
  // Stored instants vary in fraction width, so their texts do not sort as instants do.
  std::erase_if(events, [&](const records::HardCaseEvent& e) { return since && e.emitted_at < *since; });
  // Equal instants fall back to the event id, also descending, so the order does not depend on how
  // SQLite returned the rows. Two events of the same instant with ids "a1" and "a2" come out as
  // "a2", "a1".
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
    if (a.emitted_at != b.emitted_at) return a.emitted_at > b.emitted_at;
    return a.event_id > b.event_id;
  });
  return events;
}

}  // namespace fenra::store::sqlite
