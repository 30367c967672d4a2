#include "fenra/edge/metrics.hpp"

#include <mutex>

namespace fenra::edge {

void LabelCounts::raise(std::string_view label, std::uint64_t value) {
  std::unique_lock lock(mutex_);
  const auto found = counts_.find(label);
  if (found == counts_.end()) {
    counts_.emplace(std::string(label), value);
  } else if (found->second < value) {
    found->second = value;
  }
}

void add_stage_timing(EdgeMetrics& metrics, std::string_view label, std::uint64_t nanos) {
  metrics.stage_nanos_total.add(label, nanos);
  metrics.stage_count_total.add(label);
}

void LabelCounts::add(std::string_view label, std::uint64_t amount) {
  std::unique_lock lock(mutex_);
  const auto found = counts_.find(label);
  if (found != counts_.end()) {
    found->second += amount;
  } else {
    counts_.emplace(std::string(label), amount);
  }
}

std::uint64_t LabelCounts::get(std::string_view label) const {
  std::shared_lock lock(mutex_);
  const auto found = counts_.find(label);
  return found == counts_.end() ? 0 : found->second;
}

std::uint64_t LabelCounts::sum() const {
  std::shared_lock lock(mutex_);
  std::uint64_t total = 0;
  for (const auto& [label, count] : counts_) total += count;
  return total;
}

std::map<std::string, std::uint64_t, std::less<>> LabelCounts::snapshot() const {
  std::shared_lock lock(mutex_);
  return counts_;
}

std::string_view withhold_kind_name(WithholdKind kind) noexcept {
  switch (kind) {
    case WithholdKind::BlobScopeUndeterminable:
      return "blob_scope_undeterminable";
    case WithholdKind::ChunkNotInNamedDag:
      return "chunk_not_in_named_dag";
    case WithholdKind::BlobArrivalScopeInsufficient:
      return "blob_arrival_scope_insufficient";
    case WithholdKind::BlobArrivalGroupMismatch:
      return "blob_arrival_group_mismatch";
    case WithholdKind::BlobDiscriminatorUnheld:
      return "blob_discriminator_unheld";
    case WithholdKind::BlobDiscriminatorOnDerivedAddress:
      break;
  }
  return "blob_discriminator_on_derived_address";
}

void RecentWithholds::push(WithholdEntry entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  while (entries_.size() > kCapacity) entries_.pop_front();
}

std::vector<WithholdEntry> RecentWithholds::snapshot() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

void record_recent_error(EdgeMetrics& metrics, WithholdKind kind, std::string_view peer_key_id,
                         std::string_view detail) {
  const std::string_view name = withhold_kind_name(kind);
  metrics.withholds_by_reason.add(name);
  metrics.recent_withholds.push(
      {std::string(name), std::string(peer_key_id), std::string(detail)});
}

}  // namespace fenra::edge
