// MemoryDirectory: the post-quantum completion of hybrid-pending rows and the batches the sweep
// completes them from. The shared checks and the new row hash (store/common/pqc_completion.hpp)
// run on a copy read under the state lock; the write takes the lock again and changes the row
// only while it is still pending, so of two completions the second reports the concurrent
// completion it lost to. Key and attestation completions are stamped as new writes so that the
// since-listings serve the completed row again; a revocation keeps its place.

#include "fenra/store/common/pqc_completion.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "directory/attestation_citations.hpp"
#include "directory/attestation_stamps.hpp"
#include "directory/lists.hpp"
#include "directory/stamps.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/hybrid_pending_row.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/store/common/wire_index.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

// Names the kind for both the serve stamp and the wire index entry of an attestation.
constexpr std::string_view kAttestationKind = "Attestation";

// An attestation or revocation is pending only while both post-quantum columns are empty: a
// row that came with its signer's ML-DSA-65 half is never completed again.
template <typename Row>
bool carries_pqc_half(const Row& row) {
  // Either column alone is enough: a row with a signature but no completion time is not pending.
  // Keys do not use this test; they go by pqc_completed_at.
  return row.pqc_completed_at.has_value() || row.scrub_signature_pqc.has_value();
}

// The pointer leads into the vector, so it must not be kept past the hold or past a change to the
// list. An unknown id gives nullptr.
records::Revocation* find_revocation(std::vector<records::Revocation>& list,
                                     std::string_view revocation_id) {
  for (records::Revocation& row : list) {
    if (row.revocation_id == revocation_id) return &row;
  }
  return nullptr;
}

// The oldest first by `order`, then by id; a negative limit takes every row.
template <typename Row, typename Order>
std::vector<records::HybridPendingRow> oldest_pending(std::vector<const Row*> rows, Order order,
                                                      std::int64_t limit) {
  // Sorts pointers, so only the rows that survive the limit are copied. The id breaks ties in
  // time, which makes the batch the same from call to call over the same rows.
  std::sort(rows.begin(), rows.end(),
            [&](const Row* a, const Row* b) { return order(*a) < order(*b); });
  // Cut after sorting, so the oldest rows are the ones kept. With five rows pending, a limit of 2
  // gives the two oldest, 0 gives none and -1 gives all five.
  if (limit >= 0 && rows.size() > static_cast<std::size_t>(limit)) {
    rows.resize(static_cast<std::size_t>(limit));
  }
  // The copies are made while the caller still holds the lock; the pointers would not be good
  // after it.
  std::vector<records::HybridPendingRow> out;
  out.reserve(rows.size());
  for (const Row* row : rows) out.push_back(order.pending(*row));
  return out;
}

// Each order type does two jobs for oldest_pending: the call operator gives the sort key, and
// pending() builds the row handed to the sweep.
struct KeyOrder {
  // std::tie makes a tuple of references, so comparing copies no strings. It compares valid_from
  // first and looks at key_id only when the times are equal.
  auto operator()(const records::KeyRecord& r) const { return std::tie(r.valid_from, r.key_id); }
  records::HybridPendingRow pending(const records::KeyRecord& r) const {
    return {r.key_id, r.registration_envelope, r.scrub_signature_classical};
  }
};
// Attestations age by asserted_at, so the one asserted first is completed first.
struct AttestationOrder {
  auto operator()(const records::Attestation& r) const {
    return std::tie(r.asserted_at, r.attestation_id);
  }
  records::HybridPendingRow pending(const records::Attestation& r) const {
    return {r.attestation_id, r.attestation_envelope, r.scrub_signature_classical};
  }
};
// Revocations age by revoked_at, with revocation_id deciding between equal times.
struct RevocationOrder {
  auto operator()(const records::Revocation& r) const {
    return std::tie(r.revoked_at, r.revocation_id);
  }
  records::HybridPendingRow pending(const records::Revocation& r) const {
    return {r.revocation_id, r.revocation_envelope, r.scrub_signature_classical};
  }
};

}  // namespace

void MemoryDirectory::attach_key_pqc_signature(std::string_view key_id,
                                               std::string_view pubkey_ml_dsa_65_base64,
                                               std::string_view scrub_signature_pqc) const {
  // Works from the row as read before the write's hold and produces a whole new row; nothing is
  // stored yet, so a refusal here changes nothing.
  records::KeyRecord completed = completed_key_row(*this, key_id, pubkey_ml_dsa_65_base64,
                                                   scrub_signature_pqc, backend_->now());
  const bool done = backend_->with_state([&](MemoryState& state) {
    auto stored = state.key_records.find(key_id);
    // Checked again under the hold: the key may have been removed or completed since the row was
    // read. Either case returns false and writes nothing.
    if (stored == state.key_records.end() || stored->second.pqc_completed_at) return false;
    // Chosen in the same hold that stores it, so no other write comes between picking the stamp
    // and using it.
    const base::Instant stamp = next_key_stamp(state, backend_->now());
    // Recorded as a modification, which leaves the key's arrival stamp alone.
    state.key_modification_stamps.insert_or_assign(std::string(key_id), stamp);
    stored->second = std::move(completed);
    return true;
  });
  // Thrown ahead of the index refresh, so the losing call leaves the wire index untouched.
  if (!done) throw_concurrently_completed("federation_keys");
  backend_->upsert_key_wire_index(key_id, key_wire_entry());
}

void MemoryDirectory::attach_attestation_pqc_signature(std::string_view attestation_id,
                                                       std::string_view scrub_signature_pqc) const {
  // get_attestation hands over the row as it stands now; the checks run on that, outside the
  // write's hold.
  records::Attestation completed = completed_attestation_row(
      get_attestation(attestation_id), attestation_id, scrub_signature_pqc, backend_->now());
  const bool done = backend_->with_state([&](MemoryState& state) {
    records::Attestation* held = find_attestation(state.attestations, attestation_id);
    // A row that has gone or has gained either post-quantum column since the read is left alone.
    if (held == nullptr || carries_pqc_half(*held)) return false;
    const base::Instant stamp = next_attestation_stamp(state, backend_->now());
    // The citations must be dropped while *held still has its old content, because they are found
    // from the row passed in. After the overwrite the old entries could no longer be derived from
    // it.
    drop_attestation_citations(state, *held);
    *held = std::move(completed);
    // Files the citations again from the completed row, in the same hold, so readers do not see
    // the attestation without them.
    file_attestation_citations(state, *held);
    // Moves the attestation to its new serve position together with the row change.
    memory_table_upsert(state, kAttestationKind, attestation_id, stamp);
    return true;
  });
  if (!done) throw_concurrently_completed("federation_attestations");
  // Reached only when this call stored the completion, and run after the hold has ended.
  backend_->upsert_signed_wire_index(
      kAttestationKind, store::wire_record_key({{"attestation_id", std::string(attestation_id)}}),
      store::wire_content_hash_source(*this));
}

void MemoryDirectory::attach_revocation_pqc_signature(std::string_view revocation_id,
                                                      std::string_view scrub_signature_pqc) const {
  // Takes a copy, since a pointer into the list could be invalid once this hold ends.
  std::optional<records::Revocation> stored =
      backend_->with_state([&](MemoryState& state) -> std::optional<records::Revocation> {
        const records::Revocation* row = find_revocation(state.revocations, revocation_id);
        return row == nullptr ? std::nullopt : std::optional<records::Revocation>(*row);
      });
  // An unknown id arrives here as nullopt rather than being refused in the hold above.
  records::Revocation completed = completed_revocation_row(std::move(stored), revocation_id,
                                                           scrub_signature_pqc, backend_->now());
  const bool done = backend_->with_state([&](MemoryState& state) {
    // Looked up afresh, because the list may have changed since the copy was taken.
    records::Revocation* held = find_revocation(state.revocations, revocation_id);
    if (held == nullptr || carries_pqc_half(*held)) return false;
    *held = std::move(completed);
    // Neither a stamp nor a wire index entry is written for a revocation, so replacing the row is
    // the whole change.
    return true;
  });
  if (!done) throw_concurrently_completed("federation_revocations");
}

std::vector<records::HybridPendingRow> MemoryDirectory::list_hybrid_pending_keys(
    std::int64_t limit) const {
  return backend_->with_state([&](const MemoryState& state) {
    std::vector<const records::KeyRecord*> rows;
    for (const auto& [id, record] : state.key_records) {
      // The same test attach_key_pqc_signature makes under its hold, so a listed key is one it
      // would still accept if nothing changes in between.
      if (!record.pqc_completed_at) rows.push_back(&record);
    }
    // The pointers lead into the state, so the sorting and copying have to finish inside this
    // hold.
    return oldest_pending(std::move(rows), KeyOrder{}, limit);
  });
}

std::vector<records::HybridPendingRow> MemoryDirectory::list_hybrid_pending_attestations(
    std::int64_t limit) const {
  return backend_->with_state([&](const MemoryState& state) {
    std::vector<const records::Attestation*> rows;
    for (const records::Attestation& row : state.attestations) {
      // Matches the test in attach_attestation_pqc_signature; with a looser one the sweep would
      // keep getting rows whose completion is refused.
      if (!carries_pqc_half(row)) rows.push_back(&row);
    }
    return oldest_pending(std::move(rows), AttestationOrder{}, limit);
  });
}

std::vector<records::HybridPendingRow> MemoryDirectory::list_hybrid_pending_revocations(
    std::int64_t limit) const {
  return backend_->with_state([&](const MemoryState& state) {
    std::vector<const records::Revocation*> rows;
    for (const records::Revocation& row : state.revocations) {
      // Leaves out revocations that arrived with a post-quantum signature, even if they have no
      // completion time.
      if (!carries_pqc_half(row)) rows.push_back(&row);
    }
    return oldest_pending(std::move(rows), RevocationOrder{}, limit);
  });
}

}  // namespace fenra::store::memory
