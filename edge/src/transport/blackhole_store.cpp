/*
 * Adapts the federation directory's blackhole table to the store interfaces that the send path and
 * the pruner work through. Fixed 16-byte hashes are widened to byte vectors for the directory, and
 * its rows are narrowed back when listed. Nothing is cached here, so each call reaches the
 * directory.
 */
#include "transport/blackhole_store.hpp"

#include <algorithm>
#include <utility>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/blackhole_record.hpp"

namespace fenra::edge::transport {

namespace {

std::vector<std::uint8_t> bytes_of(const std::array<std::uint8_t, 16>& hash) {
  return {hash.begin(), hash.end()};
}

}  // namespace

DirectoryBlackholeStore::DirectoryBlackholeStore(
    std::shared_ptr<const federation::FederationDirectory> directory)
    : directory_(std::move(directory)) {}

std::vector<BlackholeRecord> DirectoryBlackholeStore::blackhole_list() {
  std::vector<BlackholeRecord> out;
  for (records::BlackholeRecord& stored : directory_->blackhole_list()) {
    // Checked before the copy below, which would write past the 16-byte array for a longer hash.
    if (stored.identity_hash.size() != 16) continue;
    BlackholeRecord rule;
    std::copy(stored.identity_hash.begin(), stored.identity_hash.end(), rule.identity_hash.begin());
    rule.until = stored.until;
    rule.reason = std::move(stored.reason);
    // The directory's count is signed: a stored -1 becomes 0 here, where a bare cast would give
    // 2^64 - 1.
    rule.hits = static_cast<std::uint64_t>(std::max<std::int64_t>(stored.hits, 0));
    rule.added_at = stored.added_at;
    out.push_back(std::move(rule));
  }
  return out;
}

void DirectoryBlackholeStore::blackhole_remove(const std::array<std::uint8_t, 16>& identity_hash) {
  directory_->blackhole_remove(bytes_of(identity_hash));
}

void DirectoryBlackholeStore::blackhole_record_hit(
    const std::array<std::uint8_t, 16>& identity_hash) {
  directory_->blackhole_record_hit(bytes_of(identity_hash));
}

std::uint64_t DirectoryBlackholeStore::drop_expired(base::Instant now) {
  return directory_->blackhole_prune_expired(now);
}

std::shared_ptr<BlackholeStore> blackhole_store_over(
    std::shared_ptr<const federation::FederationDirectory> directory) {
  // A null store is what BlackholeConsult takes to mean that nothing is blackholed.
  if (!directory) return nullptr;
  return std::make_shared<DirectoryBlackholeStore>(std::move(directory));
}

std::shared_ptr<BlackholeRuleStore> blackhole_rule_store_of(
    const std::shared_ptr<BlackholeStore>& store) {
  return std::dynamic_pointer_cast<BlackholeRuleStore>(store);
}

}  // namespace fenra::edge::transport
