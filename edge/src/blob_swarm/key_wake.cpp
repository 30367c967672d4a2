/*
 * Remembers chunk DAGs whose pull waits for a key, and marks them for another try when a fitting
 * grant is admitted. park stores the row with the kind of key awaited, wake_for_admitted_set
 * translates a grant and sets the woken flag, and take_woken hands the marked rows out. One mutex
 * guards the entries and the two reverse indexes, which have to change together. An entry stays
 * parked after being handed out, until forget, another park or eviction removes it.
 */
#include "fenra/edge/blob_swarm/key_wake.hpp"

#include <algorithm>

#include "fenra/base/log.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/federation/key_grants/admission.hpp"

namespace fenra::edge::blob_swarm {

using records::Digest32;

// Called with mutex_ held and before the entry is erased, since it reads the entry's wait. An
// index slot is removed only while it still names this DAG: one parked later for the same key may
// have taken the slot over.
void ParkedDagKeyRegister::unindex(const Digest32& dag, const KeyWait& wait) {
  if (const auto* content = std::get_if<key_wait::Content>(&wait)) {
    for (const Digest32& address : content->addresses) {
      const auto found = by_content_.find(address);
      if (found != by_content_.end() && found->second == dag) by_content_.erase(found);
    }
  } else if (const auto* streams = std::get_if<key_wait::StreamEpochs>(&wait)) {
    for (const auto& pair : streams->epochs) {
      const auto found = by_stream_epoch_.find(pair);
      if (found != by_stream_epoch_.end() && found->second == dag) by_stream_epoch_.erase(found);
    }
  }
}

void ParkedDagKeyRegister::park(const Digest32& dag, const records::Attestation& row,
                                KeyWait wait) {
  std::optional<std::string> dropped;
  {
    std::lock_guard lock(mutex_);
    bool woken = false;
    if (const auto found = parked_.find(dag); found != parked_.end()) {
      // Carries over a wake that nobody has taken yet; parking again would otherwise lose a grant
      // that arrived in between.
      woken = found->second.woken;
      unindex(dag, found->second.wait);
      parked_.erase(found);
    } else if (!parked_.empty() && parked_.size() >= capacity_) {
      const auto oldest = std::min_element(
          parked_.begin(), parked_.end(),
          [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
      dropped = hex32(oldest->first);
      unindex(oldest->first, oldest->second.wait);
      parked_.erase(oldest);
    }
    if (const auto* content = std::get_if<key_wait::Content>(&wait)) {
      for (const Digest32& address : content->addresses) by_content_[address] = dag;
    } else if (const auto* streams = std::get_if<key_wait::StreamEpochs>(&wait)) {
      for (const auto& pair : streams->epochs) by_stream_epoch_[pair] = dag;
    }
    // The wait is moved only after the indexes were filled from it. The new seq makes a DAG that
    // is parked again the youngest, and so the last to be evicted.
    parked_[dag] = ParkedDag{row, std::move(wait), next_seq_++, woken};
  }
  // Logged after the lock is released, so writing the log does not hold up other users of the
  // register.
  if (dropped) {
    base::log::warn("fenra_edge::blob_swarm::key_wake",
                    "parked-DAG key register FULL — dropped the oldest; a grant for it no longer "
                    "wakes its pull (FenraEdge#779)",
                    {{"dropped", *dropped}});
  }
}

void ParkedDagKeyRegister::forget(const Digest32& dag) {
  std::lock_guard lock(mutex_);
  const auto found = parked_.find(dag);
  if (found == parked_.end()) return;
  unindex(dag, found->second.wait);
  parked_.erase(found);
}

void ParkedDagKeyRegister::wake_for_grant(const GrantAxis& axis,
                                          std::uint64_t wraps_for_this_node) {
  // A grant that wrote no wraps for this node brings no key it could open, so nothing is woken.
  if (wraps_for_this_node == 0) return;
  std::lock_guard lock(mutex_);
  if (const auto* community = std::get_if<grant_axis::CommunityEpoch>(&axis)) {
    for (auto& [dag, entry] : parked_) {
      const auto* wait = std::get_if<key_wait::CommunityEpoch>(&entry.wait);
      // A wait without an epoch is woken by a grant for any epoch. This axis has no index, so
      // every entry is scanned.
      if (wait && (!wait->epoch || *wait->epoch == community->epoch)) entry.woken = true;
    }
    return;
  }
  std::optional<Digest32> named;
  if (const auto* content = std::get_if<grant_axis::ContentAddress>(&axis)) {
    const std::optional<Digest32> address = decode_hex32(content->hex);
    if (!address) return;
    if (const auto found = by_content_.find(*address); found != by_content_.end()) {
      named = found->second;
      // The slot is used up by the wake, so a second grant for the same address finds nothing
      // until the DAG is parked again.
      by_content_.erase(found);
    }
  } else {
    const auto& stream = std::get<grant_axis::StreamEpoch>(axis);
    if (const auto found = by_stream_epoch_.find({stream.stream_id, stream.epoch});
        found != by_stream_epoch_.end()) {
      named = found->second;
      by_stream_epoch_.erase(found);
    }
  }
  if (!named) return;
  if (const auto found = parked_.find(*named); found != parked_.end()) found->second.woken = true;
}

std::vector<std::pair<Digest32, records::Attestation>> ParkedDagKeyRegister::take_woken(
    const std::set<Digest32>& in_flight) {
  std::vector<std::pair<Digest32, records::Attestation>> out;
  std::lock_guard lock(mutex_);
  for (auto& [dag, entry] : parked_) {
    // A DAG in flight keeps its flag and is handed out by a later call, once it has left that set.
    if (!entry.woken || in_flight.contains(dag)) continue;
    entry.woken = false;
    out.emplace_back(dag, entry.row);
  }
  return out;
}

std::size_t ParkedDagKeyRegister::size() const {
  std::lock_guard lock(mutex_);
  return parked_.size();
}

GrantAxis grant_axis_of(const federation::key_grants::KeyGrantAdmission& admission) {
  namespace axis = federation::key_grants::key_grant_axis;
  if (const auto* epoch = std::get_if<axis::Epoch>(&admission.axis)) {
    return grant_axis::CommunityEpoch{epoch->epoch};
  }
  if (const auto* content = std::get_if<axis::Content>(&admission.axis)) {
    return grant_axis::ContentAddress{content->at_rest_sha256};
  }
  // The last alternative is read with std::get, so an axis of some further type would throw rather
  // than be misread.
  const auto& stream = std::get<axis::Stream>(admission.axis);
  return grant_axis::StreamEpoch{stream.stream_id, stream.epoch};
}

void wake_for_admitted_set(ParkedDagKeyRegister& reg,
                           const federation::key_grants::KeyGrantAdmission& admission) {
  reg.wake_for_grant(grant_axis_of(admission), admission.wraps_written);
}

}  // namespace fenra::edge::blob_swarm
