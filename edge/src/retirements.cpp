/*
 * Drops from the shared canonical recognition set the peers whose role the directory shows as
 * withdrawn. A pass copies the set under a shared lock, asks the directory about the copied ids
 * with no lock held, and then erases the withdrawn ones under an exclusive lock. An id leaves when
 * it is no longer canonical and a withdrawal record is found for it; a read that throws keeps it
 * in the set.
 */
#include "fenra/edge/retirements.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "edge_shared.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/federation/accord/canonical_role.hpp"
#include "fenra/records/withdrawal.hpp"

namespace fenra::edge {
namespace {

namespace log = base::log;
constexpr std::string_view kTarget = "fenra_edge::edge";

void keep_on_failure(std::string_view read, const std::string& key_id, const std::exception& e) {
  log::warn(
      kTarget,
      "refresh_canonical_retirements: " + std::string(read) +
          " failed \u2014 keeping id (retire only on positive tombstone evidence): " + e.what(),
      {{"key_id", key_id}});
}

}  // namespace

// Returns how many copied ids were judged withdrawn, and 0 without a directory. With three ids,
// one still canonical, one withdrawn and one whose lookup throws, the second alone is erased and
// the result is 1.
std::size_t refresh_canonical_retirements(const Edge& edge) {
  const auto& directory = edge.directory();
  if (!directory) return 0;
  EdgeShared& shared = edge.shared();
  std::vector<std::string> recognized;
  {
    // The copy lets the directory reads below run without making writers of the set wait.
    std::shared_lock lock(shared.canonical_mutex);
    recognized.assign(shared.canonical_bootstrap_peers.begin(),
                      shared.canonical_bootstrap_peers.end());
  }
  std::vector<std::string> retire;
  for (const std::string& key_id : recognized) {
    try {
      if (federation::accord::is_canonical(*directory, key_id)) continue;
    } catch (const std::exception& e) {
      keep_on_failure("is_canonical_effective", key_id, e);
      continue;
    }
    std::optional<records::CanonicalWithdrawal> withdrawal;
    try {
      withdrawal = directory->lookup_canonical_withdrawal(key_id);
    } catch (const std::exception& e) {
      keep_on_failure("lookup_canonical_withdrawal", key_id, e);
      continue;
    }
    // Not effective without a tombstone (a missing record, a record that no longer claims the
    // role) is doubt, not evidence.
    if (!withdrawal) continue;
    // A plain withdrawal names no successor: its field then carries no value.
    const log::Field fields[] = {
        {"key_id", key_id},
        withdrawal->superseded_by ? log::Field("superseded_by", *withdrawal->superseded_by)
                                  : log::Field("superseded_by"),
        {"authority_decision_digest", withdrawal->authority_decision_digest}};
    log::emit(log::Level::kInfo, kTarget,
              "canonical retirement honored: #377 tombstone found \u2014 dropping from the "
              "canonical recognition set (FenraEdge#281)",
              fields);
    retire.push_back(key_id);
  }
  if (!retire.empty()) {
    // Erasing by key does nothing for an id already gone since the copy was taken.
    std::unique_lock lock(shared.canonical_mutex);
    for (const std::string& key_id : retire) shared.canonical_bootstrap_peers.erase(key_id);
  }
  return retire.size();
}

}  // namespace fenra::edge
