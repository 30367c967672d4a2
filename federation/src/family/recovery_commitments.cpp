/*
 * Checks that an accord version's seats and the recovery commitments in its charter match. The
 * charter is found among the attestations for the family by its row hash, and the recovery
 * statements supply the holders who left or took a seat. The comparison itself is a pure function
 * that returns a refusal, which the directory-reading caller turns into a thrown CharterInvalid.
 */
#include "fenra/federation/family/recovery_commitments.hpp"

#include <utility>

#include "fenra/federation/accord/accord_recovery.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/rostered_cohort.hpp"

namespace fenra::federation::family {

namespace {

// Shared by two refusals: a version that names no charter, and a seat the charter does not cover.
constexpr std::string_view kMissing = "accord_recovery_commitment_missing";

// Never returns, so code after a guarded call may rely on the guard, as the later dereference of
// the charter envelope does.
[[noreturn]] void refuse(std::string_view code, std::string text) {
  throw records::FederationError(
      records::federation_error::CharterInvalid{std::string(code) + ": " + std::move(text)});
}

// A statement member that is not a text counts as the empty key id.
std::string holder_of(const base::json::Value& statement, std::string_view member) {
  const base::json::Value* value = statement.find(member);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// The charter's commitments; anything but an object of texts is no commitments at all.
std::map<std::string, std::string, std::less<>> commitments_of(const base::json::Value& envelope) {
  std::map<std::string, std::string, std::less<>> commitments;
  const base::json::Value* member = envelope.find("recovery_commitments");
  if (member == nullptr || !member->is_object()) return commitments;
  for (const auto& [key, value] : member->as_object()) {
    // One value that is not a text discards the entries already collected too. Seats are then
    // covered only if a recovery statement names them as new holder.
    if (!value.is_string()) return {};
    commitments.insert_or_assign(key, value.as_string());
  }
  return commitments;
}

}  // namespace

// Checks both directions and returns the first mismatch. Take seats A and C, commitments for A and
// B, old holder B and new holder C: A is committed, C came in by recovery, and B's leftover
// commitment is explained by its former seat, so the result is none. Without B among the old
// holders, its commitment is a stray.
std::optional<CommitmentRefusal> recovery_commitments_cover_seats(
    const std::map<std::string, std::string, std::less<>>& commitments,
    const std::vector<std::string>& seats, const std::set<std::string, std::less<>>& old_holders,
    const std::set<std::string, std::less<>>& new_holders) {
  std::set<std::string_view> seated;
  for (const std::string& seat : seats) {
    seated.insert(seat);
    // A holder seated through recovery may be absent from the charter, as the charter can predate
    // that recovery.
    if (commitments.contains(seat) || new_holders.contains(seat)) continue;
    return CommitmentRefusal{std::string(kMissing),
                             "holder " + seat +
                                 " has no recovery commitment in the charter the version names "
                                 "(VR 4.2.6: committed in the charter at seating)"};
  }
  // Runs after the seat loop because it needs `seated` complete.
  for (const auto& [key, commitment] : commitments) {
    if (seated.contains(key) || old_holders.contains(key)) continue;
    return CommitmentRefusal{"accord_recovery_commitment_stray",
                             "the charter commits a recovery key for " + key +
                                 ", which holds no seat"};
  }
  return std::nullopt;
}

void check_accord_recovery_commitments(const FederationDirectory& directory,
                                       const records::SignedFamily& version,
                                       const std::optional<base::json::Value>& recovery_statement) {
  const records::Family& family = version.family;
  if (family.charter_digest.empty()) {
    refuse(kMissing, "the accord's version names no charter, so no holder has a recovery "
                     "commitment");
  }
  std::optional<base::json::Value> charter_envelope;
  // The charter is picked by hash equality alone, so the version is judged against exactly the row
  // it names and not against a later one.
  for (const records::Attestation& row : directory.list_attestations_for(family.family_key_id)) {
    if (row.persist_row_hash == family.charter_digest) {
      charter_envelope = row.attestation_envelope;
      break;
    }
  }
  if (!charter_envelope) {
    refuse("accord_charter_not_held",
           "the charter " + family.charter_digest +
               " the version names is not held here (retryable: it may not have arrived)");
  }
  const auto commitments = commitments_of(*charter_envelope);

  std::vector<base::json::Value> history =
      accord::list_accord_recovery_statements(directory, family.family_key_id);
  // The statement passed in counts like the listed ones, so the holder it seats is covered in this
  // same check.
  if (recovery_statement) history.push_back(*recovery_statement);
  std::set<std::string, std::less<>> old_holders;
  std::set<std::string, std::less<>> new_holders;
  // The sets accumulate over the whole history, so a seat recovered several times still has its
  // earlier holders recognised.
  for (const base::json::Value& statement : history) {
    old_holders.insert(holder_of(statement, "old_holder_key_id"));
    new_holders.insert(holder_of(statement, "new_holder_key_id"));
  }

  std::vector<std::string> seats;
  seats.reserve(family.members.size());
  for (const records::FamilyMember& member : family.members) seats.push_back(member.key_id);
  if (auto refusal = recovery_commitments_cover_seats(commitments, seats, old_holders, new_holders)) {
    refuse(refusal->code, std::move(refusal->text));
  }
}

}  // namespace fenra::federation::family
