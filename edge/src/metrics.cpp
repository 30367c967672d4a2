/*
 * Holds the counters and small histories that the edge reports about itself. LabelCounts maps
 * labels to totals or high-water marks, RecentWithholds keeps the latest refusals, and
 * RemovalDeliveryLedger follows which peers were served a removal and which hold it. Writers take
 * an exclusive lock, and readers get copies, so a returned snapshot stays fixed while counting
 * goes on. The two histories are bounded and drop their oldest entries first.
 */
#include "fenra/edge/metrics.hpp"

#include <mutex>

namespace fenra::edge {

// Keeps the largest value seen instead of a total: raising 5, then 3, then 8 leaves 5, 5 and 8. A
// label raised to zero still gets an entry.
void LabelCounts::raise(std::string_view label, std::uint64_t value) {
  std::unique_lock lock(mutex_);
  const auto found = counts_.find(label);
  if (found == counts_.end()) {
    counts_.emplace(std::string(label), value);
  } else if (found->second < value) {
    found->second = value;
  }
}

// Dividing the first total by the second gives the mean time of a stage. The two adds lock
// separately, so a reader between them can see the time without its count.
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

// The shared lock spans the whole loop, so the total belongs to one moment and not to a mix of
// before and after an add.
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

namespace {

// Indexed by the reason code.
constexpr std::array<std::string_view, kWithholdReasonCount> kWithholdWords = {
    "envelope_unfetchable",
    "local_identity_missing",
    "send_set_unresolved",
    "recipient_not_in_send_set",
    "serve_capability_missing",
    "serve_capability_read_error",
    "serve_capability_not_rooted",
    "trust_root_walk_error",
    "recipient_not_rooted",
    "recipient_capability_restriction",
    "row_not_serializable",
    "row_hash_undecodable",
    "config_paused",
    "quarantined_author",
    "quarantine_read_error",
    "accord_relay_roster_unresolvable",
    "accord_relay_signer_not_seated",
    "accord_relay_no_trust_edge",
    "accord_relay_unresolved",
    "accord_relay_object_unreadable",
    "accord_relay_mirror_unbound",
    "accord_relay_object_not_accord",
    "accord_relay_object_root_unnamed",
    "accord_relay_object_root_disagrees",
    "blob_scope_undeterminable",
    "chunk_not_in_named_dag",
    "blob_arrival_scope_insufficient",
    "blob_arrival_group_mismatch",
    "blob_discriminator_unheld",
    "blob_discriminator_on_derived_address",
    "holding_scope_undeterminable",
    "holding_scope_public_group",
    "holding_scope_peer_not_in_roster",
    "holding_scope_projection_unsupported",
    "holding_scope_directory_missing",
    "holding_scope_authority_unresolved",
    "holding_scope_recipient_set_unresolved",
    "holding_scope_recipient_read_error",
    "lxmf_propagation_disabled",
    "lxmf_destination_not_served",
    "lxmf_requester_unidentified",
    "lxmf_mailbox_scope_mismatch",
    "lxmf_stamp_below_cost",
    "lxmf_wire_unparseable",
    "lxmf_peer_sync_unsupported",
    "lxmf_frame_oversized",
    "lxmf_mailbox_full",
    "lxmf_retention_expired",
    "identity_row_node_not_announced",
    "identity_row_announce_unresolved",
    "group_record_not_member_or_invitee",
};

}  // namespace

// The cast gives the index into the table, so the order of the words must follow the enumerator
// values; a new reason needs its word at the matching place. A code past the end yields "unknown"
// instead of reading outside the array.
std::string_view withhold_reason_word(WithholdReason reason) noexcept {
  const auto code = static_cast<std::size_t>(reason);
  return code < kWithholdWords.size() ? kWithholdWords[code] : std::string_view("unknown");
}

// Makes room before inserting, so the list never exceeds kCapacity, and the oldest entry is the
// first to go.
void RecentWithholds::push(RecentWithhold entry) {
  std::lock_guard lock(mutex_);
  while (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

std::vector<RecentWithhold> RecentWithholds::snapshot() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

// The reason feeds both views: its word is the label of a lasting count, and the reason itself
// goes into the bounded recent list with the peer and detail.
void record_recent_error(EdgeMetrics& metrics, WithholdReason reason, std::string_view peer_key_id,
                         std::string_view detail) {
  const std::string_view word = withhold_reason_word(reason);
  metrics.withholds_by_reason.add(word);
  metrics.recent_withholds.push({std::string(peer_key_id), std::string(detail), reason});
}

// The caller must hold the exclusive lock. Finding an existing row does not renew its age, and a
// new one may evict the oldest. The reference returned is good only while that lock is held, since
// a later call can erase the row.
RemovalDeliveryLedger::Peers& RemovalDeliveryLedger::track_locked(std::string_view kind,
                                                                  const Hash& hash) {
  Key key{std::string(kind), hash};
  if (const auto found = rows_.find(key); found != rows_.end()) return found->second;
  while (rows_.size() >= kCapacity && !order_.empty()) {
    rows_.erase(order_.front());
    order_.pop_front();
  }
  // order_ and rows_ gain and lose keys together; snapshot() looks up each ordered key with at(),
  // which would throw if they drifted apart.
  order_.push_back(key);
  return rows_.emplace(std::move(key), Peers{}).first->second;
}

void RemovalDeliveryLedger::track_removal(std::string_view kind, const Hash& hash) {
  std::unique_lock lock(mutex_);
  track_locked(kind, hash);
}

void RemovalDeliveryLedger::note_removal_served(std::string_view kind, const Hash& hash,
                                                std::string_view peer, std::uint64_t at_ms) {
  std::unique_lock lock(mutex_);
  Peers& peers = track_locked(kind, hash);
  auto found = peers.find(peer);
  if (found == peers.end()) found = peers.emplace(std::string(peer), PeerEntry{}).first;
  // held is final here: serving the removal again must not turn a confirmed peer back into an
  // unconfirmed one. A repeat for a peer that is merely served refreshes the time.
  if (found->second.state != PeerState::held) found->second = {PeerState::served, at_ms};
}

// Only removals already tracked are marked, so a peer's claims cannot create rows. The result
// counts matching hashes, including repeats and ones already held.
std::size_t RemovalDeliveryLedger::mark_held(std::string_view kind, const std::vector<Hash>& hashes,
                                             std::string_view peer, std::uint64_t at_ms) {
  std::size_t marked = 0;
  std::unique_lock lock(mutex_);
  Key key{std::string(kind), {}};
  for (const Hash& hash : hashes) {
    key.second = hash;
    const auto row = rows_.find(key);
    if (row == rows_.end()) continue;
    auto found = row->second.find(peer);
    if (found == row->second.end())
      found = row->second.emplace(std::string(peer), PeerEntry{}).first;
    found->second = {PeerState::held, at_ms};
    ++marked;
  }
  return marked;
}

bool RemovalDeliveryLedger::tracked(std::string_view kind, const Hash& hash) const {
  std::shared_lock lock(mutex_);
  return rows_.contains(Key{std::string(kind), hash});
}

std::size_t RemovalDeliveryLedger::size() const {
  std::shared_lock lock(mutex_);
  return rows_.size();
}

std::optional<RemovalDeliveryLedger::PeerEntry> RemovalDeliveryLedger::peer(
    std::string_view kind, const Hash& hash, std::string_view peer_key_id) const {
  std::shared_lock lock(mutex_);
  const auto row = rows_.find(Key{std::string(kind), hash});
  if (row == rows_.end()) return std::nullopt;
  const auto found = row->second.find(peer_key_id);
  if (found == row->second.end()) return std::nullopt;
  return found->second;
}

// Rows come out oldest first. A peer that is only known counts nowhere: with one known, one served
// and one held peer, offered is 2, acked is 1 and the served peer is listed as unacked.
std::vector<RemovalDeliveryLedger::Row> RemovalDeliveryLedger::snapshot() const {
  std::shared_lock lock(mutex_);
  std::vector<Row> out;
  out.reserve(order_.size());
  for (const Key& key : order_) {
    const Peers& peers = rows_.at(key);
    Row row{key.first, key.second, 0, 0, {}};
    for (const auto& [peer, entry] : peers) {  // map order: unacked_peers come out sorted
      if (entry.state == PeerState::known) continue;
      ++row.offered;
      if (entry.state == PeerState::held) {
        ++row.acked;
      } else {
        row.unacked_peers.push_back(peer);
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace fenra::edge
