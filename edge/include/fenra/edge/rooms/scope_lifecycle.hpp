#pragma once

// The scope lifecycle keeps the node's scope address table in step with the MLS epochs of the
// groups it belongs to, and the transport's listening addresses in step with the table. It is
// the table's only writer.
//
// A rotation is make-before-break: the new epoch's addresses and this node's new listening
// address are in place before anything of the old epoch goes; the superseded epoch stays
// addressable for the convergence window, after which the seal pass retires it. A second
// rotation inside one window evicts the epoch two steps back at once, registry included.
//
// Nothing is persisted: the host installs every persisted group again at start, and pending
// seals die with the process together with the transport's registrations.
//
// Threads: any thread, operations on different groups at once. The table's own lock guards the
// table and is never held across a registry call; `pending_seals_` has a mutex of its own, held
// only while the map is read or changed, never while the table or the registry is called.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/edge/rooms/scope_address_table.hpp"

namespace fenra::edge {

// The transport side of scoped addressing: makes this node listen, or stop listening, on a
// derived address as its own scoped lane. Each call answers none on success or the error text.
class ScopedDestinationRegistry {
 public:
  virtual ~ScopedDestinationRegistry() = default;
  virtual std::optional<std::string> register_scoped_destination(
      const DestinationHash& address, const records::CohortScope& scope) = 0;
  virtual std::optional<std::string> retire_scoped_destination(
      const DestinationHash& address, const records::CohortScope& scope) = 0;
};

// One epoch of a group as the host's group code sees it.
struct GroupRoster {
  std::string group;                 // the table's group id
  std::vector<std::string> members;  // the epoch's member key ids, in roster order
  std::uint64_t epoch = 0;
  std::array<std::uint8_t, 32> exporter_secret{};
};

struct ScopeRegistration {
  DestinationHash own_address{};
  std::size_t derived = 0;  // addresses derived for the epoch; for a refresh, members added
  std::uint64_t epoch = 0;
  bool operator==(const ScopeRegistration&) const = default;
};

struct LeaveOutcome {
  std::size_t retired = 0;
  std::size_t failed = 0;
  bool operator==(const LeaveOutcome&) const = default;
};

struct SealOutcome {
  std::size_t sealed = 0;
  std::size_t unretired = 0;
  bool operator==(const SealOutcome&) const = default;
};

// The lifecycle's refusals; what() is the display text.
class ScopeLifecycleError : public base::Error {
 public:
  enum class Kind : std::uint8_t { SelfNotInRoster, Table, Register };
  static ScopeLifecycleError self_not_in_roster(std::string_view own_key_id,
                                                std::string_view group_id);
  static ScopeLifecycleError table(ScopeAddressError error);
  static ScopeLifecycleError register_failed(std::string registry_text);

  Kind kind() const noexcept { return kind_; }
  // Table: the table's refusal.
  const std::optional<ScopeAddressError>& table_error() const noexcept { return table_; }

 private:
  ScopeLifecycleError(Kind kind, std::string text, std::optional<ScopeAddressError> table = {});
  Kind kind_;
  std::optional<ScopeAddressError> table_;
};

class ScopeLifecycle {
 public:
  using Clock = std::chrono::steady_clock;

  ScopeLifecycle(std::string own_key_id, std::chrono::nanoseconds convergence,
                 std::shared_ptr<ScopeAddressTable> table,
                 std::shared_ptr<ScopedDestinationRegistry> registry);
  ScopeLifecycle(const ScopeLifecycle&) = delete;
  ScopeLifecycle& operator=(const ScopeLifecycle&) = delete;

  // Installs the group at the roster's epoch and registers this node's own address there. A
  // refusal (the group already installed among them) leaves no group behind.
  ScopeRegistration install_scope(const records::CohortScope& scope, const GroupRoster& roster);
  // Late members at the same epoch: nothing that was addressable moves and the registry is not
  // called. `derived` answers the number of members added.
  ScopeRegistration refresh_scope_members(const records::CohortScope& scope,
                                          const GroupRoster& roster);
  // Moves the group to the roster's epoch make-before-break and schedules the seal of the
  // superseded own address at `now` + the convergence window.
  ScopeRegistration advance_scope(const records::CohortScope& scope, const GroupRoster& roster,
                                  Clock::time_point now);
  // Retires every own address of the group and forgets it. Never fails.
  LeaveOutcome leave_scope(const records::CohortScope& scope, std::string_view group_id);
  // Seals every group whose pending seal is due at `now` and retires its superseded own
  // address. Never fails.
  SealOutcome seal_scope_address(Clock::time_point now);

  const std::string& own_key_id() const noexcept { return own_key_id_; }
  std::chrono::nanoseconds convergence() const noexcept { return convergence_; }
  const std::shared_ptr<ScopeAddressTable>& table() const noexcept { return table_; }

 private:
  struct PendingSeal {
    DestinationHash own_address{};
    Clock::time_point deadline;
  };
  struct GroupKeyLess {
    bool operator()(const std::pair<records::CohortScope, std::string>& a,
                    const std::pair<records::CohortScope, std::string>& b) const noexcept;
  };
  using GroupKey = std::pair<records::CohortScope, std::string>;

  const std::string own_key_id_;
  const std::chrono::nanoseconds convergence_;
  const std::shared_ptr<ScopeAddressTable> table_;
  const std::shared_ptr<ScopedDestinationRegistry> registry_;
  std::mutex seals_mutex_;  // guards pending_seals_ only
  std::map<GroupKey, PendingSeal, GroupKeyLess> pending_seals_;
};

}  // namespace fenra::edge
