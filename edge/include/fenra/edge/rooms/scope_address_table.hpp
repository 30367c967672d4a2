#pragma once

// The node's register of scope-derived addresses. Every member of a group scope (a room, the
// owner's self room, a family, a cohort) has one private 16-byte destination per MLS epoch,
// derived from the epoch's exporter secret and the member's key id, so every member of the
// epoch computes the same address for every other member and nobody outside it can. The table
// answers both ways: a member's address at a live epoch, and the owner of a destination.
//
// Per group it keeps the current epoch, optionally a staged `next` (built, not yet activated)
// and a superseded `previous` (still addressable until sealed), plus the members of the last
// sealed epoch so that a holder who was sealed out can be told apart from a stranger.
//
// Ownership and threads: one table per edge, shared by reference counting between the scope
// lifecycle (the only writer), the transport and inbound dispatcher (destination lookups) and
// the blob swarm (holder routes, status). One reader-writer lock guards both maps; writers hold
// it exclusively for the whole call, derivations included, so a reader never sees a group half
// installed or an address without its owner. Every refusal of a writer leaves the table exactly
// as it was. `GroupIdent` and member key ids are immutable shared values: an `AddressOwner`
// handed out stays valid after its group changes or leaves.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/edge/blob_swarm/swarm.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/records/scope.hpp"

namespace fenra::base::json {
class Value;
}

namespace fenra::edge {

using DestinationHash = records::ScopeDiscriminator;
using ExporterSecretView = std::span<const std::uint8_t, 32>;

// Derives a member's destination from an epoch's exporter secret. Holds no state; any thread.
class ScopeAddressDeriver {
 public:
  virtual ~ScopeAddressDeriver() = default;
  virtual DestinationHash derive_destination(ExporterSecretView exporter_secret,
                                             std::string_view member_key_id) const = 0;
};

// The scope-privacy destination derivation over the exporter secret.
std::shared_ptr<const ScopeAddressDeriver> scope_privacy_deriver();

// ---- naming ----

// "cohort:" followed by the cohort id: the group id of a cohort scope.
std::string cohort_group_id(std::string_view cohort_id);
// "federation" for no scope, else "public", "self", "family" or "cohort".
std::string_view scope_word(const std::optional<records::CohortScope>& scope) noexcept;
// A copy of the payload's `cohort_scope` member when the payload is an object that has one.
std::optional<base::json::Value> payload_cohort_scope(const base::json::Value& payload);

// ---- values ----

struct GroupIdent {
  std::string group;
  records::CohortScope scope;
};

enum class EpochSlot : std::uint8_t { Next = 0, Current = 1, Previous = 2 };

// The owner of one derived address. `group` and `member` are shared with the table.
struct AddressOwner {
  std::shared_ptr<const GroupIdent> group;
  std::shared_ptr<const std::string> member;
  std::uint64_t epoch = 0;
  EpochSlot slot = EpochSlot::Current;
};

struct MemberStanding {
  enum class Kind : std::uint8_t { NotInstalled, Addressable, NotAMember, SealedOut };
  Kind kind = Kind::NotInstalled;
  EpochSlot slot = EpochSlot::Current;  // Addressable
  std::uint64_t epoch = 0;              // Addressable: the epoch of the set holding the member
  std::uint64_t sealed_epoch = 0;       // SealedOut
  std::uint64_t current_epoch = 0;      // NotAMember, SealedOut
  std::optional<std::uint64_t> previous_epoch;  // NotAMember, SealedOut
  std::optional<std::uint64_t> next_epoch;      // NotAMember, SealedOut
  bool operator==(const MemberStanding&) const = default;
};

// One of a member's addresses: the set holding it and that set's epoch.
struct MemberAddress {
  EpochSlot slot = EpochSlot::Current;
  std::uint64_t epoch = 0;
  DestinationHash destination{};
  bool operator==(const MemberAddress&) const = default;
};

struct ActivationOutcome {
  std::optional<std::uint64_t> early_evicted;  // the former previous, dropped unsealed
  std::uint64_t superseded = 0;                // the epoch that became previous
  std::uint64_t current = 0;                   // the epoch that became current
  bool operator==(const ActivationOutcome&) const = default;
};

struct RefreshOutcome {
  std::vector<std::string> added;    // in roster order
  std::vector<std::string> removed;  // in byte order
  std::size_t unchanged = 0;
};

struct ScopeGroupStatus {
  std::string scope;  // the scope word
  std::string group_id;
  std::uint64_t current_epoch = 0;
  std::size_t current_members = 0;
  std::optional<std::uint64_t> previous_epoch;
  std::optional<std::uint64_t> next_epoch;
  std::optional<std::uint64_t> sealed_epoch;
  bool operator==(const ScopeGroupStatus&) const = default;
};

// The table's refusals; what() is the display text.
class ScopeAddressError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    UnknownGroup,
    AlreadyInstalled,
    RotationInProgress,
    EpochNotAdvancing,
    NoPendingEpoch,
    NotCurrentEpoch,
    ExporterSecretMismatch,
    EmptyRoster,
    DuplicateMember,
    AddressCollision,
  };
  static ScopeAddressError unknown_group(std::string group_id, std::string scope);
  static ScopeAddressError already_installed(std::string group_id, std::uint64_t current_epoch);
  static ScopeAddressError rotation_in_progress(std::uint64_t pending_epoch);
  static ScopeAddressError epoch_not_advancing(std::uint64_t requested, std::uint64_t current);
  static ScopeAddressError no_pending_epoch();
  static ScopeAddressError not_current_epoch(std::uint64_t requested, std::uint64_t current);
  static ScopeAddressError exporter_secret_mismatch(std::string member, std::uint64_t epoch);
  static ScopeAddressError empty_roster(std::uint64_t epoch);
  static ScopeAddressError duplicate_member(std::string member);
  static ScopeAddressError address_collision(std::string member, std::uint64_t epoch);

  Kind kind() const noexcept { return kind_; }
  // The group id (UnknownGroup, AlreadyInstalled) or member key id (the member variants).
  const std::string& subject() const noexcept { return subject_; }
  // UnknownGroup: the scope word.
  const std::string& scope() const noexcept { return scope_; }
  // The first epoch the text shows (requested, pending, installed or the member's epoch).
  std::uint64_t epoch() const noexcept { return epoch_; }
  // EpochNotAdvancing, NotCurrentEpoch: the current epoch.
  std::uint64_t current_epoch() const noexcept { return current_epoch_; }

 private:
  ScopeAddressError(Kind kind, std::string text, std::string subject = {}, std::string scope = {},
                    std::uint64_t epoch = 0, std::uint64_t current_epoch = 0);
  Kind kind_;
  std::string subject_;
  std::string scope_;
  std::uint64_t epoch_;
  std::uint64_t current_epoch_;
};

// A holder route: no destination is the holder's ordinary federation address.
using HolderRoute = blob_swarm::HolderRoute;
// Why a holder cannot be asked; blob_swarm::refusal_text gives its display text.
using HolderRouteRefusal = blob_swarm::ScopeRouteRefusal;

// ---- the table ----

// Answers the dispatcher as ScopeAddressing (the binding of an arrival destination) and the
// blob swarm as its ScopeAddressTable (a holder's destination in a content's group, and the
// installed groups).
class ScopeAddressTable final : public ScopeAddressing, public blob_swarm::ScopeAddressTable {
 public:
  explicit ScopeAddressTable(std::shared_ptr<const ScopeAddressDeriver> deriver);
  ~ScopeAddressTable() override;
  ScopeAddressTable(const ScopeAddressTable&) = delete;
  ScopeAddressTable& operator=(const ScopeAddressTable&) = delete;

  // Writers. Each throws ScopeAddressError and then has changed nothing.

  // Installs a new group at `epoch` with the roster as its current members; answers the number
  // of derived addresses.
  std::size_t install_group(const records::CohortScope& scope, std::string_view group_id,
                            const std::vector<std::string>& roster, std::uint64_t epoch,
                            ExporterSecretView exporter_secret);
  // Builds the group's next epoch without activating it; answers the number of addresses.
  std::size_t stage_next(const records::CohortScope& scope, std::string_view group_id,
                         const std::vector<std::string>& roster, std::uint64_t epoch,
                         ExporterSecretView exporter_secret);
  // The staged epoch becomes current, the current one previous; an unsealed previous is dropped.
  ActivationOutcome activate_next(const records::CohortScope& scope, std::string_view group_id);
  // Late joins and leaves at the current epoch: addresses already held never move.
  RefreshOutcome refresh_current(const records::CohortScope& scope, std::string_view group_id,
                                 const std::vector<std::string>& roster, std::uint64_t epoch,
                                 ExporterSecretView exporter_secret);
  // Drops the previous epoch's addresses and remembers its members as sealed out; answers its
  // epoch, or none when there was no previous epoch.
  std::optional<std::uint64_t> seal_previous(const records::CohortScope& scope,
                                             std::string_view group_id);
  // Forgets the group; answers how many addresses left the table (0 for an unknown group).
  std::size_t remove_group(const records::CohortScope& scope, std::string_view group_id);

  // Readers. Never fail: an unknown group or address is an empty answer.

  std::optional<AddressOwner> lookup_address_owner(const DestinationHash& destination) const;
  // The member's address at the current epoch.
  std::optional<DestinationHash> member_destination(const records::CohortScope& scope,
                                                    std::string_view group_id,
                                                    std::string_view member) const;
  // The member's address in the live set at `epoch` (current, then next, then previous).
  std::optional<DestinationHash> member_destination_at(const records::CohortScope& scope,
                                                       std::string_view group_id,
                                                       std::uint64_t epoch,
                                                       std::string_view member) const;
  // The member's addresses in every live set of the group, read under one lock: previous,
  // current, next, skipping the sets that do not hold the member.
  std::vector<MemberAddress> member_addresses(const records::CohortScope& scope,
                                              std::string_view group_id,
                                              std::string_view member) const;
  MemberStanding member_standing(const records::CohortScope& scope, std::string_view group_id,
                                 std::string_view member) const;
  // Whether the group is installed, at any epoch.
  bool holds_group(const records::CohortScope& scope, std::string_view group_id) const;
  // One row per group, by scope word and then group id (as bytes).
  std::vector<ScopeGroupStatus> snapshot() const;

  // ScopeAddressing: the owner of a destination as an arrival binding (the member is the
  // holder, the table's group id the group).
  std::optional<AddressBinding> lookup_scope_destination(
      const records::ScopeDiscriminator& destination) const override;

  // blob_swarm::ScopeAddressTable: the holder's address in the group `key` of the content's
  // scope: at the current epoch, else at the staged or superseded one; or GroupNotInstalled,
  // HolderSealedOut or HolderNotInGroup with the group's epochs.
  std::variant<records::ScopeDiscriminator, blob_swarm::ScopeRouteRefusal> lookup(
      const blob_swarm::ContentScope& scope, std::string_view key,
      std::string_view holder_key_id) const override;
  std::vector<blob_swarm::InstalledGroup> installed_groups() const override;

 private:
  struct Group;
  struct ScopeLess {
    bool operator()(const records::CohortScope& a, const records::CohortScope& b) const noexcept;
  };
  struct DestinationHasher {
    std::size_t operator()(const DestinationHash& destination) const noexcept;
  };
  using GroupMap = std::map<std::string, std::unique_ptr<Group>, std::less<>>;

  Group* find_group(const records::CohortScope& scope, std::string_view group_id) const;
  MemberStanding standing_of(const Group& group, std::string_view member) const;

  std::shared_ptr<const ScopeAddressDeriver> deriver_;
  mutable std::shared_mutex mutex_;  // guards groups_ and owners_
  // Scope -> group id -> group; a scope's inner map exists only while it holds a group.
  std::map<records::CohortScope, GroupMap, ScopeLess> groups_;
  // Every address of every live set of every group, and its owner.
  std::unordered_map<DestinationHash, AddressOwner, DestinationHasher> owners_;
};

// How to ask `holder_key_id` for a blob of `content_scope` (none: not known) on a node with or
// without a table. Scoped content is never routed to the federation address.
std::variant<HolderRoute, HolderRouteRefusal> route_holder(
    const ScopeAddressTable* table, const std::optional<blob_swarm::ContentScope>& content_scope,
    std::string_view holder_key_id);

}  // namespace fenra::edge
