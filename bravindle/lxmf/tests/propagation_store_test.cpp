#include "bravindle/lxmf/propagation_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "bravindle/core/token.hpp"
#include "bravindle/lxmf/stamp.hpp"

namespace bravindle::lxmf {
namespace {

std::vector<std::uint8_t> message(const std::string& s) { return {s.begin(), s.end()}; }

Stamp counting() {
  Stamp s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

TEST(PropagationStore, AdmitsStampsOfItsCostWithinItsBudget) {
  const auto a = message("fenra stamp"), b = message("second message"), c = message("third");
  // The counting stamp's digest over this message begins 0xfc: no leading zero bits.
  PropagationStore costly(1000, 8);
  const auto below = costly.validate_and_store(counting(), a);
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error().kind(), PropagationError::Kind::StampBelowCost);
  EXPECT_EQ(below.error().cost(), 8);
  const auto stamp = generate_propagation_stamp(a, 8);
  ASSERT_TRUE(stamp.ok());
  const auto stored = costly.validate_and_store(stamp.value(), a);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.value(), sha256(a));

  // Cost 0 takes any stamp. The same message twice is one entry of key plus value bytes.
  PropagationStore free_store(32 + 11 + 32 + 14, 0);
  EXPECT_TRUE(free_store.list_transient_ids().value().empty());
  ASSERT_TRUE(free_store.validate_and_store(counting(), a).ok());
  ASSERT_TRUE(free_store.validate_and_store(counting(), a).ok());
  EXPECT_EQ(free_store.size(), 43u);
  ASSERT_TRUE(free_store.validate_and_store(counting(), b).ok());
  EXPECT_EQ(free_store.size(), 89u);
  // A third message would pass the budget: refused, nothing changed.
  EXPECT_EQ(free_store.validate_and_store(counting(), c).error().kind(),
            PropagationError::Kind::StoreFull);
  EXPECT_EQ(free_store.size(), 89u);

  std::vector<Hash32> ids = {sha256(a), sha256(b)};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(free_store.list_transient_ids().value(), ids);
  const std::vector<Hash32> wants = {sha256(b), sha256(c), sha256(a)};
  EXPECT_EQ(free_store.fetch(wants).value(), (std::vector<std::vector<std::uint8_t>>{b, a}));
}

TEST(PropagationStore, AcknowledgedMessagesArePurgedOnce) {
  const auto a = message("first parked"), b = message("second parked");
  PropagationStore store(1000, 0);
  ASSERT_TRUE(store.validate_and_store(counting(), a).ok());
  ASSERT_TRUE(store.validate_and_store(counting(), b).ok());
  const std::uint64_t both = store.size();
  ASSERT_EQ(both, 32 + a.size() + 32 + b.size());

  // An empty list changes nothing.
  ASSERT_TRUE(store.acknowledge_transient_ids({}).ok());
  EXPECT_EQ(store.size(), both);

  // One id named twice, and one never parked: a is removed once, nothing else moves.
  Hash32 absent{};
  absent.fill(0x5A);
  const std::vector<Hash32> first = {sha256(a), absent, sha256(a)};
  ASSERT_TRUE(store.acknowledge_transient_ids(first).ok());
  EXPECT_EQ(store.size(), 32 + b.size());
  EXPECT_EQ(store.list_transient_ids().value(), std::vector<Hash32>{sha256(b)});
  EXPECT_TRUE(store.fetch(first).value().empty());

  // Acknowledging the rest, and a repeat of what is gone, empties the mailbox.
  const std::vector<Hash32> rest = {sha256(b), sha256(a)};
  ASSERT_TRUE(store.acknowledge_transient_ids(rest).ok());
  EXPECT_EQ(store.size(), 0u);
  EXPECT_TRUE(store.list_transient_ids().value().empty());
}

}  // namespace
}  // namespace bravindle::lxmf
