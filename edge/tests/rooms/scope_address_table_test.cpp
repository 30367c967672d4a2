#include "fenra/edge/rooms/scope_address_table.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::edge {
namespace {

using records::CohortScope;
using Kind = ScopeAddressError::Kind;
using Secret = std::array<std::uint8_t, 32>;

Secret secret_of(std::uint8_t seed) {
  Secret secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(seed + i);
  return secret;
}

std::string hex(const DestinationHash& destination) { return base::hex_encode(destination); }

// Runs `call`, which must throw ScopeAddressError of `kind` with exactly `text`.
void expect_refusal(const std::function<void()>& call, Kind kind, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "no refusal; expected: " << text;
  } catch (const ScopeAddressError& error) {
    EXPECT_EQ(error.kind(), kind) << error.what();
    EXPECT_EQ(std::string(error.what()), text);
  }
}

// Answers a fixed address per member; lets a test force collisions the real derivation would
// never produce.
class FixedDeriver final : public ScopeAddressDeriver {
 public:
  std::map<std::string, DestinationHash, std::less<>> addresses;
  DestinationHash derive_destination(ExporterSecretView, std::string_view member) const override {
    return addresses.find(member)->second;
  }
};

class ScopeTable : public ::testing::Test {
 protected:
  const CohortScope family_ = CohortScope::family();
  const Secret s1_ = secret_of(1);
  const Secret s2_ = secret_of(2);
  const Secret s3_ = secret_of(3);
  ScopeAddressTable table_{scope_privacy_deriver()};

  DestinationHash derive(const Secret& secret, std::string_view member) const {
    return scope_privacy_deriver()->derive_destination(secret, member);
  }
};

// The expected values were computed outside this code base with Python's `cryptography`
// (HKDFExpand over SHA-256 with the secret as PRK, info = the 39-byte destination label, 32
// bytes; then HKDF over SHA3-256, no salt, info = label || u32be(len(member)) || member, 16
// bytes) and agree with a hand-written hmac/hashlib HKDF; secret = bytes 0x00..0x1f.
TEST(ScopeAddressErrors, EachKindHasItsFixedText) {
  const struct {
    ScopeAddressError error;
    Kind kind;
    const char* text;
  } cases[] = {
      {ScopeAddressError::unknown_group("g-1", "family"), Kind::UnknownGroup,
       "scope_addressing: unknown group 'g-1' in scope 'family'"},
      {ScopeAddressError::already_installed("g-1", 4), Kind::AlreadyInstalled,
       "scope_addressing: group 'g-1' already installed at epoch 4"},
      {ScopeAddressError::rotation_in_progress(5), Kind::RotationInProgress,
       "scope_addressing: rotation already in progress, epoch 5 pending activation"},
      // The offered epoch first, then the current one.
      {ScopeAddressError::epoch_not_advancing(3, 7), Kind::EpochNotAdvancing,
       "scope_addressing: epoch 3 does not advance current epoch 7"},
      {ScopeAddressError::no_pending_epoch(), Kind::NoPendingEpoch,
       "scope_addressing: no pending epoch to activate"},
      {ScopeAddressError::not_current_epoch(8, 7), Kind::NotCurrentEpoch,
       "scope_addressing: epoch 8 is not the current epoch 7 \u2014 refresh_current does not "
       "rotate"},
      {ScopeAddressError::exporter_secret_mismatch("k-1", 18446744073709551615ULL),
       Kind::ExporterSecretMismatch,
       "scope_addressing: exporter secret does not reproduce member 'k-1' at epoch "
       "18446744073709551615 \u2014 not this epoch's secret"},
      {ScopeAddressError::empty_roster(0), Kind::EmptyRoster,
       "scope_addressing: refusing to install epoch 0 with no members"},
      {ScopeAddressError::duplicate_member("k-1"), Kind::DuplicateMember,
       "scope_addressing: member 'k-1' listed twice in one install"},
      {ScopeAddressError::address_collision("k-2", 9), Kind::AddressCollision,
       "scope_addressing: address collision on member 'k-2' (epoch 9) \u2014 reused "
       "exporter_secret?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(std::string(c.error.what()), c.text);
  }
}

TEST_F(ScopeTable, DerivedAddressesMatchAnIndependentHkdf) {
  const Secret secret = secret_of(0);
  EXPECT_EQ(hex(derive(secret, "alice-key")), "4f32e4f961dcfaa9a22f36e0b5c82dc7");
  EXPECT_EQ(hex(derive(secret, "bob-key")), "c5217e0c24664e20b80c3ef193cf8d87");
  EXPECT_EQ(hex(derive(secret, "")), "1360bf3f560fc0328ca73318a542e66c");

  ASSERT_EQ(table_.install_group(family_, "fam", {"alice-key", "bob-key"}, 4, secret), 2u);
  EXPECT_EQ(hex(*table_.member_destination(family_, "fam", "alice-key")),
            "4f32e4f961dcfaa9a22f36e0b5c82dc7");
  const auto owner = table_.lookup_address_owner(derive(secret, "bob-key"));
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner->member, "bob-key");
  EXPECT_EQ(owner->group->group, "fam");
  EXPECT_EQ(owner->group->scope, family_);
  EXPECT_EQ(owner->epoch, 4u);
  EXPECT_EQ(owner->slot, EpochSlot::Current);
}

TEST_F(ScopeTable, InstallRefusalsLeaveTheTableAsItWas) {
  expect_refusal([&] { table_.install_group(family_, "fam", {}, 7, s1_); }, Kind::EmptyRoster,
                 "scope_addressing: refusing to install epoch 7 with no members");
  EXPECT_TRUE(table_.snapshot().empty());

  expect_refusal(
      [&] {
        table_.install_group(family_, "fam", {"a", "b", "a"}, 1, s1_);
      },
      Kind::DuplicateMember, "scope_addressing: member 'a' listed twice in one install");
  EXPECT_TRUE(table_.snapshot().empty());
  EXPECT_FALSE(table_.lookup_address_owner(derive(s1_, "a")));

  ASSERT_EQ(table_.install_group(family_, "fam", {"a", "b"}, 1, s1_), 2u);
  expect_refusal([&] { table_.install_group(family_, "fam", {"c"}, 5, s2_); },
                 Kind::AlreadyInstalled,
                 "scope_addressing: group 'fam' already installed at epoch 1");
  EXPECT_EQ(table_.member_destination(family_, "fam", "a"), derive(s1_, "a"));
  EXPECT_FALSE(table_.member_destination(family_, "fam", "c"));

  // The same group id in another scope is another group; with the same secret a shared member
  // lands on the same address and the second install is refused whole.
  expect_refusal(
      [&] {
        table_.install_group(CohortScope::self_only(), "fam", {"z", "b"}, 1, s1_);
      },
      Kind::AddressCollision,
      "scope_addressing: address collision on member 'b' (epoch 1) \u2014 reused exporter_secret?");
  EXPECT_FALSE(table_.lookup_address_owner(derive(s1_, "z")));
  EXPECT_EQ(table_.lookup_address_owner(derive(s1_, "b"))->group->scope, family_);
  ASSERT_EQ(table_.snapshot().size(), 1u);

  // Two members of one roster on one address.
  auto fixed = std::make_shared<FixedDeriver>();
  fixed->addresses = {{"p", DestinationHash{1}}, {"q", DestinationHash{1}}};
  ScopeAddressTable forced(fixed);
  expect_refusal(
      [&] {
        forced.install_group(family_, "g", {"p", "q"}, 3, s1_);
      },
      Kind::AddressCollision,
      "scope_addressing: address collision on member 'q' (epoch 3) \u2014 reused "
      "exporter_secret?");
  EXPECT_TRUE(forced.snapshot().empty());
  EXPECT_FALSE(forced.lookup_address_owner(DestinationHash{1}));
}

TEST_F(ScopeTable, RotationStagesActivatesAndKeepsThePreviousEpochAddressable) {
  const CohortScope other = CohortScope::cohort("c9");
  expect_refusal([&] { table_.stage_next(other, "cohort:c9", {"a"}, 2, s2_); }, Kind::UnknownGroup,
                 "scope_addressing: unknown group 'cohort:c9' in scope 'cohort'");
  expect_refusal([&] { table_.activate_next(family_, "fam"); }, Kind::UnknownGroup,
                 "scope_addressing: unknown group 'fam' in scope 'family'");

  table_.install_group(family_, "fam", {"a", "b"}, 1, s1_);
  expect_refusal([&] { table_.activate_next(family_, "fam"); }, Kind::NoPendingEpoch,
                 "scope_addressing: no pending epoch to activate");
  expect_refusal([&] { table_.stage_next(family_, "fam", {"a"}, 1, s2_); }, Kind::EpochNotAdvancing,
                 "scope_addressing: epoch 1 does not advance current epoch 1");
  // Reusing the current epoch's secret would put every member on its current address.
  expect_refusal([&] { table_.stage_next(family_, "fam", {"a"}, 2, s1_); }, Kind::AddressCollision,
                 "scope_addressing: address collision on member 'a' (epoch 2) \u2014 reused "
                 "exporter_secret?");

  ASSERT_EQ(table_.stage_next(family_, "fam", {"a", "c"}, 2, s2_), 2u);
  expect_refusal([&] { table_.stage_next(family_, "fam", {"a"}, 3, s3_); },
                 Kind::RotationInProgress,
                 "scope_addressing: rotation already in progress, epoch 2 pending activation");
  EXPECT_EQ(table_.lookup_address_owner(derive(s2_, "c"))->slot, EpochSlot::Next);
  EXPECT_EQ((table_.member_standing(family_, "fam", "c")),
            (MemberStanding{MemberStanding::Kind::Addressable, EpochSlot::Next, 2}));
  EXPECT_FALSE(table_.member_destination(family_, "fam", "c"));  // current epoch only
  EXPECT_EQ(table_.member_destination_at(family_, "fam", 2, "c"), derive(s2_, "c"));

  EXPECT_EQ(table_.activate_next(family_, "fam"), (ActivationOutcome{std::nullopt, 1, 2}));
  EXPECT_EQ((table_.member_standing(family_, "fam", "a")),
            (MemberStanding{MemberStanding::Kind::Addressable, EpochSlot::Current, 2}));
  EXPECT_EQ((table_.member_standing(family_, "fam", "b")),
            (MemberStanding{MemberStanding::Kind::Addressable, EpochSlot::Previous, 1}));
  const auto old_owner = table_.lookup_address_owner(derive(s1_, "a"));
  ASSERT_TRUE(old_owner);
  EXPECT_EQ(old_owner->slot, EpochSlot::Previous);
  EXPECT_EQ(old_owner->epoch, 1u);
  const auto new_owner = table_.lookup_address_owner(derive(s2_, "a"));
  EXPECT_EQ(new_owner->slot, EpochSlot::Current);
  EXPECT_EQ(new_owner->epoch, 2u);
  EXPECT_EQ(table_.member_destination(family_, "fam", "a"), derive(s2_, "a"));
  EXPECT_EQ(table_.member_destination_at(family_, "fam", 1, "a"), derive(s1_, "a"));
  EXPECT_FALSE(table_.member_destination_at(family_, "fam", 3, "a"));

  // A second rotation before any seal drops the epoch-1 set at activation.
  table_.stage_next(family_, "fam", {"a"}, 3, s3_);
  EXPECT_EQ(table_.activate_next(family_, "fam"), (ActivationOutcome{1, 2, 3}));
  EXPECT_FALSE(table_.lookup_address_owner(derive(s1_, "a")));
  EXPECT_FALSE(table_.lookup_address_owner(derive(s1_, "b")));
  EXPECT_EQ(table_.lookup_address_owner(derive(s2_, "c"))->slot, EpochSlot::Previous);
  EXPECT_EQ((table_.member_standing(family_, "fam", "b")),
            (MemberStanding{MemberStanding::Kind::NotAMember, EpochSlot::Current, 0, 0, 3, 2,
                            std::nullopt}));
}

TEST_F(ScopeTable, RefreshAddsLateMembersWithoutMovingAnyAddress) {
  table_.install_group(family_, "fam", {"a", "b", "c"}, 2, s2_);
  table_.stage_next(family_, "fam", {"a"}, 3, s3_);
  const auto before = table_.snapshot();

  expect_refusal([&] { table_.refresh_current(family_, "fam", {"a"}, 3, s3_); },
                 Kind::NotCurrentEpoch,
                 "scope_addressing: epoch 3 is not the current epoch 2 \u2014 refresh_current does "
                 "not rotate");
  // The first member already present decides: another epoch's secret does not reproduce it.
  expect_refusal(
      [&] {
        table_.refresh_current(family_, "fam", {"late", "b", "a"}, 2, s1_);
      },
      Kind::ExporterSecretMismatch,
      "scope_addressing: exporter secret does not reproduce member 'b' at epoch 2 "
      "\u2014 not this epoch's secret");
  expect_refusal(
      [&] {
        table_.refresh_current(family_, "fam", {"a", "late", "a"}, 2, s2_);
      },
      Kind::DuplicateMember, "scope_addressing: member 'a' listed twice in one install");
  EXPECT_EQ(table_.snapshot(), before);
  EXPECT_FALSE(table_.lookup_address_owner(derive(s2_, "late")));

  const DestinationHash a_address = derive(s2_, "a");
  const RefreshOutcome refreshed =
      table_.refresh_current(family_, "fam", {"late", "a", "c", "later"}, 2, s2_);
  EXPECT_EQ(refreshed.added, (std::vector<std::string>{"late", "later"}));
  EXPECT_EQ(refreshed.removed, (std::vector<std::string>{"b"}));
  EXPECT_EQ(refreshed.unchanged, 2u);
  EXPECT_EQ(table_.member_destination(family_, "fam", "a"), a_address);
  EXPECT_EQ(table_.member_destination(family_, "fam", "late"), derive(s2_, "late"));
  EXPECT_EQ(table_.lookup_address_owner(derive(s2_, "later"))->slot, EpochSlot::Current);
  EXPECT_FALSE(table_.lookup_address_owner(derive(s2_, "b")));
  EXPECT_FALSE(table_.member_destination(family_, "fam", "b"));
  // The staged rotation is untouched.
  EXPECT_EQ(table_.lookup_address_owner(derive(s3_, "a"))->slot, EpochSlot::Next);
  const auto after = table_.snapshot();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].current_members, 4u);
  EXPECT_EQ(after[0].next_epoch, 3u);

  // A late member whose address is already held anywhere is refused, and nothing moves.
  auto fixed = std::make_shared<FixedDeriver>();
  fixed->addresses = {{"x", DestinationHash{1}},
                      {"y", DestinationHash{2}},
                      {"y2", DestinationHash{2}},
                      {"z", DestinationHash{1}}};
  ScopeAddressTable forced(fixed);
  forced.install_group(family_, "g", {"x"}, 1, s1_);
  for (const auto& roster : {std::vector<std::string>{"y", "y2"}, std::vector<std::string>{"z"}}) {
    EXPECT_THROW(forced.refresh_current(family_, "g", roster, 1, s1_), ScopeAddressError);
    EXPECT_EQ(*forced.lookup_address_owner(DestinationHash{1})->member, "x");
    EXPECT_FALSE(forced.lookup_address_owner(DestinationHash{2}));
  }
}

TEST_F(ScopeTable, SealingForgetsThePreviousEpochButRemembersWhoWasInIt) {
  expect_refusal([&] { table_.seal_previous(family_, "fam"); }, Kind::UnknownGroup,
                 "scope_addressing: unknown group 'fam' in scope 'family'");
  table_.install_group(family_, "fam", {"a", "gone"}, 1, s1_);
  EXPECT_EQ(table_.seal_previous(family_, "fam"), std::nullopt);
  table_.stage_next(family_, "fam", {"a"}, 2, s2_);
  table_.activate_next(family_, "fam");

  EXPECT_EQ(table_.seal_previous(family_, "fam"), 1u);
  EXPECT_EQ(table_.seal_previous(family_, "fam"), std::nullopt);
  EXPECT_FALSE(table_.lookup_address_owner(derive(s1_, "gone")));
  EXPECT_FALSE(table_.lookup_address_owner(derive(s1_, "a")));
  EXPECT_FALSE(table_.member_destination_at(family_, "fam", 1, "a"));
  EXPECT_EQ((table_.member_standing(family_, "fam", "gone")),
            (MemberStanding{MemberStanding::Kind::SealedOut, EpochSlot::Current, 0, 1, 2}));
  EXPECT_EQ((table_.member_standing(family_, "fam", "a")),
            (MemberStanding{MemberStanding::Kind::Addressable, EpochSlot::Current, 2}));
  EXPECT_EQ((table_.member_standing(family_, "fam", "stranger")),
            (MemberStanding{MemberStanding::Kind::NotAMember, EpochSlot::Current, 0, 0, 2}));
  EXPECT_EQ(table_.member_standing(family_, "nope", "a").kind, MemberStanding::Kind::NotInstalled);
  EXPECT_EQ(
      table_.snapshot(),
      (std::vector<ScopeGroupStatus>{{"family", "fam", 2, 1, std::nullopt, std::nullopt, 1}}));
}

TEST_F(ScopeTable, RemovingAGroupFreesItsAddressesAndKeepsHandedOutOwnersValid) {
  const CohortScope cohort = CohortScope::cohort("c1");
  table_.install_group(family_, "fam", {"a", "b"}, 1, s1_);
  table_.stage_next(family_, "fam", {"a", "b"}, 2, s2_);
  table_.activate_next(family_, "fam");
  table_.stage_next(family_, "fam", {"a"}, 3, s3_);
  table_.install_group(cohort, cohort_group_id("c1"), {"a"}, 9, secret_of(9));
  table_.install_group(CohortScope::self_only(), "me", {"a"}, 5, secret_of(5));
  table_.install_group(family_, "Fam", {"a"}, 5, secret_of(6));

  // By scope word, then group id as bytes ("F" before "f").
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& row : table_.snapshot()) order.emplace_back(row.scope, row.group_id);
  EXPECT_EQ(order,
            (std::vector<std::pair<std::string, std::string>>{
                {"cohort", "cohort:c1"}, {"family", "Fam"}, {"family", "fam"}, {"self", "me"}}));

  const auto binding = table_.lookup_scope_destination(derive(secret_of(9), "a"));
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->scope, cohort);
  EXPECT_EQ(binding->group_id, "cohort:c1");
  EXPECT_EQ(binding->holder_key_id, "a");
  EXPECT_EQ(binding->destination, derive(secret_of(9), "a"));
  const ScopeAddressing& addressing = table_;
  EXPECT_FALSE(addressing.lookup_scope_destination(DestinationHash{7}));

  const auto owner = table_.lookup_address_owner(derive(s2_, "b"));
  ASSERT_TRUE(owner);
  EXPECT_EQ(table_.remove_group(family_, "fam"), 5u);  // current 2, previous 2, next 1
  EXPECT_EQ(table_.remove_group(family_, "fam"), 0u);
  EXPECT_EQ(table_.remove_group(CohortScope::public_scope(), "fam"), 0u);
  EXPECT_EQ(owner->group->group, "fam");
  EXPECT_EQ(*owner->member, "b");
  const std::vector<std::pair<Secret, std::string>> gone{{s1_, "a"}, {s2_, "b"}, {s3_, "a"}};
  for (const auto& [secret, member] : gone) {
    EXPECT_FALSE(table_.lookup_address_owner(derive(secret, member)));
  }
  EXPECT_EQ(table_.member_standing(family_, "fam", "a").kind, MemberStanding::Kind::NotInstalled);
  EXPECT_EQ(table_.snapshot().size(), 3u);
  // The group is gone: it can be installed afresh at the old secret.
  EXPECT_EQ(table_.install_group(family_, "fam", {"a"}, 1, s1_), 1u);
}

TEST_F(ScopeTable, HoldersAreRoutedByTheirStandingInTheContentsGroup) {
  using blob_swarm::ContentScope;
  using RefusalKind = blob_swarm::ScopeRouteRefusalKind;
  const ContentScope cohort{ContentScope::Kind::Cohort, "comm", "comm"};
  const CohortScope comm = CohortScope::cohort("comm");
  table_.install_group(comm, cohort_group_id("comm"), {"current", "sealed"}, 4, s1_);
  table_.stage_next(comm, "cohort:comm", {"current", "sealed"}, 5, s2_);
  table_.activate_next(comm, "cohort:comm");
  table_.refresh_current(comm, "cohort:comm", {"current"}, 5, s2_);
  table_.seal_previous(comm, "cohort:comm");
  table_.stage_next(comm, "cohort:comm", {"current", "staged"}, 6, s3_);

  struct Case {
    std::string name;
    const ScopeAddressTable* table;
    std::optional<ContentScope> scope;
    std::string holder;
    std::optional<DestinationHash> destination;  // of a route
    std::optional<std::string> refusal;          // the refusal's text
  };
  const std::vector<Case> cases{
      {"unknown scope, scope-native", &table_, std::nullopt, "h", std::nullopt,
       "blob scope routing: content scope is UNDETERMINABLE and this node is scope-native \u2014 "
       "refusing to fall back to the federation address (FenraEdge#499). Wire "
       "BlobChunkSource::chunk_scope to report the blob's scope; a None answer is never read as "
       "Public."},
      {"unknown scope, no table", nullptr, std::nullopt, "h", std::nullopt, std::nullopt},
      {"federation content", &table_, ContentScope{}, "h", std::nullopt, std::nullopt},
      {"public group", &table_, ContentScope{ContentScope::Kind::Public, "pub", ""}, "h",
       std::nullopt,
       "blob scope routing: content declared group 'pub' at Public scope \u2014 a derived "
       "per-member address is not a discovery address; public content must be declared "
       "ContentScope::Federation (FenraEdge#499)"},
      {"no table", nullptr, cohort, "current", std::nullopt,
       "blob scope routing: content is scoped to 'cohort' group 'comm' but NO scope address "
       "table is installed \u2014 no derived address exists, and the federation address is not "
       "an acceptable substitute (FenraEdge#499)"},
      {"not installed", &table_, ContentScope{ContentScope::Kind::Family, "fam", ""}, "current",
       std::nullopt,
       "blob scope routing: 'family' group 'fam' is NOT INSTALLED in the scope address table "
       "\u2014 no epoch exists to address any holder at; the host's scope lifecycle has not "
       "installed this group (FenraEdge#640)"},
      {"current member", &table_, cohort, "current", derive(s2_, "current"), std::nullopt},
      {"staged member", &table_, cohort, "staged", derive(s3_, "staged"), std::nullopt},
      {"sealed out", &table_, cohort, "sealed", std::nullopt,
       "blob scope routing: holder 'sealed' was SEALED OUT of 'cohort' group 'comm' \u2014 "
       "addressable at epoch 4, which the rotation sealed before it re-keyed (current epoch 5); "
       "readmission needs a fresh install at the live epoch (FenraEdge#640)"},
      {"stranger", &table_, cohort, "stranger", std::nullopt,
       "blob scope routing: holder 'stranger' is NOT A MEMBER of 'cohort' group 'comm' at any "
       "live epoch (current=5, previous=None, next=Some(6)) \u2014 this holder cannot be asked "
       "for this blob (FenraEdge#499/#640)"},
  };
  for (const Case& c : cases) {
    const auto routed = route_holder(c.table, c.scope, c.holder);
    if (c.refusal) {
      ASSERT_TRUE(std::holds_alternative<HolderRouteRefusal>(routed)) << c.name;
      EXPECT_EQ(blob_swarm::refusal_text(std::get<HolderRouteRefusal>(routed)), *c.refusal)
          << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<HolderRoute>(routed)) << c.name;
    EXPECT_EQ(std::get<HolderRoute>(routed).holder_key_id, c.holder) << c.name;
    EXPECT_EQ(std::get<HolderRoute>(routed).destination, c.destination) << c.name;
  }

  // A holder only in the superseded epoch is reached there, and the swarm sees the groups.
  table_.activate_next(comm, "cohort:comm");
  table_.refresh_current(comm, "cohort:comm", {"staged"}, 6, s3_);
  const auto previous_only = route_holder(&table_, cohort, "current");
  EXPECT_EQ(std::get<HolderRoute>(previous_only).destination, derive(s2_, "current"));
  const auto groups = table_.installed_groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].kind, "cohort");
  EXPECT_EQ(groups[0].group_id, "cohort:comm");
  EXPECT_EQ(groups[0].current_epoch, 6u);
  EXPECT_EQ(groups[0].member_count, 1u);
  EXPECT_EQ(
      std::get<blob_swarm::ScopeRouteRefusal>(table_.lookup(cohort, "cohort:other", "x")).kind,
      RefusalKind::GroupNotInstalled);
}

TEST(ScopeNaming, WordsGroupIdsAndThePayloadsCohortScope) {
  const std::vector<std::pair<std::optional<CohortScope>, std::string>> words{
      {std::nullopt, "federation"},           {CohortScope::public_scope(), "public"},
      {CohortScope::self_only(), "self"},     {CohortScope::family(), "family"},
      {CohortScope::cohort("abc"), "cohort"},
  };
  for (const auto& [scope, word] : words) EXPECT_EQ(scope_word(scope), word);
  EXPECT_EQ(cohort_group_id("abcdef"), "cohort:abcdef");
  EXPECT_EQ(cohort_group_id("abcdef").size(), 13u);
  EXPECT_EQ(cohort_group_id(""), "cohort:");

  const auto scoped =
      payload_cohort_scope(base::json::parse(R"({"a":1,"cohort_scope":{"k":[2]}})"));
  ASSERT_TRUE(scoped);
  EXPECT_EQ(*scoped, base::json::parse(R"({"k":[2]})"));
  EXPECT_EQ(payload_cohort_scope(base::json::parse(R"({"cohort_scope":null})")),
            base::json::Value(nullptr));
  for (const char* text : {R"({"scope":"x"})", R"([{"cohort_scope":1}])", R"("cohort_scope")"}) {
    EXPECT_FALSE(payload_cohort_scope(base::json::parse(text))) << text;
  }
}

// Readers racing a rotating writer never see an address whose owner disagrees with the sets.
TEST_F(ScopeTable, ReadersSeeWholeEpochsWhileTheWriterRotates) {
  table_.install_group(family_, "fam", {"a", "b"}, 1, secret_of(100));
  std::atomic<bool> done{false};
  std::atomic<int> inconsistent{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (const auto& row : table_.snapshot()) {
        const auto a = table_.member_destination_at(family_, row.group_id, row.current_epoch, "a");
        if (!a) continue;  // rotated on between the two calls
        const auto owner = table_.lookup_address_owner(*a);
        if (owner && (*owner->member != "a" || owner->epoch != row.current_epoch)) ++inconsistent;
      }
    }
  });
  for (std::uint64_t epoch = 2; epoch < 200; ++epoch) {
    table_.stage_next(family_, "fam", {"a", "b"}, epoch,
                      secret_of(static_cast<std::uint8_t>(100 + epoch)));
    table_.activate_next(family_, "fam");
    table_.seal_previous(family_, "fam");
  }
  done = true;
  reader.join();
  EXPECT_EQ(inconsistent.load(), 0);
  EXPECT_EQ(table_.snapshot()[0].current_epoch, 199u);
}

}  // namespace
}  // namespace fenra::edge
