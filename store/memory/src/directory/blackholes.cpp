// MemoryDirectory: blackhole rules. Each operation is one hold of the backend lock, so an
// upsert's read of the stored rule and its write are one step and a hit that races it is
// counted before or after, never lost.

#include "fenra/federation/rules/blackholes.hpp"

#include <algorithm>
#include <vector>

#include "fenra/records/blackhole_record.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace rules = federation::rules;
using records::BlackholeRecord;

// Keeps blackhole rules in a map from identity hash to rule, inside the state shared through the
// backend. An upsert creates or rewrites a rule, a hit raises its counter, and a removal or a
// prune takes it out. The listing copies the rules during the hold and sorts the copy afterwards,
// so the caller gets a snapshot that later changes do not touch.
std::vector<BlackholeRecord> MemoryDirectory::blackhole_list() const {
  std::vector<BlackholeRecord> out = backend_->with_state([](const MemoryState& state) {
    std::vector<BlackholeRecord> rules_held;
    rules_held.reserve(state.blackhole_rules.size());
    for (const auto& [hash, rule] : state.blackhole_rules) rules_held.push_back(rule);
    return rules_held;
  });
  // Oldest first; the map's order (by hash) settles equal instants.
  std::stable_sort(out.begin(), out.end(), [](const BlackholeRecord& a, const BlackholeRecord& b) {
    return a.added_at < b.added_at;
  });
  return out;
}

void MemoryDirectory::blackhole_upsert(const std::vector<std::uint8_t>& identity_hash,
                                       const std::optional<base::Instant>& until,
                                       std::optional<std::string_view> reason) const {
  // Runs before the hold; the code below uses the instants it returns, not the caller's `until`.
  const rules::BlackholeUpsertInstants start = rules::begin_blackhole_upsert(identity_hash, until);
  const base::Instant now = start.now;
  const std::optional<base::Instant>& kept_until = start.until;
  backend_->with_state([&](MemoryState& state) {
    auto held = state.blackhole_rules.find(identity_hash);
    if (held == state.blackhole_rules.end()) {
      // Only the first upsert sets added_at. A later one leaves it and the hit count alone.
      BlackholeRecord fresh;
      fresh.identity_hash = identity_hash;
      fresh.added_at = now;
      held = state.blackhole_rules.emplace(identity_hash, std::move(fresh)).first;
    }
    BlackholeRecord& rule = held->second;
    rule.until = kept_until;
    // An upsert without a reason clears the stored one.
    rule.reason = reason ? std::optional<std::string>(std::string(*reason)) : std::nullopt;
    // Computed last, from the until just stored and the original added_at. Hits are not an input,
    // so counting one leaves the hash valid.
    rule.persist_row_hash =
        rules::blackhole_row_hash(identity_hash, rule.until, reason, rule.added_at);
  });
}

void MemoryDirectory::blackhole_remove(const std::vector<std::uint8_t>& identity_hash) const {
  rules::check_blackhole_identity_hash(identity_hash);
  // Erasing an absent hash does nothing, so a removal can be repeated.
  backend_->with_state([&](MemoryState& state) { state.blackhole_rules.erase(identity_hash); });
}

void MemoryDirectory::blackhole_record_hit(const std::vector<std::uint8_t>& identity_hash) const {
  rules::check_blackhole_identity_hash(identity_hash);
  backend_->with_state([&](MemoryState& state) {
    const auto held = state.blackhole_rules.find(identity_hash);
    // A hit on a hash without a rule is dropped; it creates no rule.
    if (held != state.blackhole_rules.end()) ++held->second.hits;
  });
}

std::uint64_t MemoryDirectory::blackhole_prune_expired(const base::Instant& now) const {
  return backend_->with_state([&](MemoryState& state) {
    // The count of erased rules is the result.
    return static_cast<std::uint64_t>(std::erase_if(state.blackhole_rules, [&](const auto& entry) {
      return rules::blackhole_expired_at(entry.second.until, now);
    }));
  });
}

}  // namespace fenra::store::memory
