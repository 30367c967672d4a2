// MemoryDirectory: goals. The declarer test, the comparison with a stored goal and the insert
// run in one hold of the backend lock, so racing puts of one goal leave one goal and all succeed.
// The row hash kept beside a goal is that of its first put; retiring does not change it.

#include "fenra/federation/rules/goals.hpp"

#include <string>
#include <vector>

#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace rules = federation::rules;

void MemoryDirectory::put_goal(const records::Goal& goal) const {
  records::Goal stored = goal;
  stored.goal_id = rules::goal_id_text(goal.goal_id);
  std::string hash = codecs::goal_row_hash(stored);
  backend_->with_state([&](MemoryState& state) {
    if (!state.key_records.contains(stored.declared_by_key_id)) {
      throw records::FederationError::invalid_argument("declared_by_key_id " +
                                                       stored.declared_by_key_id +
                                                       " does not exist in federation_keys");
    }
    const auto held = state.goals.find(stored.goal_id);
    if (held != state.goals.end()) {
      if (held->second.persist_row_hash != hash) throw rules::goal_conflict(stored.goal_id);
      return;
    }
    std::string id = stored.goal_id;
    state.goals.emplace(std::move(id), StoredGoal{std::move(stored), std::move(hash)});
  });
}

std::optional<records::Goal> MemoryDirectory::get_goal(std::string_view goal_id) const {
  const std::string id = rules::goal_id_text(goal_id);
  return backend_->with_state([&](const MemoryState& state) -> std::optional<records::Goal> {
    const auto held = state.goals.find(id);
    if (held == state.goals.end()) return std::nullopt;
    return held->second.goal;
  });
}

std::vector<records::Goal> MemoryDirectory::list_goals(const records::GoalsFilter& filter) const {
  std::vector<records::Goal> goals = backend_->with_state([&](const MemoryState& state) {
    std::vector<records::Goal> kept;
    for (const auto& [id, held] : state.goals) {
      if (rules::goal_listed(held.goal, filter)) kept.push_back(held.goal);
    }
    return kept;
  });
  rules::sort_goals(goals);
  return goals;
}

void MemoryDirectory::retire_goal(std::string_view goal_id, const base::Instant& retired_at) const {
  const std::string id = rules::goal_id_text(goal_id);
  backend_->with_state([&](MemoryState& state) {
    const auto held = state.goals.find(id);
    if (held == state.goals.end()) throw rules::goal_missing(id);
    if (!held->second.goal.retired_at) held->second.goal.retired_at = retired_at;
  });
}

}  // namespace fenra::store::memory
