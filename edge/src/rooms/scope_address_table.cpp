/*
 * Keeps an in-memory table that answers which group member owns a derived destination, and which
 * destination a member has. Each group holds a current epoch and at most one next and one
 * previous, so old and new addresses resolve side by side during a rotation. A group is installed,
 * then each rotation is staged, activated and finally sealed, while a refresh changes the roster
 * inside the current epoch. The same facts live twice, per group in groups_ and per address in
 * owners_, and each writer must change both under the exclusive lock. Readers take the shared lock
 * and return copies.
 */
#include "fenra/edge/rooms/scope_address_table.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "fenra/base/json/value.hpp"
#include "fenra/crypto/scope_privacy.hpp"

namespace fenra::edge {
namespace {

// Stateless adapter from the deriver interface to the crypto function. The result depends on the
// secret and the key id alone, with no epoch or group mixed in, so each epoch needs its own secret
// to get fresh addresses.
class ScopePrivacyDeriver final : public ScopeAddressDeriver {
 public:
  DestinationHash derive_destination(ExporterSecretView exporter_secret,
                                     std::string_view member_key_id) const override {
    // The key id goes in as its raw bytes, with no case folding or trimming, so two spellings of
    // one id count as two members.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(member_key_id.data());
    return crypto::scope_destination(exporter_secret, {bytes, member_key_id.size()});
  }
};

}  // namespace

std::shared_ptr<const ScopeAddressDeriver> scope_privacy_deriver() {
  // Built once on first use, which the language makes thread-safe, and then shared by all callers.
  static const auto deriver = std::make_shared<const ScopePrivacyDeriver>();
  return deriver;
}

// ---- naming ----

std::string cohort_group_id(std::string_view cohort_id) {
  // The id \"abc\" becomes \"cohort:abc\"; an id that already has the prefix gets it a second
  // time.
  return "cohort:" + std::string(cohort_id);
}

std::string_view scope_word(const std::optional<records::CohortScope>& scope) noexcept {
  return records::cohort_scope_label(scope);
}

// Tells an absent member from one that is present: a payload without the key gives nullopt, while
// an explicit JSON null comes back as a value. The type of the value is not checked here.
std::optional<base::json::Value> payload_cohort_scope(const base::json::Value& payload) {
  const base::json::Value* member = payload.find("cohort_scope");
  if (!member) return std::nullopt;
  return *member;
}

// ---- errors ----

ScopeAddressError::ScopeAddressError(Kind kind, std::string text, std::string subject,
                                     std::string scope, std::uint64_t epoch,
                                     std::uint64_t current_epoch)
    : Error(std::move(text)),
      kind_(kind),
      subject_(std::move(subject)),
      scope_(std::move(scope)),
      epoch_(epoch),
      current_epoch_(current_epoch) {}

ScopeAddressError ScopeAddressError::unknown_group(std::string group_id, std::string scope) {
  // The text is built before the return because the strings are moved into the error there;
  // reading them afterwards would find them emptied. The other factories that move a string keep
  // the same order.
  std::string text = "scope_addressing: unknown group '" + group_id + "' in scope '" + scope + "'";
  return {Kind::UnknownGroup, std::move(text), std::move(group_id), std::move(scope)};
}
ScopeAddressError ScopeAddressError::already_installed(std::string group_id,
                                                       std::uint64_t current_epoch) {
  std::string text = "scope_addressing: group '" + group_id + "' already installed at epoch " +
                     std::to_string(current_epoch);
  return {Kind::AlreadyInstalled, std::move(text), std::move(group_id), {}, current_epoch};
}
// No group is named in this error; the epoch field carries the pending epoch, not the one that was
// asked for.
ScopeAddressError ScopeAddressError::rotation_in_progress(std::uint64_t pending_epoch) {
  return {Kind::RotationInProgress,
          "scope_addressing: rotation already in progress, epoch " + std::to_string(pending_epoch) +
              " pending activation",
          {},
          {},
          pending_epoch};
}
// Carries both numbers, the requested one as the epoch and the table's one as the current epoch,
// so a caller can pick a higher number without parsing the text.
ScopeAddressError ScopeAddressError::epoch_not_advancing(std::uint64_t requested,
                                                         std::uint64_t current) {
  return {Kind::EpochNotAdvancing,
          "scope_addressing: epoch " + std::to_string(requested) +
              " does not advance current epoch " + std::to_string(current),
          {},
          {},
          requested,
          current};
}
ScopeAddressError ScopeAddressError::no_pending_epoch() {
  return {Kind::NoPendingEpoch, "scope_addressing: no pending epoch to activate"};
}
ScopeAddressError ScopeAddressError::not_current_epoch(std::uint64_t requested,
                                                       std::uint64_t current) {
  return {Kind::NotCurrentEpoch,
          "scope_addressing: epoch " + std::to_string(requested) + " is not the current epoch " +
              std::to_string(current) + " \u2014 refresh_current does not rotate",
          {},
          {},
          requested,
          current};
}
// The subject is the member whose address failed to match, not the group.
ScopeAddressError ScopeAddressError::exporter_secret_mismatch(std::string member,
                                                              std::uint64_t epoch) {
  std::string text = "scope_addressing: exporter secret does not reproduce member '" + member +
                     "' at epoch " + std::to_string(epoch) + " \u2014 not this epoch's secret";
  return {Kind::ExporterSecretMismatch, std::move(text), std::move(member), {}, epoch};
}
ScopeAddressError ScopeAddressError::empty_roster(std::uint64_t epoch) {
  return {
      Kind::EmptyRoster,
      "scope_addressing: refusing to install epoch " + std::to_string(epoch) + " with no members",
      {},
      {},
      epoch};
}
ScopeAddressError ScopeAddressError::duplicate_member(std::string member) {
  std::string text = "scope_addressing: member '" + member + "' listed twice in one install";
  return {Kind::DuplicateMember, std::move(text), std::move(member)};
}
ScopeAddressError ScopeAddressError::address_collision(std::string member, std::uint64_t epoch) {
  std::string text = "scope_addressing: address collision on member '" + member + "' (epoch " +
                     std::to_string(epoch) + ") \u2014 reused exporter_secret?";
  return {Kind::AddressCollision, std::move(text), std::move(member), {}, epoch};
}

// ---- the table's state ----

namespace {

// The key id is shared with the matching row in owners_, so one string serves both, and a copied
// owner keeps it alive after this entry is gone.
struct MemberEntry {
  std::shared_ptr<const std::string> key_id;
  DestinationHash destination{};
};

// One epoch's members. The map's keys view the entries' own shared key ids, which never move.
struct EpochAddresses {
  std::uint64_t epoch = 0;
  // Shared ownership is what lets a set be moved from one slot to another: the strings stay where
  // they are on the heap, so the view keys remain valid.
  std::unordered_map<std::string_view, MemberEntry> members;

  // The pointer is good only while the entry stays in the map, so callers use it under the table's
  // lock and copy out what they return.
  const MemberEntry* find(std::string_view member) const {
    const auto found = members.find(member);
    return found == members.end() ? nullptr : &found->second;
  }
};

}  // namespace

struct ScopeAddressTable::Group {
  // One ident is shared by all owner rows of the group, across its epochs.
  std::shared_ptr<const GroupIdent> ident;
  EpochAddresses current;
  // Epoch numbers rise from previous through current to next, because staging accepts only a
  // number above the current one.
  std::optional<EpochAddresses> next;
  std::optional<EpochAddresses> previous;
  // The members of the most recently sealed epoch, and that epoch.
  std::optional<std::pair<std::set<std::string, std::less<>>, std::uint64_t>> sealed_out;
};

bool ScopeAddressTable::ScopeLess::operator()(const records::CohortScope& a,
                                              const records::CohortScope& b) const noexcept {
  // Orders by kind first and cohort id second, so two cohorts with different ids get separate
  // group maps.
  return std::tie(a.kind, a.cohort_id) < std::tie(b.kind, b.cohort_id);
}

std::size_t ScopeAddressTable::DestinationHasher::operator()(
    const DestinationHash& destination) const noexcept {
  // Hashes all bytes of the destination by viewing them as characters; the length is passed
  // explicitly, so zero bytes do not cut it short.
  return std::hash<std::string_view>{}(
      {reinterpret_cast<const char*>(destination.data()), destination.size()});
}

namespace {

// Derives the whole epoch set before anything is changed; the first refusal ends the build.
template <typename OwnerMap>
EpochAddresses build_epoch(const ScopeAddressDeriver& deriver, const OwnerMap& owners,
                           const std::vector<std::string>& roster, std::uint64_t epoch,
                           ExporterSecretView exporter_secret) {
  // An epoch without members is refused before any address is derived.
  if (roster.empty()) throw ScopeAddressError::empty_roster(epoch);
  EpochAddresses set;
  set.epoch = epoch;
  set.members.reserve(roster.size());
  // Catches clashes inside this roster, which owners cannot show because nothing has been added to
  // it yet.
  std::set<DestinationHash> taken;
  for (const std::string& member : roster) {
    // Checked before deriving, since a repeated member would derive the same address and be
    // reported as a collision instead of a duplicate.
    if (set.members.contains(member)) throw ScopeAddressError::duplicate_member(member);
    const DestinationHash destination = deriver.derive_destination(exporter_secret, member);
    // The owners check spans all groups and epochs in the table. If epoch 8 is staged with the
    // secret of epoch 7, a member in both derives the address it already holds, and the build
    // stops here.
    if (!taken.insert(destination).second || owners.contains(destination)) {
      throw ScopeAddressError::address_collision(member, epoch);
    }
    auto key_id = std::make_shared<const std::string>(member);
    // The view is taken before the pointer is moved into the entry. The move hands over ownership
    // but leaves the string in place, so the key stays valid.
    const std::string_view key(*key_id);
    set.members.emplace(key, MemberEntry{std::move(key_id), destination});
  }
  return set;
}

// Expects destinations that build_epoch has already found to be free: emplace would silently keep
// an existing row rather than replace it.
template <typename OwnerMap>
void add_owners(OwnerMap& owners, const std::shared_ptr<const GroupIdent>& ident,
                const EpochAddresses& set, EpochSlot slot) {
  for (const auto& [key, entry] : set.members) {
    owners.emplace(entry.destination, AddressOwner{ident, entry.key_id, set.epoch, slot});
  }
}

// Must run while the set still holds its entries, since they supply the addresses to erase. The
// count is of rows actually removed.
template <typename OwnerMap>
std::size_t drop_owners(OwnerMap& owners, const EpochAddresses& set) {
  std::size_t removed = 0;
  for (const auto& [key, entry] : set.members) removed += owners.erase(entry.destination);
  return removed;
}

// Changes only the slot of rows already present, so a rotation relabels addresses without deriving
// or inserting them again.
template <typename OwnerMap>
void mark_owners(OwnerMap& owners, const EpochAddresses& set, EpochSlot slot) {
  for (const auto& [key, entry] : set.members) {
    const auto found = owners.find(entry.destination);
    if (found != owners.end()) found->second.slot = slot;
  }
}

std::optional<std::uint64_t> epoch_of(const std::optional<EpochAddresses>& set) {
  if (!set) return std::nullopt;
  return set->epoch;
}

records::CohortScope cohort_scope_of(const blob_swarm::ContentScope& scope) {
  using Kind = blob_swarm::ContentScope::Kind;
  switch (scope.kind) {
    case Kind::SelfOnly:
      return records::CohortScope::self_only();
    case Kind::Family:
      return records::CohortScope::family();
    case Kind::Cohort:
      return records::CohortScope::cohort(scope.cohort_id);
    // Federation and Public content share one table scope, the public one, so a group installed
    // there serves both.
    case Kind::Federation:
    case Kind::Public:
      break;
  }
  return records::CohortScope::public_scope();
}

}  // namespace

// The deriver is dereferenced without a check by each call that derives an address, so it must not
// be null.
ScopeAddressTable::ScopeAddressTable(std::shared_ptr<const ScopeAddressDeriver> deriver)
    : deriver_(std::move(deriver)) {}

// Defaulted here, where Group is a complete type, because destroying the owning pointers in
// groups_ needs its definition.
ScopeAddressTable::~ScopeAddressTable() = default;

// Takes no lock itself: the caller must already hold mutex_ and keep it for as long as it uses the
// pointer. A missing scope and a missing group both give null.
ScopeAddressTable::Group* ScopeAddressTable::find_group(const records::CohortScope& scope,
                                                        std::string_view group_id) const {
  const auto inner = groups_.find(scope);
  if (inner == groups_.end()) return nullptr;
  const auto found = inner->second.find(group_id);
  return found == inner->second.end() ? nullptr : found->second.get();
}

// ---- writers ----

std::size_t ScopeAddressTable::install_group(const records::CohortScope& scope,
                                             std::string_view group_id,
                                             const std::vector<std::string>& roster,
                                             std::uint64_t epoch,
                                             ExporterSecretView exporter_secret) {
  std::unique_lock lock(mutex_);
  // An installed group is refused whatever epoch is asked for; later changes go through stage_next
  // or refresh_current.
  if (const Group* existing = find_group(scope, group_id)) {
    throw ScopeAddressError::already_installed(std::string(group_id), existing->current.epoch);
  }
  EpochAddresses set = build_epoch(*deriver_, owners_, roster, epoch, exporter_secret);
  auto group = std::make_unique<Group>();
  group->ident = std::make_shared<const GroupIdent>(GroupIdent{std::string(group_id), scope});
  group->current = std::move(set);
  // Owners and the group go in together: nothing above this line changed the table.
  owners_.reserve(owners_.size() + group->current.members.size());
  add_owners(owners_, group->ident, group->current, EpochSlot::Current);
  const std::size_t count = group->current.members.size();
  groups_[scope].emplace(std::string(group_id), std::move(group));
  return count;
}

// Adds a second set of addresses beside the current one. They resolve through owners_ at once,
// marked Next, while the current addresses go on working until activation and beyond it as
// Previous.
std::size_t ScopeAddressTable::stage_next(const records::CohortScope& scope,
                                          std::string_view group_id,
                                          const std::vector<std::string>& roster,
                                          std::uint64_t epoch, ExporterSecretView exporter_secret) {
  std::unique_lock lock(mutex_);
  Group* group = find_group(scope, group_id);
  if (!group) {
    throw ScopeAddressError::unknown_group(std::string(group_id), std::string(scope_word(scope)));
  }
  if (group->next) throw ScopeAddressError::rotation_in_progress(group->next->epoch);
  // The number must rise but may skip: with 7 current, 7 and 6 are refused and 9 is accepted.
  if (epoch <= group->current.epoch) {
    throw ScopeAddressError::epoch_not_advancing(epoch, group->current.epoch);
  }
  EpochAddresses set = build_epoch(*deriver_, owners_, roster, epoch, exporter_secret);
  // Makes room up front so that the inserts that follow need no rehash.
  owners_.reserve(owners_.size() + set.members.size());
  add_owners(owners_, group->ident, set, EpochSlot::Next);
  const std::size_t count = set.members.size();
  group->next = std::move(set);
  return count;
}

// Shifts each slot by one. With previous 6, current 7 and next 8, epoch 6 is dropped and reported
// as early_evicted, 7 becomes previous and is reported as superseded, and 8 becomes current.
ActivationOutcome ScopeAddressTable::activate_next(const records::CohortScope& scope,
                                                   std::string_view group_id) {
  std::unique_lock lock(mutex_);
  Group* group = find_group(scope, group_id);
  if (!group) {
    throw ScopeAddressError::unknown_group(std::string(group_id), std::string(scope_word(scope)));
  }
  if (!group->next) throw ScopeAddressError::no_pending_epoch();
  ActivationOutcome outcome;
  // Only one previous epoch is kept, so an unsealed one has to give up its addresses before the
  // slot is overwritten; otherwise its rows would stay in owners_ with no set to remove them by.
  // This path does not touch sealed_out.
  if (group->previous) {
    drop_owners(owners_, *group->previous);
    outcome.early_evicted = group->previous->epoch;
  }
  // Relabel before the moves below: the marking walks the sets to find their addresses, and a
  // moved-from set no longer has them to offer.
  mark_owners(owners_, group->current, EpochSlot::Previous);
  mark_owners(owners_, *group->next, EpochSlot::Current);
  outcome.superseded = group->current.epoch;
  outcome.current = group->next->epoch;
  group->previous = std::move(group->current);
  group->current = std::move(*group->next);
  // Moving the value out leaves the optional engaged, so without this reset the next stage_next
  // would report a rotation in progress.
  group->next.reset();
  return outcome;
}

// Brings the current epoch's roster in line with the given one without changing its number. If the
// epoch holds a and b and the roster names a and c, then a counts as unchanged, c is added and b
// is removed. Next and previous are left alone.
RefreshOutcome ScopeAddressTable::refresh_current(const records::CohortScope& scope,
                                                  std::string_view group_id,
                                                  const std::vector<std::string>& roster,
                                                  std::uint64_t epoch,
                                                  ExporterSecretView exporter_secret) {
  std::unique_lock lock(mutex_);
  Group* group = find_group(scope, group_id);
  if (!group) {
    throw ScopeAddressError::unknown_group(std::string(group_id), std::string(scope_word(scope)));
  }
  EpochAddresses& current = group->current;
  if (epoch != current.epoch) throw ScopeAddressError::not_current_epoch(epoch, current.epoch);

  // Validate the whole roster first; the table changes only once it passed.
  RefreshOutcome outcome;
  // Serves twice: it finds repeats in the roster, and later decides which held members stay.
  std::set<std::string, std::less<>> named;
  std::vector<MemberEntry> joining;
  std::set<DestinationHash> joining_addresses;
  for (const std::string& member : roster) {
    if (!named.insert(member).second) throw ScopeAddressError::duplicate_member(member);
    const DestinationHash destination = deriver_->derive_destination(exporter_secret, member);
    // A held member's address is derived again and compared, which shows whether the secret is the
    // one this epoch was built with. Its entry is then kept as it is.
    if (const MemberEntry* held = current.find(member)) {
      if (held->destination != destination) {
        throw ScopeAddressError::exporter_secret_mismatch(member, epoch);
      }
      ++outcome.unchanged;
      continue;
    }
    // Joining addresses are not in owners_ yet, so clashes among them need their own set. Members
    // about to leave still hold their rows at this point, so a joiner cannot take over one of
    // those addresses either.
    if (!joining_addresses.insert(destination).second || owners_.contains(destination)) {
      throw ScopeAddressError::address_collision(member, epoch);
    }
    joining.push_back({std::make_shared<const std::string>(member), destination});
  }

  for (auto it = current.members.begin(); it != current.members.end();) {
    if (named.contains(it->first)) {
      ++it;
      continue;
    }
    // The owner row goes first and the id is copied next, because both are read from the entry
    // that the erase below destroys.
    owners_.erase(it->second.destination);
    outcome.removed.push_back(*it->second.key_id);
    it = current.members.erase(it);
  }
  // The hash map yields removed members in no fixed order, so sorting makes the result repeatable;
  // added members simply follow the roster.
  std::sort(outcome.removed.begin(), outcome.removed.end());
  current.members.reserve(current.members.size() + joining.size());
  for (MemberEntry& entry : joining) {
    outcome.added.push_back(*entry.key_id);
    owners_.emplace(entry.destination,
                    AddressOwner{group->ident, entry.key_id, current.epoch, EpochSlot::Current});
    // Everything that reads the entry comes before its move into the map, and the view points at
    // the shared string, which the move leaves in place.
    const std::string_view key(*entry.key_id);
    current.members.emplace(key, std::move(entry));
  }
  return outcome;
}

// Ends the overlap after a rotation: addresses of the previous epoch stop resolving, and its
// members are remembered so that standing_of can tell a sealed-out member from a stranger.
std::optional<std::uint64_t> ScopeAddressTable::seal_previous(const records::CohortScope& scope,
                                                              std::string_view group_id) {
  std::unique_lock lock(mutex_);
  Group* group = find_group(scope, group_id);
  if (!group) {
    throw ScopeAddressError::unknown_group(std::string(group_id), std::string(scope_word(scope)));
  }
  // Nothing to seal is not an error, so a repeated call returns nullopt and leaves the earlier
  // record intact.
  if (!group->previous) return std::nullopt;
  const EpochAddresses& previous = *group->previous;
  drop_owners(owners_, previous);
  // Owned copies are needed because the keys only view strings that may be freed when the previous
  // set is reset.
  std::set<std::string, std::less<>> members;
  for (const auto& [key, entry] : previous.members) members.emplace(key);
  const std::uint64_t sealed = previous.epoch;
  // Replaces any earlier record, so only the latest sealed epoch is remembered: after 6 and then 7
  // are sealed, a member of 6 alone is no longer listed.
  group->sealed_out.emplace(std::move(members), sealed);
  group->previous.reset();
  return sealed;
}

// Returns the number of addresses removed over all slots, so 3 current, 3 next and 2 previous give
// 8. Unlike the other writers, it answers an unknown group with 0 rather than an error.
std::size_t ScopeAddressTable::remove_group(const records::CohortScope& scope,
                                            std::string_view group_id) {
  std::unique_lock lock(mutex_);
  const auto inner = groups_.find(scope);
  if (inner == groups_.end()) return 0;
  const auto found = inner->second.find(group_id);
  if (found == inner->second.end()) return 0;
  const Group& group = *found->second;
  std::size_t removed = drop_owners(owners_, group.current);
  if (group.next) removed += drop_owners(owners_, *group.next);
  if (group.previous) removed += drop_owners(owners_, *group.previous);
  // The group reference dies with this erase, so its addresses had to be dropped first.
  inner->second.erase(found);
  // Removes a scope's map once its last group is gone, so empty scopes do not pile up.
  if (inner->second.empty()) groups_.erase(inner);
  return removed;
}

// ---- readers ----

std::optional<AddressOwner> ScopeAddressTable::lookup_address_owner(
    const DestinationHash& destination) const {
  std::shared_lock lock(mutex_);
  const auto found = owners_.find(destination);
  if (found == owners_.end()) return std::nullopt;
  // The copy shares ownership of the group ident and the member id, so it stays usable after the
  // lock is released, even if the group is then removed.
  return found->second;
}

std::optional<AddressBinding> ScopeAddressTable::lookup_scope_destination(
    const records::ScopeDiscriminator& destination) const {
  std::shared_lock lock(mutex_);
  const auto found = owners_.find(destination);
  if (found == owners_.end()) return std::nullopt;
  const AddressOwner& owner = found->second;
  // Copies the names out of the shared rows. The slot is not looked at, so an address of a next or
  // previous epoch binds just like a current one.
  return AddressBinding{owner.group->scope, owner.group->group, *owner.member, destination};
}

// Looks at the current epoch only; a member present just in next or previous gives nullopt, the
// same as an unknown group.
std::optional<DestinationHash> ScopeAddressTable::member_destination(
    const records::CohortScope& scope, std::string_view group_id, std::string_view member) const {
  std::shared_lock lock(mutex_);
  const Group* group = find_group(scope, group_id);
  if (!group) return std::nullopt;
  const MemberEntry* entry = group->current.find(member);
  if (!entry) return std::nullopt;
  return entry->destination;
}

namespace {
// The epochs in a group's slots are distinct, so at most one matches and the order of the tests
// does not affect the answer.
std::optional<DestinationHash> destination_at(const EpochAddresses& current,
                                              const std::optional<EpochAddresses>& next,
                                              const std::optional<EpochAddresses>& previous,
                                              std::uint64_t epoch, std::string_view member) {
  const EpochAddresses* set = nullptr;
  if (current.epoch == epoch) {
    set = &current;
  } else if (next && next->epoch == epoch) {
    set = &*next;
  } else if (previous && previous->epoch == epoch) {
    set = &*previous;
  }
  if (!set) return std::nullopt;
  const MemberEntry* entry = set->find(member);
  if (!entry) return std::nullopt;
  return entry->destination;
}
}  // namespace

// Nullopt covers three cases that the caller cannot tell apart: group not installed, epoch not
// held in any slot, member not in that epoch.
std::optional<DestinationHash> ScopeAddressTable::member_destination_at(
    const records::CohortScope& scope, std::string_view group_id, std::uint64_t epoch,
    std::string_view member) const {
  std::shared_lock lock(mutex_);
  const Group* group = find_group(scope, group_id);
  if (!group) return std::nullopt;
  return destination_at(group->current, group->next, group->previous, epoch, member);
}

bool ScopeAddressTable::holds_group(const records::CohortScope& scope,
                                    std::string_view group_id) const {
  std::shared_lock lock(mutex_);
  return find_group(scope, group_id) != nullptr;
}

std::vector<MemberAddress> ScopeAddressTable::member_addresses(const records::CohortScope& scope,
                                                               std::string_view group_id,
                                                               std::string_view member) const {
  std::shared_lock lock(mutex_);
  std::vector<MemberAddress> addresses;
  const Group* group = find_group(scope, group_id);
  if (!group) return addresses;
  const auto add = [&](const EpochAddresses& set, EpochSlot slot) {
    if (const MemberEntry* entry = set.find(member))
      addresses.push_back({slot, set.epoch, entry->destination});
  };
  // Added from oldest to newest, so a member in epochs 6, 7 and 8 gets its addresses in that
  // order; epochs without the member add no row.
  if (group->previous) add(*group->previous, EpochSlot::Previous);
  add(group->current, EpochSlot::Current);
  if (group->next) add(*group->next, EpochSlot::Next);
  return addresses;
}

// Prefers the current epoch, then next, then previous, and reports the first that has the member.
// The caller must hold the lock.
MemberStanding ScopeAddressTable::standing_of(const Group& group, std::string_view member) const {
  MemberStanding standing;
  if (group.current.find(member)) {
    standing.kind = MemberStanding::Kind::Addressable;
    standing.slot = EpochSlot::Current;
    standing.epoch = group.current.epoch;
    return standing;
  }
  if (group.next && group.next->find(member)) {
    standing.kind = MemberStanding::Kind::Addressable;
    standing.slot = EpochSlot::Next;
    standing.epoch = group.next->epoch;
    return standing;
  }
  if (group.previous && group.previous->find(member)) {
    standing.kind = MemberStanding::Kind::Addressable;
    standing.slot = EpochSlot::Previous;
    standing.epoch = group.previous->epoch;
    return standing;
  }
  // Only a member without a live address gets this far; the epochs held are filled in to explain
  // the refusal.
  standing.current_epoch = group.current.epoch;
  standing.previous_epoch = epoch_of(group.previous);
  standing.next_epoch = epoch_of(group.next);
  // Asked after the live sets, so someone sealed out with epoch 6 who is also in epoch 7 still
  // counts as addressable.
  if (group.sealed_out && group.sealed_out->first.contains(member)) {
    standing.kind = MemberStanding::Kind::SealedOut;
    standing.sealed_epoch = group.sealed_out->second;
    return standing;
  }
  standing.kind = MemberStanding::Kind::NotAMember;
  return standing;
}

MemberStanding ScopeAddressTable::member_standing(const records::CohortScope& scope,
                                                  std::string_view group_id,
                                                  std::string_view member) const {
  std::shared_lock lock(mutex_);
  const Group* group = find_group(scope, group_id);
  // An unknown group gives a default-constructed standing.
  if (!group) return {};
  return standing_of(*group, member);
}

std::vector<ScopeGroupStatus> ScopeAddressTable::snapshot() const {
  std::vector<ScopeGroupStatus> rows;
  {
    // The lock covers only the copying of rows; sorting happens after it is released, so writers
    // wait less.
    std::shared_lock lock(mutex_);
    for (const auto& [scope, inner] : groups_) {
      for (const auto& [group_id, group] : inner) {
        ScopeGroupStatus row;
        row.scope = std::string(scope_word(scope));
        row.group_id = group_id;
        row.current_epoch = group->current.epoch;
        row.current_members = group->current.members.size();
        row.previous_epoch = epoch_of(group->previous);
        row.next_epoch = epoch_of(group->next);
        if (group->sealed_out) row.sealed_epoch = group->sealed_out->second;
        rows.push_back(std::move(row));
      }
    }
  }
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    // Sorts by the printed scope label and then the group id, since the table itself orders scopes
    // by kind. Rows equal in both keep the order in which they were collected.
    return std::tie(a.scope, a.group_id) < std::tie(b.scope, b.group_id);
  });
  return rows;
}

// Answers the swarm with either an address or a refusal that says why there is none. The key is
// the group id, and the content scope is first mapped to the table's own scope.
std::variant<records::ScopeDiscriminator, blob_swarm::ScopeRouteRefusal> ScopeAddressTable::lookup(
    const blob_swarm::ContentScope& scope, std::string_view key,
    std::string_view holder_key_id) const {
  using RefusalKind = blob_swarm::ScopeRouteRefusalKind;
  blob_swarm::ScopeRouteRefusal refusal;
  // Set as the starting kind so that the early returns can hand the refusal back unchanged.
  refusal.kind = RefusalKind::GroupNotInstalled;
  std::shared_lock lock(mutex_);
  const Group* group = find_group(cohort_scope_of(scope), key);
  if (!group) return refusal;
  // One lock for the whole answer: the standing and the address come from the same state.
  const MemberStanding standing = standing_of(*group, holder_key_id);
  switch (standing.kind) {
    case MemberStanding::Kind::Addressable:
      // Uses the epoch that the standing chose, so a holder found only in the next or previous
      // epoch is still routed to its address there.
      if (auto destination = destination_at(group->current, group->next, group->previous,
                                            standing.epoch, holder_key_id)) {
        return *destination;
      }
      return refusal;
    case MemberStanding::Kind::SealedOut:
      refusal.kind = RefusalKind::HolderSealedOut;
      // For a sealed-out holder this field carries the sealed epoch, while the other three show
      // what the group holds now.
      refusal.addressable_epoch = standing.sealed_epoch;
      refusal.current_epoch = standing.current_epoch;
      refusal.previous_epoch = standing.previous_epoch;
      refusal.next_epoch = standing.next_epoch;
      return refusal;
    case MemberStanding::Kind::NotAMember:
      refusal.kind = RefusalKind::HolderNotInGroup;
      refusal.current_epoch = standing.current_epoch;
      refusal.previous_epoch = standing.previous_epoch;
      refusal.next_epoch = standing.next_epoch;
      return refusal;
    // standing_of does not produce this kind; the case keeps the switch complete and ends in the
    // group-not-installed refusal.
    case MemberStanding::Kind::NotInstalled:
      break;
  }
  return refusal;
}

// Takes no lock of its own, as snapshot locks and returns copies; the strings can therefore be
// moved out of the rows, and the sorted order carries over.
std::vector<blob_swarm::InstalledGroup> ScopeAddressTable::installed_groups() const {
  std::vector<blob_swarm::InstalledGroup> groups;
  for (ScopeGroupStatus& row : snapshot()) {
    groups.push_back({std::move(row.scope), std::move(row.group_id), row.current_epoch,
                      static_cast<std::uint64_t>(row.current_members)});
  }
  return groups;
}

// The table pointer and the optional scope are passed on as given, so a null table or a missing
// scope is for the swarm's rule to answer.
std::variant<HolderRoute, HolderRouteRefusal> route_holder(
    const ScopeAddressTable* table, const std::optional<blob_swarm::ContentScope>& content_scope,
    std::string_view holder_key_id) {
  // The routing rule itself lives with the swarm, written once over its table interface.
  return blob_swarm::resolve_holder_route(table, content_scope, holder_key_id);
}

}  // namespace fenra::edge
