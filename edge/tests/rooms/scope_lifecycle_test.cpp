/*
 * Drives a ScopeLifecycle over a real ScopeAddressTable and a fake registry, so that what the
 * table holds and what the transport listens on can be checked side by side after install,
 * advance, seal, leave and refresh. Rosters take their secret from the epoch number, which lets a
 * test work out the expected own address independently of the lifecycle. Time is passed in as an
 * argument, so the convergence window is stepped through without sleeping. A group has to be
 * installed before it can advance, and a seal does something only after an advance has left an
 * older epoch waiting.
 */
#include "fenra/edge/rooms/scope_lifecycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"

namespace fenra::edge {
namespace {

using records::CohortScope;
using Kind = ScopeLifecycleError::Kind;
using Secret = std::array<std::uint8_t, 32>;
using namespace std::chrono_literals;

// Fills the secret with consecutive bytes starting at the seed, wrapping past 255: seed 9 gives 9,
// 10, up to 40. Different seeds therefore give different secrets, and the same seed gives the same
// one again.
Secret secret_of(std::uint8_t seed) {
  Secret secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(seed + i);
  return secret;
}

// The transport side as a set of listening addresses. Refuses the public scope the way the
// mesh transport does, and refuses to retire the addresses named in `stuck`.
class FakeRegistry final : public ScopedDestinationRegistry {
 public:
  std::set<DestinationHash> listening;
  // A vector, unlike the set above, so that tests can check the order in which addresses were
  // retired.
  std::vector<DestinationHash> retired;
  std::set<DestinationHash> stuck;
  std::optional<std::string> register_scoped_destination(const DestinationHash& address,
                                                         const CohortScope& scope) override {
    // Checked before the insert, so a refused address never shows up in `listening`. The returned
    // string is the failure reason, and nullopt means success.
    if (scope.kind == CohortScope::Kind::Public) return "refusing Public";
    listening.insert(address);
    return std::nullopt;
  }
  std::optional<std::string> retire_scoped_destination(const DestinationHash& address,
                                                       const CohortScope&) override {
    // A stuck address returns before either container changes: it stays in `listening` and is not
    // added to `retired`.
    if (stuck.count(address)) return "retire refused";
    retired.push_back(address);
    listening.erase(address);
    return std::nullopt;
  }
};

class ScopeLifecycleTest : public ::testing::Test {
 protected:
  const CohortScope room_ = CohortScope::cohort("room-1");
  std::shared_ptr<ScopeAddressTable> table_ =
      std::make_shared<ScopeAddressTable>(scope_privacy_deriver());
  std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>();
  // Built from table_ and registry_, so it must stay declared after them, since members are
  // initialised in declaration order. The tests keep both pointers to look at, or alter, state
  // behind the lifecycle's back.
  ScopeLifecycle lifecycle_{"me", 300s, table_, registry_};
  const ScopeLifecycle::Clock::time_point t0_{std::chrono::hours(1000)};

  // The epoch, cut to one byte, is also the seed of the secret, so epoch 3 carries secret_of(3).
  // The group id is fixed and belongs with room_; a test that needs another group writes its
  // roster out by hand.
  static GroupRoster roster(std::vector<std::string> members, std::uint64_t epoch) {
    return {"cohort:room-1", std::move(members), epoch,
            secret_of(static_cast<std::uint8_t>(epoch))};
  }
  // Derives the address "me" should have at an epoch. It must use the same epoch-to-seed rule as
  // roster(), or every expected address would differ from the installed one.
  DestinationHash own_at(std::uint64_t epoch) const {
    return scope_privacy_deriver()->derive_destination(secret_of(static_cast<std::uint8_t>(epoch)),
                                                       "me");
  }
  // True if the table holds any group at all, not room-1 in particular.
  bool installed() const { return !table_->snapshot().empty(); }
};

// Requires both the kind and the exact text of the refusal. A call that returns normally is
// recorded as a failure without ending the test, and an exception of another type is not caught
// here.
void expect_refusal(const std::function<void()>& call, Kind kind, std::string_view text) {
  try {
    call();
    ADD_FAILURE() << "no refusal; expected: " << text;
  } catch (const ScopeLifecycleError& error) {
    EXPECT_EQ(error.kind(), kind) << error.what();
    EXPECT_EQ(std::string_view(error.what()), text);
  }
}

TEST_F(ScopeLifecycleTest, InstallListensOnTheOwnAddressAndRefusalsLeaveNoGroup) {
  base::log::Capture capture;
  const ScopeRegistration installed = lifecycle_.install_scope(room_, roster({"a", "me", "b"}, 1));
  // The middle number counts the whole roster including this node, here a, me and b, and the last
  // is the epoch.
  EXPECT_EQ(installed, (ScopeRegistration{own_at(1), 3, 1}));
  EXPECT_EQ(registry_->listening, std::set<DestinationHash>{own_at(1)});
  const auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("scope lifecycle INSTALLED a group"), std::string::npos);
  EXPECT_NE(lines.back().find("own_address=" + base::hex_encode(own_at(1))), std::string::npos);

  // Installed twice: the table's refusal, and the registration stays.
  expect_refusal(
      [&] {
        // The newer epoch does not turn a repeated install into an advance: the refusal names
        // epoch 1, which is still the installed one.
        lifecycle_.install_scope(room_, roster({"a", "me"}, 2));
      },
      Kind::Table,
      "scope address table: scope_addressing: group 'cohort:room-1' already installed "
      "at epoch 1");
  EXPECT_EQ(registry_->listening, std::set<DestinationHash>{own_at(1)});

  // A roster without this node, and a registry that refuses: nothing is left behind.
  ScopeLifecycle other{"me", 300s, std::make_shared<ScopeAddressTable>(scope_privacy_deriver()),
                       registry_};
  // This lifecycle has an empty table of its own, so the room-1 group already in table_ cannot
  // cause a Table refusal first. Only the registry is shared.
  expect_refusal(
      [&] {
        other.install_scope(room_, roster({"a", "b"}, 1));
      },
      Kind::SelfNotInRoster, "this node (me) is not in the roster for group cohort:room-1");
  EXPECT_TRUE(other.table()->snapshot().empty());
  // The text after the colon is the fake registry's own reason, passed through. The table being
  // empty afterwards shows that a failed registration does not leave its group installed.
  expect_refusal([&] { other.install_scope(CohortScope::public_scope(), roster({"me"}, 1)); },
                 Kind::Register, "registering the scoped destination failed: refusing Public");
  EXPECT_TRUE(other.table()->snapshot().empty());
}

TEST_F(ScopeLifecycleTest, AdvanceIsMakeBeforeBreakAndTheSealRetiresAfterTheWindow) {
  lifecycle_.install_scope(room_, roster({"me", "a"}, 1));
  const ScopeRegistration advanced = lifecycle_.advance_scope(room_, roster({"me", "a"}, 2), t0_);
  EXPECT_EQ(advanced, (ScopeRegistration{own_at(2), 2, 2}));
  // Both epochs listen and both stay addressable until the seal.
  EXPECT_EQ(registry_->listening, (std::set<DestinationHash>{own_at(1), own_at(2)}));
  EXPECT_EQ(table_->member_destination_at(room_, "cohort:room-1", 1, "a").has_value(), true);

  // The window's end is inclusive: an advance at t0_ with 300s is not due at 299s and is due at
  // exactly 300s.
  EXPECT_EQ(lifecycle_.seal_scope_address(t0_ + 299s), (SealOutcome{0, 0}));
  EXPECT_TRUE(registry_->retired.empty());
  EXPECT_EQ(lifecycle_.seal_scope_address(t0_ + 300s), (SealOutcome{1, 0}));
  EXPECT_EQ(registry_->retired, std::vector<DestinationHash>{own_at(1)});
  EXPECT_EQ(registry_->listening, std::set<DestinationHash>{own_at(2)});
  EXPECT_FALSE(table_->member_destination_at(room_, "cohort:room-1", 1, "a").has_value());
  EXPECT_EQ(table_->member_standing(room_, "cohort:room-1", "gone").kind,
            MemberStanding::Kind::NotAMember);
  // The entry was taken: a later pass has nothing to do.
  EXPECT_EQ(lifecycle_.seal_scope_address(t0_ + 900s), (SealOutcome{0, 0}));
}

TEST_F(ScopeLifecycleTest, ASecondRotationInsideTheWindowRetiresTheOldestAtOnce) {
  lifecycle_.install_scope(room_, roster({"me"}, 1));
  lifecycle_.advance_scope(room_, roster({"me"}, 2), t0_);
  // Started after the first advance, so the lines examined below come from the second rotation
  // only.
  base::log::Capture capture;
  // Epoch 1 is still waiting for its seal when epoch 3 arrives. Only one older epoch is kept, so
  // epoch 1 gives way to epoch 2 and its address is retired now, not at t0_ + 300s.
  lifecycle_.advance_scope(room_, roster({"me"}, 3), t0_ + 10s);
  EXPECT_EQ(registry_->retired, std::vector<DestinationHash>{own_at(1)});
  EXPECT_EQ(registry_->listening, (std::set<DestinationHash>{own_at(2), own_at(3)}));
  const auto lines = capture.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("evicted an older epoch early") != std::string::npos &&
           line.find("epoch=3") != std::string::npos;
  }));
  // The pending seal now holds epoch 2's address, due a window after the second rotation.
  EXPECT_EQ(lifecycle_.seal_scope_address(t0_ + 305s), (SealOutcome{0, 0}));
  EXPECT_EQ(lifecycle_.seal_scope_address(t0_ + 310s), (SealOutcome{1, 0}));
  EXPECT_EQ(registry_->listening, std::set<DestinationHash>{own_at(3)});
}

TEST_F(ScopeLifecycleTest, AdvanceRefusalsAndARosterWithoutThisNode) {
  // Not installed, and not advancing: the table's refusals, nothing registered.
  expect_refusal([&] { lifecycle_.advance_scope(room_, roster({"me"}, 2), t0_); }, Kind::Table,
                 "scope address table: scope_addressing: unknown group 'cohort:room-1' in scope "
                 "'cohort'");
  lifecycle_.install_scope(room_, roster({"me", "a"}, 2));
  // An advance needs a strictly greater epoch; an equal one is refused and the current address
  // keeps listening.
  expect_refusal([&] { lifecycle_.advance_scope(room_, roster({"me"}, 2), t0_); }, Kind::Table,
                 "scope address table: scope_addressing: epoch 2 does not advance current epoch 2");
  EXPECT_EQ(registry_->listening, std::set<DestinationHash>{own_at(2)});

  // The new roster drops this node: the whole group leaves and every own address is retired.
  expect_refusal([&] { lifecycle_.advance_scope(room_, roster({"a"}, 3), t0_); },
                 Kind::SelfNotInRoster,
                 "this node (me) is not in the roster for group cohort:room-1");
  // Unlike the refusals above, this one changes state before it throws: a caller that catches
  // SelfNotInRoster from an advance must not assume that the previous epoch is still in place.
  EXPECT_FALSE(installed());
  EXPECT_TRUE(registry_->listening.empty());
  EXPECT_EQ(lifecycle_.seal_scope_address(t0_ + 900s), (SealOutcome{0, 0}));
}

TEST_F(ScopeLifecycleTest, LeaveRetiresEveryOwnAddressAndDropsThePendingSeal) {
  lifecycle_.install_scope(room_, roster({"me", "a"}, 1));
  lifecycle_.advance_scope(room_, roster({"me", "a"}, 2), t0_);
  // The first number counts retired addresses and the second failed ones. Two epochs were live, so
  // two own addresses go, oldest first.
  EXPECT_EQ(lifecycle_.leave_scope(room_, "cohort:room-1"), (LeaveOutcome{2, 0}));
  EXPECT_EQ(registry_->retired, (std::vector<DestinationHash>{own_at(1), own_at(2)}));
  EXPECT_FALSE(installed());
  EXPECT_EQ(lifecycle_.seal_scope_address(t0_ + 900s), (SealOutcome{0, 0}));
  // Leaving a group that is already gone is not an error and reports zeros.
  EXPECT_EQ(lifecycle_.leave_scope(room_, "cohort:room-1"), (LeaveOutcome{0, 0}));

  // A retire that fails is counted and does not stop the leave.
  lifecycle_.install_scope(room_, roster({"me"}, 4));
  registry_->stuck.insert(own_at(4));
  EXPECT_EQ(lifecycle_.leave_scope(room_, "cohort:room-1"), (LeaveOutcome{0, 1}));
  EXPECT_FALSE(installed());
}

TEST_F(ScopeLifecycleTest, SealCountsUnretiredAndSkipsAGroupThatIsGone) {
  const CohortScope other = CohortScope::cohort("room-2");
  lifecycle_.install_scope(room_, roster({"me"}, 1));
  // Seeds 41 and 42 keep room-2's addresses apart from room-1's, which use 1 and 2. The fake keys
  // everything by address, so marking own_at(1) as stuck affects room-1 alone.
  lifecycle_.install_scope(other, {"cohort:room-2", {"me"}, 1, secret_of(41)});
  lifecycle_.advance_scope(room_, roster({"me"}, 2), t0_);
  lifecycle_.advance_scope(other, {"cohort:room-2", {"me"}, 2, secret_of(42)}, t0_);
  registry_->stuck.insert(own_at(1));
  // room-2 disappears from the table without a leave: its seal fails and is not counted.
  table_->remove_group(other, "cohort:room-2");
  base::log::Capture capture;
  // Room-1 is sealed in the table but its address cannot be retired, so it adds one to both
  // numbers. Room-2 adds to neither, and its failure does not stop the pass.
  EXPECT_EQ(lifecycle_.seal_scope_address(t0_ + 300s), (SealOutcome{1, 1}));
  const auto lines = capture.lines();
  const auto has = [&](std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  };
  EXPECT_TRUE(has("scope address seal FAILED"));
  EXPECT_TRUE(has("scope address SEALED but NOT retired from the transport"));
}

TEST_F(ScopeLifecycleTest, RefreshAddsLateMembersWithoutMovingAnything) {
  const ScopeRegistration installed = lifecycle_.install_scope(room_, roster({"me", "a"}, 3));
  const auto a_before = table_->member_destination(room_, "cohort:room-1", "a");
  const ScopeRegistration refreshed =
      lifecycle_.refresh_scope_members(room_, roster({"me", "a", "late"}, 3));
  // After a refresh the middle number is the members added, here only "late", not the roster's
  // size of three. Epoch and own address stay as installed.
  EXPECT_EQ(refreshed, (ScopeRegistration{installed.own_address, 1, 3}));
  EXPECT_TRUE(table_->member_destination(room_, "cohort:room-1", "late").has_value());
  EXPECT_EQ(table_->member_destination(room_, "cohort:room-1", "a"), a_before);
  EXPECT_EQ(registry_->listening, std::set<DestinationHash>{own_at(3)});

  // Without this node: refused before anything is touched.
  expect_refusal(
      [&] {
        lifecycle_.refresh_scope_members(room_, roster({"a", "b"}, 3));
      },
      Kind::SelfNotInRoster, "this node (me) is not in the roster for group cohort:room-1");
  // "late" is missing from the refused roster yet still resolves, so the refusal removed nobody.
  EXPECT_TRUE(table_->member_destination(room_, "cohort:room-1", "late").has_value());
  // Another epoch's secret: the table refuses.
  GroupRoster wrong = roster({"me", "a", "late", "b"}, 3);
  // The epoch number still matches, so only the comparison of secrets can catch this roster.
  wrong.exporter_secret = secret_of(9);
  try {
    lifecycle_.refresh_scope_members(room_, wrong);
    ADD_FAILURE() << "refresh with another secret went through";
  } catch (const ScopeLifecycleError& error) {
    // An ASSERT, because the next line dereferences table_error(), which is only relied on for the
    // Table kind.
    ASSERT_EQ(error.kind(), Kind::Table);
    EXPECT_EQ(error.table_error()->kind(), ScopeAddressError::Kind::ExporterSecretMismatch);
  }
  // "b" was named in both refused rosters, so this one check covers both.
  EXPECT_FALSE(table_->member_destination(room_, "cohort:room-1", "b").has_value());
}

}  // namespace
}  // namespace fenra::edge
