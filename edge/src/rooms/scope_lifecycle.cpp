/*
 * Keeps two things in step as this node's groups change: the table that derives member addresses
 * for each epoch, and the registry of destinations this node answers on. Installing a group fills
 * the table, then registers this node's own address; advancing it registers the new address while
 * the superseded one waits in pending_seals_ for its deadline. That wait ends only when a caller
 * runs seal_scope_address with a late enough time. Leaving a group undoes all of this, and install
 * and advance also use it to back out. seals_mutex_ guards pending_seals_ alone and is released
 * before any table or registry call.
 */
#include "fenra/edge/rooms/scope_lifecycle.hpp"

#include <tuple>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"

namespace fenra::edge {
namespace {

constexpr std::string_view kTarget = "fenra_edge::scope_lifecycle";

std::string hex(const DestinationHash& address) { return base::hex_encode(address); }

// Builds list text for the log: two items give "[a, b]", an empty list gives "[]".
std::string joined(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) text += ", ";
    text += items[i];
  }
  return text + "]";
}

bool names(const std::vector<std::string>& members, std::string_view key_id) {
  for (const std::string& member : members)
    if (member == key_id) return true;
  return false;
}

}  // namespace

ScopeLifecycleError::ScopeLifecycleError(Kind kind, std::string text,
                                         std::optional<ScopeAddressError> table)
    : base::Error(std::move(text)), kind_(kind), table_(std::move(table)) {}

ScopeLifecycleError ScopeLifecycleError::self_not_in_roster(std::string_view own_key_id,
                                                            std::string_view group_id) {
  return {Kind::SelfNotInRoster, "this node (" + std::string(own_key_id) +
                                     ") is not in the roster for group " + std::string(group_id)};
}

// The text is taken from error.what() first, because the error itself is then moved into the
// result, where callers can still inspect it.
ScopeLifecycleError ScopeLifecycleError::table(ScopeAddressError error) {
  std::string text = "scope address table: " + std::string(error.what());
  return {Kind::Table, std::move(text), std::move(error)};
}

ScopeLifecycleError ScopeLifecycleError::register_failed(std::string registry_text) {
  return {Kind::Register, "registering the scoped destination failed: " + registry_text};
}

// Orders by scope kind, then cohort id, then group id, so the same group id under two different
// scopes keeps two separate pending seals.
bool ScopeLifecycle::GroupKeyLess::operator()(const GroupKey& a, const GroupKey& b) const noexcept {
  return std::tie(a.first.kind, a.first.cohort_id, a.second) <
         std::tie(b.first.kind, b.first.cohort_id, b.second);
}

ScopeLifecycle::ScopeLifecycle(std::string own_key_id, std::chrono::nanoseconds convergence,
                               std::shared_ptr<ScopeAddressTable> table,
                               std::shared_ptr<ScopedDestinationRegistry> registry)
    : own_key_id_(std::move(own_key_id)),
      convergence_(convergence),
      table_(std::move(table)),
      registry_(std::move(registry)) {}

// Works in the order table, own address, registry. A table error leaves before the registry is
// touched; a later failure calls leave_scope first, so the caller never gets an exception with the
// group still installed.
ScopeRegistration ScopeLifecycle::install_scope(const records::CohortScope& scope,
                                                const GroupRoster& roster) {
  std::size_t derived = 0;
  try {
    derived = table_->install_group(scope, roster.group, roster.members, roster.epoch,
                                    roster.exporter_secret);
  } catch (const ScopeAddressError& e) {
    throw ScopeLifecycleError::table(e);
  }
  // The address is read back from the table at the roster's epoch instead of being derived here,
  // so what gets registered is exactly what the table attributes to this node.
  const auto own = table_->member_destination_at(scope, roster.group, roster.epoch, own_key_id_);
  // The roster is not checked for this node beforehand, so a roster without it shows up here,
  // after the table has taken the group; hence the leave.
  if (!own) {
    leave_scope(scope, roster.group);
    throw ScopeLifecycleError::self_not_in_roster(own_key_id_, roster.group);
  }
  // The registry reports failure by returning a text; an empty result means the address is
  // registered.
  if (auto failed = registry_->register_scoped_destination(*own, scope)) {
    // The own address never registered, so the leave retires nothing that is live; a refusal to
    // retire it is harmless and only logged.
    leave_scope(scope, roster.group);
    throw ScopeLifecycleError::register_failed(std::move(*failed));
  }
  const std::string own_hex = hex(*own);
  base::log::info(kTarget,
                  "scope lifecycle INSTALLED a group \u2014 its members are addressable at this "
                  "epoch and this node listens on its own derived address (FenraEdge#499/#640)",
                  {{"scope", scope_word(scope)},
                   {"group", roster.group},
                   {"epoch", roster.epoch},
                   {"members", static_cast<std::uint64_t>(roster.members.size())},
                   {"derived", static_cast<std::uint64_t>(derived)},
                   {"own_address", own_hex}});
  return {*own, derived, roster.epoch};
}

// Changes the member list within one epoch. The registry is not called, because this node's
// address was registered when the epoch was installed or advanced to.
ScopeRegistration ScopeLifecycle::refresh_scope_members(const records::CohortScope& scope,
                                                        const GroupRoster& roster) {
  // A roster without this node is a leave, not a refresh: nothing is touched.
  if (!names(roster.members, own_key_id_))
    throw ScopeLifecycleError::self_not_in_roster(own_key_id_, roster.group);
  RefreshOutcome outcome;
  try {
    outcome = table_->refresh_current(scope, roster.group, roster.members, roster.epoch,
                                      roster.exporter_secret);
  } catch (const ScopeAddressError& e) {
    throw ScopeLifecycleError::table(e);
  }
  const auto own = table_->member_destination_at(scope, roster.group, roster.epoch, own_key_id_);
  if (!own) throw ScopeLifecycleError::self_not_in_roster(own_key_id_, roster.group);
  const std::string own_hex = hex(*own);
  const std::string added = joined(outcome.added);
  const std::string removed = joined(outcome.removed);
  base::log::info(kTarget,
                  "scope lifecycle REFRESHED a group's members at the same epoch \u2014 the late "
                  "members are addressable now; nothing that was addressable moved, and this "
                  "node's own registration is untouched (FenraEdge#648)",
                  {{"scope", scope_word(scope)},
                   {"group", roster.group},
                   {"epoch", roster.epoch},
                   {"members", static_cast<std::uint64_t>(roster.members.size())},
                   {"added", added},
                   {"removed", removed},
                   {"unchanged", static_cast<std::uint64_t>(outcome.unchanged)},
                   {"own_address", own_hex}});
  // The derived count of a refresh covers only the added members: 3 added beside 40 unchanged
  // returns 3.
  return {*own, outcome.added.size(), roster.epoch};
}

// Make-before-break: the new address is registered before the old one is given up, so this node
// stays reachable for peers still on the superseded epoch. The old address is retired later by
// seal_scope_address, or at once if another advance overtakes it.
ScopeRegistration ScopeLifecycle::advance_scope(const records::CohortScope& scope,
                                                const GroupRoster& roster, Clock::time_point now) {
  // Must be read before the epoch changes, since this is the address to retire later; read after
  // activation, it could be the new one.
  const std::optional<DestinationHash> old_own =
      table_->member_destination(scope, roster.group, own_key_id_);
  std::size_t derived = 0;
  try {
    // Staging and activation share one try block: an error from either surfaces as a Table error,
    // with the registry and pending_seals_ unchanged.
    derived = table_->stage_next(scope, roster.group, roster.members, roster.epoch,
                                 roster.exporter_secret);
    table_->activate_next(scope, roster.group);
  } catch (const ScopeAddressError& e) {
    throw ScopeLifecycleError::table(e);
  }
  const auto own = table_->member_destination_at(scope, roster.group, roster.epoch, own_key_id_);
  if (!own) {
    leave_scope(scope, roster.group);
    throw ScopeLifecycleError::self_not_in_roster(own_key_id_, roster.group);
  }
  // On a refusal the table keeps the new epoch and no seal is scheduled: the superseded own
  // address stays registered until the group moves again or leaves.
  if (auto failed = registry_->register_scoped_destination(*own, scope))
    throw ScopeLifecycleError::register_failed(std::move(*failed));
  // convergence_secs drops fractions, so a 1500 ms window is logged as 1; the deadline below uses
  // the full value.
  base::log::info(kTarget,
                  "scope lifecycle ADVANCED a group to a new epoch \u2014 make-before-break; the "
                  "superseded epoch stays addressable until the seal (FenraEdge#499/#640)",
                  {{"scope", scope_word(scope)},
                   {"group", roster.group},
                   {"epoch", roster.epoch},
                   {"members", static_cast<std::uint64_t>(roster.members.size())},
                   {"derived", static_cast<std::uint64_t>(derived)},
                   {"convergence_secs",
                    static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::seconds>(convergence_).count())}});
  // With no earlier address, as when this node was not a member before, there is nothing to retire
  // and no seal is scheduled.
  if (old_own) {
    // Copied out under the lock so that the registry call below runs without it.
    std::optional<PendingSeal> earlier;
    {
      std::lock_guard lock(seals_mutex_);
      const GroupKey key{scope, roster.group};
      if (auto found = pending_seals_.find(key); found != pending_seals_.end()) {
        earlier = found->second;
        // One entry per group, so a newer rotation replaces the older one and restarts the window.
        // With a 60 s window, an advance at 0 s schedules address A for 60 s; another at 20 s puts
        // address B there, due at 80 s, and A is retired right away.
        found->second = {*old_own, now + convergence_};
      } else {
        pending_seals_.emplace(key, PendingSeal{*old_own, now + convergence_});
      }
    }
    // A second rotation inside one window: the table dropped that epoch when the new one
    // activated, so its address must not stay registered with nothing behind it.
    if (earlier) {
      // A failed retirement is only logged: the new address is already registered, so the advance
      // itself has succeeded.
      if (auto failed = registry_->retire_scoped_destination(earlier->own_address, scope)) {
        base::log::warn(kTarget,
                        "an early-evicted epoch's destination could NOT be retired \u2014 it "
                        "stays routable while the table no longer attributes it, so an observer "
                        "that learned it can still confirm this node (Bravindle#54)",
                        {{"group", roster.group}, {"epoch", roster.epoch}, {"error", *failed}});
      } else {
        base::log::info(kTarget,
                        "a second rotation inside one convergence window evicted an older epoch "
                        "early \u2014 its destination was retired immediately rather than left "
                        "registered with nothing behind it (FenraEdge#499)",
                        {{"group", roster.group}, {"epoch", roster.epoch}});
      }
    }
  }
  return {*own, derived, roster.epoch};
}

// Collects this node's addresses, retires each, cancels the pending seal and drops the group from
// the table. Refused retirements are counted, not thrown, so install and advance can call this
// while reporting their own error.
LeaveOutcome ScopeLifecycle::leave_scope(const records::CohortScope& scope,
                                         std::string_view group_id) {
  // Read before remove_group, since the table is the source of the addresses to retire. There can
  // be more than one, as a superseded epoch may still be waiting for its seal.
  const std::vector<MemberAddress> own = table_->member_addresses(scope, group_id, own_key_id_);
  LeaveOutcome outcome;
  for (const MemberAddress& address : own) {
    if (auto failed = registry_->retire_scoped_destination(address.destination, scope)) {
      ++outcome.failed;
      base::log::warn(kTarget,
                      "LEAVING a group but its destination could NOT be retired \u2014 this node "
                      "keeps answering on an address for a group it has left (FenraEdge#499)",
                      {{"group", group_id}, {"error", *failed}});
    } else {
      ++outcome.retired;
    }
  }
  {
    // Without this, a later seal_scope_address would try to seal a group that is gone. Erasing a
    // key that is not there does nothing.
    std::lock_guard lock(seals_mutex_);
    pending_seals_.erase(GroupKey{scope, std::string(group_id)});
  }
  // Runs even when a retirement failed: the group is left in any case, and outcome.failed tells
  // the caller what stayed registered.
  table_->remove_group(scope, group_id);
  return outcome;
}

// Takes the due entries out under the lock, then seals and retires them without it, so a
// concurrent advance or leave is not held up by table or registry work.
SealOutcome ScopeLifecycle::seal_scope_address(Clock::time_point now) {
  std::vector<std::pair<GroupKey, PendingSeal>> due;
  {
    std::lock_guard lock(seals_mutex_);
    for (auto entry = pending_seals_.begin(); entry != pending_seals_.end();) {
      // A deadline equal to now is due: an entry for 80 s stays at 79 s and is taken at 80 s.
      if (entry->second.deadline <= now) {
        due.emplace_back(entry->first, entry->second);
        // erase returns the next entry, which is why the loop header does not advance the
        // iterator.
        entry = pending_seals_.erase(entry);
      } else {
        ++entry;
      }
    }
  }
  SealOutcome outcome;
  for (const auto& [key, seal] : due) {
    const auto& [scope, group] = key;
    try {
      // The table is sealed before the address is retired. If sealing fails, the epoch is still
      // live, so the continue below keeps its address registered.
      table_->seal_previous(scope, group);
    } catch (const ScopeAddressError& e) {
      base::log::warn(kTarget,
                      "scope address seal FAILED \u2014 the superseded epoch stays live "
                      "(FenraEdge#499)",
                      {{"group", group}, {"error", e.what()}});
      continue;
    }
    // unretired is a subset of sealed: of 3 due groups, one failed seal and one failed retirement
    // give sealed 2 and unretired 1.
    ++outcome.sealed;
    if (auto failed = registry_->retire_scoped_destination(seal.own_address, scope)) {
      ++outcome.unretired;
      base::log::warn(kTarget,
                      "scope address SEALED but NOT retired from the transport \u2014 the node "
                      "keeps routing on a rotated-away address, so an observer that learned it "
                      "can still confirm this node is reachable (Bravindle#54)",
                      {{"group", group}, {"error", *failed}});
    }
  }
  return outcome;
}

}  // namespace fenra::edge
