// Families, communities and their membership rows on SQLite: the trusted-local family insert and
// the reads by key and by member. Each read borrows one connection for its one statement; the
// family insert checks everything it can before it takes the writer, so a refused family writes
// nothing, and the insert itself is a single statement.

#include "fenra/store/sqlite/sql/groups.hpp"

#include <string>
#include <string_view>

#include "fenra/codecs/roster.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/codecs/supersede_proof.hpp"
#include "fenra/federation/family/replicated_family_amendment.hpp"
#include "fenra/federation/replication_policy/row_checks.hpp"
#include "fenra/federation/rules/consensus_protocol_shape.hpp"
#include "fenra/federation/rules/refusals.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/group_version.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/roster_signers.hpp"
#include "fenra/store/common/community_apply.hpp"
#include "fenra/store/common/family_apply.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/wire_index.hpp"
#include "sql/record_writes.hpp"

namespace fenra::store::sqlite {

namespace {

using records::FederationError;

// Runs `body(Connection&)` on the read path and turns a store failure into the operation's
// backend error; directory errors raised inside pass unchanged.
template <typename Body>
auto read_with_prefix(SqliteBackend& backend, std::string_view prefix, Body&& body) {
  // Handlers are tried in order, so the one for FederationError has to stay ahead of the
  // base::Error one: an error that matches both keeps its own kind and text instead of being
  // rewrapped as a backend error.
  try {
    return backend.run_reader_task(std::forward<Body>(body));
  } catch (const FederationError&) {
    // A bare rethrow passes on the original exception object, so its dynamic type and kind
    // survive.
    throw;
  } catch (const base::Error& e) {
    // The prefix is a view, so it is copied into a string before the text is appended. With the
    // prefix "lookup_family: " and the store text "disk I/O error", the caller sees the backend
    // error "lookup_family: disk I/O error".
    throw FederationError::backend(std::string(prefix) + e.what());
  }
}

}  // namespace

// Supplies the SQLite half of a family put as two callbacks and leaves the sequence to
// store::put_replicated_family, which decides whether and when each one runs. The callbacks reach
// this directory through a captured pointer, so they must not be kept beyond the call.
void SqliteDirectory::put_family(const records::SignedFamily& offered) const {
  store::FamilyFoundingWrites writes;
  writes.store_authority_signature = [&](const records::SignedFamily& row) {
    // The whole update, including both JSON texts, is built before the writer is taken. An
    // encoding failure therefore leaves this callback without having written anything, and the
    // writer is not held during serialization.
    FamilyAuthorityUpdate update;
    update.family_key_id = row.family.family_key_id;
    update.authority_key_id = row.authority_key_id;
    update.scrub_signature_classical = row.scrub_signature_classical;
    update.scrub_signature_pqc = row.scrub_signature_pqc;
    // The proof is optional: without one, update.supersede_proof keeps its default value and the
    // serializer is not called.
    if (row.supersede_proof) {
      update.supersede_proof = store::backend_text_error("supersede_proof serialize", [&] {
        return codecs::write_supersede_proof(*row.supersede_proof);
      });
    }
    // Unlike the proof, the co-signatures are encoded on each call, so an empty list is also
    // passed on as encoded text rather than left out.
    update.cosignatures = store::backend_text_error(
        "cosignatures encode", [&] { return codecs::write_cosignatures(row.cosignatures); });
    try {
      // The update is captured by reference, which holds because the writer task is finished or
      // has thrown before this callback returns.
      backend_->run_writer_task(
          [&](Connection& writer) { update_family_authority(writer, update); });
    } catch (const FederationError&) {
      throw;
    } catch (const base::Error& e) {
      throw FederationError::backend(std::string("store family authority signature: ") + e.what());
    }
  };
  // The index entry is addressed by the family kind plus the record key built from family_key_id,
  // so this key must be derived the same way wherever the entry is written or looked up.
  writes.refresh_wire_index = [&](std::string_view family_key_id) {
    upsert_signed_wire_index(*backend_, wire_content_hash_source(*this), store::kFamilyKind,
                             store::family_record_key(family_key_id));
  };
  store::put_replicated_family(*this, offered, writes);
}

// The community row write: one closure on the writer takes the serve position, inserts the row
// unless its id is taken, and otherwise reads the stored hash back.
store::CommunityWriteOutcome SqliteDirectory::insert_signed_community(
    const records::SignedCommunity& offered) const {
  const records::Community& community = offered.community;
  // The column texts are computed from the offered row before the writer is taken. The
  // persist_row_hash among them is used twice: as the stored column, and below as the value a
  // repeated put is compared with.
  const store::CommunityColumnTexts texts = store::community_column_texts(offered);
  CommunityInsert row;
  // The row holds a pointer, not a copy, so offered has to outlive the writer task; it does, since
  // the task completes within this call.
  row.signed_community = &offered;
  // SQLite keeps a roster with its instants in the stored form.
  row.members_json = store::backend_text_error(
      "members serialize", [&] { return write_members_json(community.members); });
  row.policy_blob_json = texts.policy_blob;
  row.persist_row_hash = texts.persist_row_hash;
  row.supersede_proof_json = texts.supersede_proof;
  row.cosignatures_json = texts.cosignatures;
  row.lineage_json = texts.lineage;
  // Carries the result out of the writer task: empty means this call inserted the row, a value is
  // the hash of the row that already held the id.
  std::optional<std::string> stored_hash;
  try {
    // The return type is spelled out because the closure returns both std::nullopt and an optional
    // string, from which no single type could be deduced.
    stored_hash = backend_->run_writer_task([&](Connection& writer) -> std::optional<std::string> {
      if (insert_community_or_ignore(writer, row)) return std::nullopt;
      // Reading the hash on the same writer connection, in the same closure as the ignored insert,
      // compares against the row that caused the insert to be ignored.
      std::optional<std::string> stored =
          select_community_row_hash(writer, community.community_key_id);
      // No insert and no stored row is a contradiction. It must throw, because returning the empty
      // optional would be read below as a successful insert.
      if (!stored) throw FederationError::backend("community re-read: no row");
      return stored;
    });
  } catch (const FederationError&) {
    throw;
  } catch (const base::Error& e) {
    const std::string text = e.what();
    // The cause is recognised by its text: SQLite reports "FOREIGN KEY constraint failed" when a
    // referenced row is missing. That is the caller's input and becomes invalid_argument, while
    // other store failures stay backend errors.
    if (text.find("FOREIGN KEY") != std::string::npos) {
      throw FederationError::invalid_argument("FK constraint violated on community insert: " +
                                              text);
    }
    throw FederationError::backend("insert community: " + text);
  }
  // The id was taken, so the verdict comes from comparing the two hashes in check_community_reput.
  // This path returns before the index update, as no row was written.
  if (stored_hash) {
    return store::check_community_reput(community.community_key_id, *stored_hash,
                                        texts.persist_row_hash);
  }
  // Reached only after a fresh insert whose writer task has returned, so the index is updated for
  // a row that is already in the table.
  upsert_signed_wire_index(*backend_, wire_content_hash_source(*this), store::kCommunityKind,
                           store::community_record_key(community.community_key_id));
  return store::CommunityWriteOutcome::inserted;
}

// The outcome is discarded because this operation returns nothing; a refusal reaches the caller as
// an exception. The shared function gets the row write as a callback and is told that the row came
// in through the local door.
void SqliteDirectory::put_community(const records::SignedCommunity& community) const {
  (void)store::write_offered_community(
      *this, community, store::CommunityDoor::local,
      [this](const records::SignedCommunity& row) { return insert_signed_community(row); });
}

// Uses the same insert_signed_community callback as put_community but goes through the replicated
// path, and returns the outcome instead of dropping it.
records::ReplicatedCommunityOutcome SqliteDirectory::apply_replicated_community(
    const records::SignedCommunity& community) const {
  return store::apply_replicated_community_row(
      *this, community,
      [this](const records::SignedCommunity& row) { return insert_signed_community(row); });
}

void SqliteDirectory::put_family_local(const records::Family& family) const {
  // Both checks come before the hash, the member text and the writer, so a bad protocol form or an
  // unregistered member ends the call with nothing written.
  federation::replication_policy::check_consensus_protocol_form(family.consensus_protocol);
  federation::family::check_family_members_registered(*this, family);
  FamilyInsert row;
  // Only the address is stored; family stays alive because the insert finishes before this
  // function returns.
  row.family = &family;
  // The backend's hash replaces whatever the caller supplied.
  row.persist_row_hash = codecs::family_row_hash(family);
  row.members_json = write_members_json(family.members);
  try {
    backend_->run_writer_task([&](Connection& writer) { insert_family(writer, row); });
  } catch (const base::Error& e) {
    throw FederationError::backend(std::string("insert family: ") + e.what());
  }
}

std::optional<records::Family> SqliteDirectory::lookup_family(
    std::string_view family_key_id) const {
  // The key view is captured by reference and not copied. That is sound because the read ends
  // before the function returns.
  return read_with_prefix(*backend_, "lookup_family: ", [&](Connection& connection) {
    return select_family(connection, family_key_id);
  });
}

std::vector<records::Family> SqliteDirectory::list_families_for_member(
    std::string_view member_identity_key_id) const {
  return read_with_prefix(*backend_, "list_families_for_member: ", [&](Connection& connection) {
    return select_families_for_member(connection, member_identity_key_id);
  });
}

std::optional<records::Community> SqliteDirectory::lookup_community(
    std::string_view community_key_id) const {
  return read_with_prefix(*backend_, "lookup_community: ", [&](Connection& connection) {
    return select_community(connection, community_key_id);
  });
}

std::optional<records::SignedCommunity> SqliteDirectory::lookup_signed_community(
    std::string_view community_key_id) const {
  return read_with_prefix(*backend_, "lookup signed community: ", [&](Connection& connection) {
    return select_signed_community(connection, community_key_id);
  });
}

std::vector<records::Community> SqliteDirectory::list_communities_for_member(
    std::string_view member_key_id) const {
  return read_with_prefix(*backend_, "list_communities_for_member: ", [&](Connection& connection) {
    return select_communities_for_member(connection, member_key_id);
  });
}

std::vector<records::FamilyMembershipRevocation>
SqliteDirectory::list_family_membership_revocations_for(std::string_view family_key_id) const {
  // The existence of the family is not checked first, in contrast to family_roster_signers, which
  // refuses a key that names no group.
  return read_with_prefix(*backend_,
                          "list_family_membership_revocations_for: ", [&](Connection& connection) {
                            return select_family_membership_revocations(connection, family_key_id);
                          });
}

std::vector<records::FamilyMembershipWidening>
SqliteDirectory::list_family_membership_widenings_for(std::string_view family_key_id) const {
  return read_with_prefix(*backend_,
                          "list_family_membership_widenings_for: ", [&](Connection& connection) {
                            return select_family_membership_widenings(connection, family_key_id);
                          });
}

std::vector<records::CommunityMembershipRevocation>
SqliteDirectory::list_community_membership_revocations_for(
    std::string_view community_key_id) const {
  return read_with_prefix(
      *backend_, "list_community_membership_revocations_for: ", [&](Connection& connection) {
        return select_community_membership_revocations(connection, community_key_id);
      });
}

std::vector<records::CommunityMembershipWidening>
SqliteDirectory::list_community_membership_widenings_for(std::string_view community_key_id) const {
  return read_with_prefix(
      *backend_, "list_community_membership_widenings_for: ", [&](Connection& connection) {
        return select_community_membership_widenings(connection, community_key_id);
      });
}

std::vector<records::CommunityMembershipListing>
SqliteDirectory::list_community_membership_listings_for(std::string_view community_key_id) const {
  return read_with_prefix(
      *backend_, "list_community_membership_listings_for: ", [&](Connection& connection) {
        return select_community_membership_listings(connection, community_key_id);
      });
}

// The three statements run one after another on one connection without an enclosing
// transaction: a change committed between them may be seen by the later ones only.
records::RosterSigners SqliteDirectory::family_roster_signers(
    std::string_view family_key_id) const {
  std::optional<records::RosterSigners> signers =
      read_with_prefix(*backend_, "family_roster_signers: ", [&](Connection& connection) {
        return select_roster_signers(connection, GroupKind::kFamily, family_key_id);
      });
  // An empty result means no such group and becomes a refusal. The throw sits outside
  // read_with_prefix, after the read has ended, so the refusal carries no read prefix.
  if (!signers) {
    throw federation::rules::names_unknown_group("family_roster_signers", "family_key_id",
                                                 family_key_id);
  }
  // Returning *signers directly would copy, since only a whole local object is moved implicitly;
  // the explicit move takes the roster out of the optional, which was just checked to hold one.
  return std::move(*signers);
}

records::RosterSigners SqliteDirectory::community_roster_signers(
    std::string_view community_key_id) const {
  std::optional<records::RosterSigners> signers =
      read_with_prefix(*backend_, "community_roster_signers: ", [&](Connection& connection) {
        return select_roster_signers(connection, GroupKind::kCommunity, community_key_id);
      });
  if (!signers) {
    throw federation::rules::names_unknown_group("community_roster_signers", "community_key_id",
                                                 community_key_id);
  }
  return std::move(*signers);
}

std::vector<records::GroupVersion> SqliteDirectory::list_group_versions(
    const records::Cohort& cohort, std::string_view group_key_id) const {
  // The self cohort is refused before a connection is borrowed, so select_group_versions is not
  // called with it.
  if (cohort == records::Cohort::self) {
    throw FederationError::invalid_argument(
        "list_group_versions: the `self` cohort is not versioned");
  }
  return read_with_prefix(*backend_, "list_group_versions: ", [&](Connection& connection) {
    return select_group_versions(connection, cohort, group_key_id);
  });
}

}  // namespace fenra::store::sqlite
