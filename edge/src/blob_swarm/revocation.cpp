/*
 * Keeps a register of which attestation rows reference each content blob and which of those rows
 * are withdrawn, and has a blob's bytes evicted once every indexed reference is withdrawn. Rows
 * enter through admit_row_to_register: a withdraws row goes to apply_withdrawal, and a row that
 * references blobs is indexed and then has the withdrawals that arrived before it replayed. The
 * register's methods share one mutex and hold it only for their own bookkeeping, so directory
 * reads and evictions run unlocked. When a lookup, an authority check or a cap gets in the way,
 * the bytes are kept.
 */
#include "fenra/edge/blob_swarm/revocation.hpp"

#include <algorithm>

#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/blob_swarm/meaning.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/federation/admission/withdraws_rule.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::edge::blob_swarm {

namespace log = base::log;
using records::Digest32;

namespace {
constexpr std::string_view kTarget = "fenra_edge::blob_swarm::revocation";
constexpr std::string_view kPullTarget = "fenra_edge::blob_swarm::pull";
}  // namespace

// Several withdrawals may wait under one target id. The cap counts withdrawals over all targets,
// not the targets, so many withdrawals of one missing row can fill it.
void RevocationRegister::park_pending_withdrawal(const std::string& target,
                                                 const records::Attestation& withdrawal) {
  {
    // The inner block releases the mutex before the warning is written, so other users of the
    // register do not wait on the log.
    std::lock_guard lock(mutex_);
    if (pending_count_ < kPendingCap) {
      pending_[target].push_back(withdrawal);
      ++pending_count_;
      return;
    }
    ++pending_dropped_;
  }
  log::warn(kTarget,
            "revocation register: pending-withdraws cap reached — this withdrawal is DROPPED and "
            "will not be replayed when its target lands (retention direction, FenraEdge#606)",
            {{"target", target},
             {"withdraws", withdrawal.attestation_id},
             {"cap", static_cast<std::uint64_t>(kPendingCap)}});
}

// Hands over every withdrawal parked under the target and erases the entry in the same locked
// step, so two callers cannot both replay the same one. Nothing parked gives an empty list.
std::vector<records::Attestation> RevocationRegister::take_pending_withdrawals(
    const std::string& target) {
  std::lock_guard lock(mutex_);
  const auto found = pending_.find(target);
  if (found == pending_.end()) return {};
  std::vector<records::Attestation> rows = std::move(found->second);
  pending_.erase(found);
  // The count stops at zero instead of wrapping: 5 parked less 2 taken leaves 3, and 2 less 2
  // takes the second arm and leaves 0.
  pending_count_ = pending_count_ > rows.size() ? pending_count_ - rows.size() : 0;
  return rows;
}

// The cap limits the number of blobs, not rows: at the cap a blob already indexed still gains
// references, and only a new blob is refused with false. Adding the same row twice changes
// nothing, since the references are a set. A blob already in revoked_ stays there even when a new
// reference is added.
bool RevocationRegister::index_reference(const Digest32& blob, const std::string& row_id) {
  std::lock_guard lock(mutex_);
  auto found = index_.find(blob);
  if (found == index_.end()) {
    if (index_.size() >= kIndexCap) {
      ++index_refused_;
      return false;
    }
    found = index_.emplace(blob, std::set<std::string>{}).first;
  }
  found->second.insert(row_id);
  return true;
}

// Returns only the blobs that this call turned revoked. With rows A and B indexed for a blob,
// withdrawing A returns nothing, withdrawing B returns the blob, and withdrawing B again returns
// nothing.
std::vector<Digest32> RevocationRegister::record_withdrawal(const std::string& target,
                                                            const std::vector<Digest32>& blobs) {
  std::lock_guard lock(mutex_);
  // The id is remembered even when no blob is passed or a blob is refused below, because a later
  // withdrawal of another row of the same blob is judged against this set.
  withdrawn_.insert(target);
  std::vector<Digest32> newly;
  for (const Digest32& blob : blobs) {
    auto found = index_.find(blob);
    if (found == index_.end()) {
      if (index_.size() >= kIndexCap) {
        ++index_refused_;
        continue;
      }
      found = index_.emplace(blob, std::set<std::string>{}).first;
    }
    // The target joins the set even if it was never indexed, so the set is not empty when it is
    // tested; all_of over an empty set would answer true.
    found->second.insert(target);
    const bool all_withdrawn =
        std::all_of(found->second.begin(), found->second.end(),
                    [&](const std::string& id) { return withdrawn_.contains(id); });
    // The insert reports true only the first time, which keeps a repeated withdrawal from evicting
    // the same blob twice.
    if (all_withdrawn && revoked_.insert(blob).second) newly.push_back(blob);
  }
  return newly;
}

// Revoked is tested first because a revoked blob also stays in index_ and would otherwise read as
// Live. A blob refused at the cap is in neither and reads Unknown.
RevocationStatus RevocationRegister::revocation_status(const Digest32& blob) const {
  std::lock_guard lock(mutex_);
  if (revoked_.contains(blob)) return RevocationStatus::Revoked;
  if (index_.contains(blob)) return RevocationStatus::Live;
  return RevocationStatus::Unknown;
}

std::uint64_t RevocationRegister::index_refused() const {
  std::lock_guard lock(mutex_);
  return index_refused_;
}
std::uint64_t RevocationRegister::pending_dropped() const {
  std::lock_guard lock(mutex_);
  return pending_dropped_;
}
std::uint64_t RevocationRegister::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_count_;
}

// Returns the blobs whose eviction succeeded. A blob can be revoked in the register and still be
// missing from the result, when no evictor is given or the eviction is refused. Nothing is
// recorded as withdrawn until the target is resolved and the authority is recomputed.
std::vector<Digest32> apply_withdrawal(const federation::FederationDirectory& directory,
                                       RevocationRegister& reg, BlobEvictor* evictor,
                                       const records::Attestation& withdrawal) {
  // 1. The target.
  const base::json::Value& envelope = withdrawal.attestation_envelope;
  if (!envelope.is_object()) return {};
  const base::json::Value* member = envelope.find("references_attestation_id");
  if (!member || !member->is_string()) return {};
  const std::string target = member->as_string();
  const std::string& withdraws = withdrawal.attestation_id;
  const std::string& issuer = withdrawal.attesting_key_id;

  // 2. The target row.
  std::optional<records::Attestation> target_row;
  try {
    target_row = directory.get_attestation(target);
  } catch (const std::exception& e) {
    log::warn(kTarget,
              "revocation register: could not resolve the withdraws target — INERT (retention "
              "direction)",
              {{"withdraws", withdraws}, {"target", target}, {"error", e.what()}});
    // A failed lookup parks nothing, unlike a target that is simply not held yet.
    return {};
  }
  if (!target_row) {
    log::debug(kTarget, "revocation register: withdraws target not held yet — pending",
               {{"withdraws", withdraws}, {"target", target}});
    // Parking comes before any authority check, since that check needs the target row. The check
    // runs when the withdrawal is replayed.
    reg.park_pending_withdrawal(target, withdrawal);
    return {};
  }
  // 3. Its blobs; a claim of possession references none.
  const std::vector<Digest32> blobs = blob_refs(*target_row);
  if (blobs.empty()) return {};

  // 4. Authority, recomputed against the local target row.
  std::optional<std::uint8_t> rule;
  // A throw means the withdrawal is refused and an empty result means the authority cannot be
  // resolved. Both return before the register is touched; only a rule number goes on.
  try {
    rule = federation::admission::rederive_withdraws_admission_rule(directory, withdrawal);
  } catch (const std::exception& e) {
    log::warn(
        kTarget,
        "revocation register: withdraws REFUSED on recompute — INERT, no bytes touched. A "
        "replicated withdrawal that persist stored with rule=None is not an authority; this "
        "node just declined to treat it as one (FenraEdge#606)",
        {{"withdraws", withdraws}, {"target", target}, {"issuer", issuer}, {"error", e.what()}});
    return {};
  }
  if (!rule) {
    log::warn(kTarget,
              "revocation register: withdraws authority is UNRESOLVED against the local target — "
              "INERT, no bytes touched (FenraEdge#606 / FenraPersist#853)",
              {{"withdraws", withdraws}, {"target", target}, {"issuer", issuer}});
    return {};
  }
  const std::uint64_t rule_number = *rule;

  // 5. Every row binding each blob is a reference of it.
  std::vector<Digest32> kept;
  // The other references are indexed before the withdrawal is recorded. Otherwise a blob whose
  // remaining rows had not yet reached the register would look wholly withdrawn and lose its
  // bytes.
  for (const Digest32& blob : blobs) {
    std::vector<records::Attestation> binding;
    try {
      binding = directory.attestations_binding_content(hex32(blob));
    } catch (const std::exception& e) {
      log::warn(kTarget,
                "revocation register: could not enumerate referencing rows — this blob is NOT "
                "revoked by this withdrawal (retention direction)",
                {{"sha", hex32(blob)}, {"error", e.what()}});
      // The blob is left out of kept, so it is not judged on an incomplete set of references. The
      // target itself is still recorded as withdrawn in step 6.
      continue;
    }
    for (const records::Attestation& row : binding) {
      // Possession rows are skipped because a node's claim to hold the bytes must not count as a
      // reference that keeps them alive.
      if (!is_possession_row(row)) reg.index_reference(blob, row.attestation_id);
    }
    kept.push_back(blob);
  }

  // 6. Record.
  const std::vector<Digest32> revoked = reg.record_withdrawal(target, kept);
  if (revoked.empty()) {
    log::info(kTarget,
              "revocation register: authorized withdrawal recorded; the blob(s) it references "
              "still have a live reference, bytes retained",
              {{"withdraws", withdraws}, {"target", target}, {"rule", rule_number}});
    return {};
  }
  // 7. Evict.
  std::vector<Digest32> evicted;
  for (const Digest32& blob : revoked) {
    const std::string sha = hex32(blob);
    // The register already answers Revoked at this point, so a missing evictor changes only what
    // happens to the bytes.
    if (!evictor) {
      log::warn(kTarget,
                "revocation: blob revoked with NO evictor installed — serve refuses Withdrawn; "
                "bytes stay until an evictor or the converger acts",
                {{"sha", sha}});
      continue;
    }
    // An exception is turned into the error text that evict can also return, so both kinds of
    // failure take the same branch below and the loop goes on to the next blob.
    std::variant<EvictOutcome, std::string> outcome;
    try {
      outcome = evictor->evict(blob);
    } catch (const std::exception& e) {
      outcome = std::string(e.what());
    }
    if (const auto* done = std::get_if<EvictOutcome>(&outcome)) {
      log::info(kTarget,
                "revocation: every reference withdrawn by an AUTHORIZED withdrawal — this node's "
                "holds_bytes claims retracted, then the bytes deleted; serve now answers "
                "Withdrawn; the converger sees Revoked (VR 2.3 at the bytes plane, FenraEdge#606; "
                "the order is persist's, FenraEdge#669)",
                {{"sha", sha},
                 {"withdraws", withdraws},
                 {"target", target},
                 {"rule", rule_number},
                 {"claims_retracted", done->claims_retracted},
                 {"blob_deleted", done->blob_deleted}});
      evicted.push_back(blob);
    } else {
      log::warn(kTarget,
                "revocation: blob revoked but the eviction was REFUSED (a holds_bytes retraction "
                "did not admit, or the delete failed) — bytes and claim stay; serve refuses "
                "Withdrawn and the converger will retry through EjectHardDelete",
                {{"sha", sha}, {"error", std::get<std::string>(outcome)}});
    }
  }
  return evicted;
}

// The row has to be in the directory before this call, because a replayed withdrawal looks its
// target up there and is parked again if it is not found.
std::vector<Digest32> admit_row_to_register(const federation::FederationDirectory& directory,
                                            RevocationRegister& reg, BlobEvictor* evictor,
                                            const records::Attestation& row) {
  std::vector<Digest32> evicted;
  if (row.attestation_type == "withdraws") {
    evicted = apply_withdrawal(directory, reg, evictor, row);
  } else {
    const std::vector<Digest32> blobs = blob_refs(row);
    if (blobs.empty()) return {};
    for (const Digest32& blob : blobs) {
      if (!reg.index_reference(blob, row.attestation_id)) {
        log::warn(kTarget,
                  "revocation register: cap reached — this blob is NOT indexed and will read "
                  "Unknown (served, never evicted here) (FenraEdge#606)",
                  {{"sha", hex32(blob)},
                   {"row", row.attestation_id},
                   {"cap", static_cast<std::uint64_t>(RevocationRegister::kIndexCap)}});
      }
    }
    // The parked list is taken out of the register first, so a withdrawal parked again during the
    // replay does not disturb this loop. The row's own references are indexed by now, so the
    // replay sees them.
    for (const records::Attestation& parked : reg.take_pending_withdrawals(row.attestation_id)) {
      for (const Digest32& blob : apply_withdrawal(directory, reg, evictor, parked)) {
        evicted.push_back(blob);
      }
    }
  }
  if (!evicted.empty()) {
    log::info(kPullTarget,
              "bridge: an admitted withdraws revoked blob bytes on this node (FenraEdge#606)",
              {{"evicted", static_cast<std::uint64_t>(evicted.size())}});
  }
  return evicted;
}

}  // namespace fenra::edge::blob_swarm
