// MemoryDirectory: identity occurrences and their revocations. The trusted-local occurrence
// write keeps one current row per (identity, occurrence) pair and appends every admitted
// assertion to the history; a signed current row is never replaced by it. The trusted-local
// revocation write records one revocation per pair, as the SQL stores' key does, and retires the
// occurrence's unsigned Reticulum route in the same hold. The reads copy what they select under
// one hold and sort the copies (stable sorts, byte order).
//
// Stamps: kind "IdentityOccurrence" and "IdentityOccurrenceRevocation", content key the two key
// ids joined by a line feed; a row without one counts with its asserted_at (revoked_at).

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "directory/occurrence_rows.hpp"
#include "directory/stamps.hpp"
#include "fenra/codecs/identity_occurrence_revocation.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/row_hash.hpp"
#include "fenra/store/common/occurrence_write.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

using records::FederationError;

// Each write prepares its row outside the lock, then in one hold tests the keys, decides what may
// change and stamps what it stores; an occurrence's route is written after that hold. Current
// rows, their signatures and revocations sit in separate maps under the same (identity,
// occurrence) pair, and an entry in the signature map is what marks a current row as signed. A
// revocation leaves the occurrence row where it is, and the occurrence reads do not consult
// revocations.
constexpr std::string_view kOccurrenceKind = "IdentityOccurrence";
constexpr std::string_view kRevocationKind = "IdentityOccurrenceRevocation";

base::Instant occurrence_own(const records::IdentityOccurrence& o) { return o.asserted_at; }
base::Instant revocation_own(const records::IdentityOccurrenceRevocation& r) {
  return r.revoked_at;
}

// Within one identity the occurrence keys are distinct, since the map holds one row per pair, so
// this comparison alone settles the order of such a list.
bool by_occurrence_key(const records::IdentityOccurrence& a, const records::IdentityOccurrence& b) {
  return a.occurrence_key_id < b.occurrence_key_id;
}

}  // namespace

// Ends in one of three ways: a throw, an assertion kept in the history only because the pair is
// signed, or a stored current row. Times are not compared here, unlike in the signed write: over
// an unsigned row asserted at 10:00, a local assertion of 09:00 still becomes the current row.
void MemoryDirectory::put_identity_occurrence_local(
    const records::IdentityOccurrence& occurrence) const {
  check_local_occurrence(occurrence);
  records::IdentityOccurrence row = occurrence;
  // The backend's hash replaces whatever the caller supplied.
  row.persist_row_hash = codecs::identity_occurrence_row_hash(occurrence);
  // Projected before the hold: a binding that cannot project refuses the write before anything
  // of it is stored, its assertion in the history included, as on every store.
  std::optional<records::TransportDestination> route;
  if (occurrence.transport_binding) {
    route = project_route(*occurrence.transport_binding, occurrence.occurrence_key_id,
                          occurrence.asserted_at);
  }
  const TextPair pair{occurrence.identity_key_id, occurrence.occurrence_key_id};
  const bool signed_row = backend_->with_state([&](MemoryState& state) {
    // Both key tests come before the first change to the state, so a write refused for an unknown
    // key leaves no history entry. The prefix tells the two failures apart, as in "identity_key_id
    // k1 does not exist in federation_keys".
    require_occurrence_key(state, "identity_key_id ", occurrence.identity_key_id);
    require_occurrence_key(state, "occurrence_key_id ", occurrence.occurrence_key_id);
    records::IdentityOccurrenceHistoryRow assertion;
    assertion.identity_key_id = occurrence.identity_key_id;
    assertion.occurrence_key_id = occurrence.occurrence_key_id;
    assertion.asserted_at = occurrence.asserted_at;
    assertion.valid_until = occurrence.valid_until;
    // A repeated local assertion enters the history once. valid_until is not part of the match: a
    // repeat with the same asserted_at and another valid_until adds no entry, although it can
    // still replace the current row below. Entries with an attester never match, so a signed
    // assertion of the same instant does not hide a local one.
    const bool held = std::any_of(
        state.identity_occurrence_history.begin(), state.identity_occurrence_history.end(),
        [&](const records::IdentityOccurrenceHistoryRow& h) {
          return h.identity_key_id == assertion.identity_key_id &&
                 h.occurrence_key_id == assertion.occurrence_key_id &&
                 h.asserted_at == assertion.asserted_at && !h.attesting_key_id;
        });
    if (!held) state.identity_occurrence_history.push_back(std::move(assertion));
    // Returns after the history entry is settled but before a stamp is drawn, so the signed row
    // keeps both its content and its stamp.
    if (state.identity_occurrence_signatures.contains(pair)) return true;
    const base::Instant stamp = next_occurrence_stamp<records::IdentityOccurrence>(
        state, kOccurrenceKind, state.identity_occurrences, occurrence_own, backend_->now());
    // The move spends `row`; the pair and the route were built from `occurrence`, so nothing after
    // this depends on it.
    state.identity_occurrences.insert_or_assign(pair, std::move(row));
    memory_table_upsert(state, kOccurrenceKind, occurrence_stamp_key(pair), stamp);
    return false;
  });
  if (signed_row) return;  // a trusted-local write never replaces a signed row
  // Runs as a write of its own after the hold: if it throws, the occurrence and its history entry
  // are already stored.
  if (route) put_transport_destination(*route);
}

// Admission yields the row, its attester and an optional route, or nothing, in which case the call
// returns without writing. An admitted assertion reaches the history even when it is too old to
// become the current row; `changed` then keeps the route and the wire index from following an
// assertion that did not win.
void MemoryDirectory::put_identity_occurrence(
    const records::SignedIdentityOccurrence& occurrence) const {
  const std::optional<store::SignedOccurrenceWrite> admitted =
      store::admit_offered_occurrence(*this, occurrence);
  if (!admitted) return;
  const records::IdentityOccurrence& row = admitted->row;
  const TextPair pair{row.identity_key_id, row.occurrence_key_id};
  const bool changed = backend_->with_state([&](MemoryState& state) {
    require_occurrence_key(state, "identity_key_id ", row.identity_key_id);
    require_occurrence_key(state, "occurrence_key_id ", row.occurrence_key_id);
    // The attester is part of the match here: two attesters asserting the same pair at the same
    // instant leave two entries, while a repeat from one of them adds none.
    const bool held = std::any_of(
        state.identity_occurrence_history.begin(), state.identity_occurrence_history.end(),
        [&](const records::IdentityOccurrenceHistoryRow& h) {
          return h.identity_key_id == row.identity_key_id &&
                 h.occurrence_key_id == row.occurrence_key_id && h.asserted_at == row.asserted_at &&
                 h.attesting_key_id == admitted->attesting_key_id;
        });
    if (!held) {
      records::IdentityOccurrenceHistoryRow assertion;
      assertion.identity_key_id = row.identity_key_id;
      assertion.occurrence_key_id = row.occurrence_key_id;
      assertion.asserted_at = row.asserted_at;
      assertion.valid_until = row.valid_until;
      assertion.attesting_key_id = admitted->attesting_key_id;
      state.identity_occurrence_history.push_back(std::move(assertion));
    }
    // With a current row asserted at 10:00, an offer of 09:00 or 10:00 stops here and one of 10:01
    // goes on. The test does not ask whether the current row is signed, so an unsigned row of
    // equal or later time also stays, and the pair remains unsigned.
    const auto current = state.identity_occurrences.find(pair);
    if (current != state.identity_occurrences.end() &&
        !(current->second.asserted_at < row.asserted_at)) {
      return false;  // only a strictly later assertion replaces the current row
    }
    // Must follow the time test and share the hold with the row below. Stored earlier, the
    // signature of a refused older offer would stand beside a newer row it does not cover. From
    // here on the pair counts as signed, and local writes no longer replace its row.
    state.identity_occurrence_signatures.insert_or_assign(
        pair, OccurrenceSignature{admitted->attesting_key_id, occurrence.signed_envelope,
                                  occurrence.signature});
    // Drawn and recorded in the same hold, so no other write can come between choosing the stamp
    // and storing it.
    const base::Instant stamp = next_occurrence_stamp<records::IdentityOccurrence>(
        state, kOccurrenceKind, state.identity_occurrences, occurrence_own, backend_->now());
    state.identity_occurrences.insert_or_assign(pair, row);
    memory_table_upsert(state, kOccurrenceKind, occurrence_stamp_key(pair), stamp);
    return true;
  });
  // Outside the hold, only when the row was inserted or replaced: a failing route write fails the
  // call with the occurrence stored and unindexed; the index absorbs its own failures.
  if (changed) {
    if (admitted->route) put_transport_destination(*admitted->route);
    backend_->upsert_signed_wire_index(kOccurrenceKind, store::occurrence_record_key(row),
                                       store::wire_content_hash_source(*this));
  }
}

// Returns signed and unsigned rows alike, revoked pairs included; a caller that cares about
// revocation has to read the revocations as well. An identity with no rows gives an empty list.
std::vector<records::IdentityOccurrence> MemoryDirectory::list_identity_occurrences_for(
    std::string_view identity_key_id) const {
  std::vector<records::IdentityOccurrence> out =
      backend_->with_state([&](const MemoryState& state) {
        std::vector<records::IdentityOccurrence> rows;
        for (const auto& [pair, row] : state.identity_occurrences) {
          if (pair.first == identity_key_id) rows.push_back(row);
        }
        return rows;
      });
  std::stable_sort(out.begin(), out.end(), by_occurrence_key);
  return out;
}

std::vector<records::SignedIdentityOccurrence>
MemoryDirectory::list_signed_identity_occurrences_for(std::string_view identity_key_id) const {
  std::vector<records::SignedIdentityOccurrence> out =
      backend_->with_state([&](const MemoryState& state) {
        std::vector<records::SignedIdentityOccurrence> rows;
        for (const auto& [pair, row] : state.identity_occurrences) {
          if (pair.first != identity_key_id) continue;
          const auto signature = state.identity_occurrence_signatures.find(pair);
          // Without a signature entry there is no attester, envelope or signature to fill the
          // result with, so the unsigned row is left out rather than returned half empty.
          if (signature == state.identity_occurrence_signatures.end()) continue;
          rows.push_back(records::SignedIdentityOccurrence{row, signature->second.attesting_key_id,
                                                           signature->second.signed_envelope,
                                                           signature->second.signature});
        }
        return rows;
      });
  std::stable_sort(
      out.begin(), out.end(),
      [](const records::SignedIdentityOccurrence& a, const records::SignedIdentityOccurrence& b) {
        return by_occurrence_key(a.identity_occurrence, b.identity_occurrence);
      });
  return out;
}

// One occurrence key can be bound to several identities, so this may return more than one row; the
// lookup below picks a single one by precedence.
std::vector<records::IdentityOccurrence>
MemoryDirectory::list_identity_occurrences_by_occurrence_key(
    std::string_view occurrence_key_id) const {
  std::vector<records::IdentityOccurrence> out =
      backend_->with_state([&](const MemoryState& state) {
        std::vector<records::IdentityOccurrence> rows;
        for (const auto& [pair, row] : state.identity_occurrences) {
          if (pair.second == occurrence_key_id) rows.push_back(row);
        }
        return rows;
      });
  std::stable_sort(out.begin(), out.end(),
                   [](const records::IdentityOccurrence& a, const records::IdentityOccurrence& b) {
                     return a.identity_key_id < b.identity_key_id;
                   });
  return out;
}

std::optional<records::IdentityOccurrence> MemoryDirectory::lookup_identity_for_occurrence(
    std::string_view occurrence_key_id) const {
  // The binding to another identity before the key's self-binding, then the latest assertion,
  // then the smallest identity key id.
  return backend_->with_state([&](const MemoryState& state) {
    // Points into the map, so it is valid only during the hold; the return statement copies the
    // row before the lock is released.
    const records::IdentityOccurrence* best = nullptr;
    // False orders before true, so a self-binding ranks last. For key K with rows (K, K) at 12:00,
    // (B, K) at 10:00 and (A, K) at 10:00, the self-binding loses despite its later time, and A
    // wins the tie with B by the smaller identity key id.
    const auto rank = [](const records::IdentityOccurrence& o) {
      return o.identity_key_id == o.occurrence_key_id;
    };
    for (const auto& [pair, row] : state.identity_occurrences) {
      if (pair.second != occurrence_key_id) continue;
      if (best == nullptr || rank(row) < rank(*best) ||
          (rank(row) == rank(*best) && (row.asserted_at > best->asserted_at ||
                                        (row.asserted_at == best->asserted_at &&
                                         row.identity_key_id < best->identity_key_id)))) {
        best = &row;
      }
    }
    return best ? std::optional<records::IdentityOccurrence>(*best) : std::nullopt;
  });
}

// Covers the key under every identity and includes assertions that never became the current row,
// because both writes append to the history before they decide on replacement.
std::vector<records::IdentityOccurrenceHistoryRow>
MemoryDirectory::list_identity_occurrence_history_by_occurrence(
    std::string_view occurrence_key_id) const {
  std::vector<records::IdentityOccurrenceHistoryRow> out =
      backend_->with_state([&](const MemoryState& state) {
        std::vector<records::IdentityOccurrenceHistoryRow> rows;
        for (const records::IdentityOccurrenceHistoryRow& row : state.identity_occurrence_history) {
          if (row.occurrence_key_id == occurrence_key_id) rows.push_back(row);
        }
        return rows;
      });
  sort_occurrence_history(out);
  return out;
}

// Only the two keys have to exist: a pair can be revoked with no occurrence row held for it. No
// signature parts are stored, so the signed revocation lists pass over this row.
void MemoryDirectory::put_identity_occurrence_revocation_local(
    const records::IdentityOccurrenceRevocation& revocation) const {
  records::IdentityOccurrenceRevocation row = revocation;
  // The backend's hash replaces whatever the caller supplied.
  row.persist_row_hash =
      records::compute_persist_row_hash(codecs::identity_occurrence_revocation_value(revocation));
  const TextPair pair{revocation.identity_key_id, revocation.occurrence_key_id};
  backend_->with_state([&](MemoryState& state) {
    require_occurrence_key(state, "", revocation.identity_key_id);
    require_occurrence_key(state, "", revocation.occurrence_key_id);
    // One revocation per pair, where the relational stores answer with their unique key.
    if (state.identity_occurrence_revocations.contains(pair)) {
      // Thrown before anything changes, so the first revocation, its stamp and the route stay as
      // they were. Test and insert share one hold, so two concurrent calls cannot both pass.
      throw records::FederationError::invalid_argument(
          "identity_occurrence_revocation already recorded for (" + pair.first + ", " +
          pair.second +
          ") \u2014 a second local revocation write is refused (parity with sqlite/postgres "
          "unique-key error, #541)");
    }
    const base::Instant stamp = next_occurrence_stamp<records::IdentityOccurrenceRevocation>(
        state, kRevocationKind, state.identity_occurrence_revocations, revocation_own,
        backend_->now());
    // Has to run before the next line moves `row` away: it reads the occurrence key and revoked_at
    // from it, and with a moved-from key it could miss the route to retire.
    retire_revoked_route(state, row, backend_->now());
    state.identity_occurrence_revocations.emplace(pair, std::move(row));
    memory_table_upsert(state, kRevocationKind, occurrence_stamp_key(pair), stamp);
  });
}

// Local and signed revocations come back together, since both writes fill the same map; nothing in
// the result tells which had signature parts.
std::vector<records::IdentityOccurrenceRevocation>
MemoryDirectory::list_identity_occurrence_revocations_for(std::string_view identity_key_id) const {
  std::vector<records::IdentityOccurrenceRevocation> out =
      backend_->with_state([&](const MemoryState& state) {
        std::vector<records::IdentityOccurrenceRevocation> rows;
        for (const auto& [pair, row] : state.identity_occurrence_revocations) {
          if (pair.first == identity_key_id) rows.push_back(row);
        }
        return rows;
      });
  std::stable_sort(out.begin(), out.end(),
                   [](const records::IdentityOccurrenceRevocation& a,
                      const records::IdentityOccurrenceRevocation& b) {
                     return a.occurrence_key_id < b.occurrence_key_id;
                   });
  return out;
}

}  // namespace fenra::store::memory
