/*
 * Replays membership events over a base member list, to tell who is active at an instant and
 * during which intervals each founder held the role. Both replays work alike: sort the events,
 * skip reversed ones, ask governance about each against the state built so far, and apply those
 * admitted. An admitted event changes the state that later events are judged by, so the order
 * decides the outcome. The founder intervals finally lose the time in which the key counted as a
 * node.
 */
#include "fenra/federation/roster/roster_fold.hpp"

#include <algorithm>
#include <tuple>

namespace fenra::federation::roster {
namespace {

bool is_founder(const RosterEntry& entry) {
  return entry.active && entry.member.role && *entry.member.role == "founder";
}

// The state every replay starts from: each base member active with its own data, the last
// listing of a repeated key standing.
FoldState base_state(const std::vector<records::RosterMember>& members) {
  FoldState state;
  for (const records::RosterMember& m : members) {
    state.entries.insert_or_assign(m.key_id, RosterEntry{true, m});
    // An empty start means the member was there from the beginning, with no event to date it.
    state.since.emplace(m.key_id, std::nullopt);
  }
  return state;
}

// Applies one event the check admitted.
void apply(FoldState& state, const RosterEventAuthority& event) {
  const std::string& key = event.member.key_id;
  if (event.is_widening) {
    const auto it = state.entries.find(key);
    // Only a key that was absent or inactive starts a new stretch. Widening an active member, for
    // example to change its role, replaces its data but keeps its original start.
    if (it == state.entries.end() || !it->second.active)
      state.since.insert_or_assign(key, event.effective_at);
  } else {
    state.since.erase(key);
  }
  // A revoked key stays in entries as inactive instead of being erased, so its last event data can
  // still be looked up.
  state.entries.insert_or_assign(key, RosterEntry{event.is_widening, event.member});
}

// Removes the node interval [n_from, n_until) from every tenure window.
void subtract(std::vector<TenureInterval>& windows, const base::Instant& n_from,
              const std::optional<base::Instant>& n_until) {
  // Each window leaves up to two pieces, one before the node interval and one after it. Taking
  // [20, 30) from [10, 50) leaves [10, 20) and [30, 50); taking [5, 20) leaves just [20, 50).
  std::vector<TenureInterval> out;
  for (const TenureInterval& t : windows) {
    if (t.from < n_from) {
      // A window that ends before the node interval begins keeps its own end.
      out.push_back({t.from, t.until && *t.until < n_from ? t.until : n_from});
    }
    // A node interval without an end leaves nothing after it.
    if (n_until && (!t.until || *n_until < *t.until)) {
      out.push_back({std::max(t.from, *n_until), t.until});
    }
  }
  std::erase_if(out, [](const TenureInterval& w) { return w.until && !(w.from < *w.until); });
  windows = std::move(out);
}

}  // namespace

// False sorts before true, so at equal times revocations run before widenings. If both are
// admitted for one key at time 100, the key ends up active. The sort is stable, so full ties keep
// their input order.
void sort_for_replay(std::vector<RosterEventAuthority>& events) {
  std::stable_sort(events.begin(), events.end(),
                   [](const RosterEventAuthority& a, const RosterEventAuthority& b) {
                     return std::tie(a.effective_at, a.is_widening, a.member.key_id) <
                            std::tie(b.effective_at, b.is_widening, b.member.key_id);
                   });
}

FoldState fold_roster(const std::vector<records::RosterMember>& members, const RosterPolicy& policy,
                      const std::vector<RosterEventAuthority>& events, const base::Instant& at,
                      const RosterGovernance& governance) {
  // Works on a copy, since sorting the caller's list would break the indexes that
  // roster_event_authority holds into it.
  std::vector<RosterEventAuthority> selected;
  selected.reserve(4);
  for (const RosterEventAuthority& e : events) {
    // An event that takes effect exactly at the asked instant is included.
    if (e.effective_at <= at) selected.push_back(e);
  }
  sort_for_replay(selected);

  FoldState state = base_state(members);
  for (const RosterEventAuthority& event : selected) {
    if (event.reversed) continue;
    // A truthy result means refusal. The event then leaves no trace, and later events are judged
    // as if it had not occurred.
    if (governance.check_roster_event(policy, state, event)) continue;  // refused: dropped
    apply(state, event);
  }
  return state;
}

std::map<std::string, RosterEntry, std::less<>> fold_roster_at(
    const std::vector<records::RosterMember>& members, const RosterPolicy& policy,
    const std::vector<RosterEventAuthority>& events, const base::Instant& at,
    const RosterGovernance& governance) {
  return fold_roster(members, policy, events, at, governance).entries;
}

// Lists active base members first, in the order of the base list, then added members in key order.
// Each carries its data from the last admitted event, which may differ from the base listing.
std::vector<records::RosterMember> active_roster_at(
    const std::vector<records::RosterMember>& members, const RosterPolicy& policy,
    const std::vector<RosterEventAuthority>& events, const base::Instant& at,
    const RosterGovernance& governance) {
  const auto entries = fold_roster_at(members, policy, events, at, governance);
  std::vector<records::RosterMember> out;
  for (const records::RosterMember& m : members) {
    const auto it = entries.find(m.key_id);
    if (it != entries.end() && it->second.active) out.push_back(it->second.member);
  }
  for (const auto& [key, entry] : entries) {
    if (!entry.active) continue;
    const bool is_base =
        std::any_of(members.begin(), members.end(),
                    [&](const records::RosterMember& m) { return m.key_id == key; });
    if (!is_base) out.push_back(entry.member);
  }
  return out;
}

FounderWindows founder_windows(const std::vector<records::RosterMember>& members,
                               const RosterPolicy& policy,
                               const std::vector<RosterEventAuthority>& events,
                               const KeySet& founders, const RosterGovernance& governance) {
  FounderWindows result;
  if (founders.empty()) return result;

  // The whole history, with no delegated founders yet: tenure is what the delegate step reads.
  std::vector<RosterEventAuthority> replay = events;
  for (RosterEventAuthority& e : replay) e.delegated_founder_key_ids.clear();
  sort_for_replay(replay);

  FoldState state = base_state(members);
  // Start of the founder tenure now running for each key; a key without one is absent.
  std::map<std::string, base::Instant, std::less<>> open;
  for (const std::string& key : founders) {
    const auto it = state.entries.find(key);
    // Founders in the base list have no dated start, so their tenure reaches back to the earliest
    // instant.
    if (it != state.entries.end() && is_founder(it->second)) open.emplace(key, earliest_instant());
  }

  for (const RosterEventAuthority& event : replay) {
    if (event.reversed) continue;
    if (governance.check_roster_event(policy, state, event)) continue;
    apply(state, event);
    const std::string& key = event.member.key_id;
    if (!founders.contains(key)) continue;
    // The lookup with at cannot fail, because apply has just stored an entry for this key.
    const bool founder_now = is_founder(state.entries.at(key));
    const auto it = open.find(key);
    if (it == open.end() && founder_now) {
      open.emplace(key, event.effective_at);
    } else if (it != open.end() && !founder_now) {
      // Tenure ends on a revocation and also when an active member is widened into another role.
      // Coming back as founder later opens a separate window.
      result[key].push_back({it->second, event.effective_at});
      open.erase(it);
    }
  }
  // Tenures still running after the last event get no end.
  for (const auto& [key, from] : open) result[key].push_back({from, std::nullopt});

  // Dereferenced without a test, so the policy must carry infrastructure founders whenever the
  // founder set is not empty.
  const InfrastructureFounders& nodes = *policy.infrastructure_founders;
  for (auto& [key, windows] : result) {
    if (nodes.always.contains(key)) {
      // The key stays in the result with an empty list, so readers must check for emptiness as
      // well as presence.
      windows.clear();
    } else if (const auto it = nodes.windows.find(key); it != nodes.windows.end()) {
      for (const BearingWindow& n : it->second)
        subtract(windows, n.start.value_or(earliest_instant()), n.end);
    }
  }
  return result;
}

}  // namespace fenra::federation::roster
