// The partition of a write's members into wrap targets, granted and excluded devices and the
// roster's three lists.

#include <gtest/gtest.h>

#include "fenra/federation/at_rest/cascade.hpp"

namespace fenra::federation::at_rest {
namespace {

// Every device made here has the same pair, "x-k" and "m-k", whatever its id, so devices in the
// results are told apart by id alone.
CascadeRecipient keyed(std::string id) {
  return {std::move(id), records::EncryptionPubkeys{"x-" + std::string("k"), "m-k"}};
}
CascadeRecipient with_keys(std::string id, std::string x, std::string m) {
  return {std::move(id), records::EncryptionPubkeys{std::move(x), std::move(m)}};
}

TEST(WrapRecipientPartition, MembersSplitByTheirDevices) {
  // Alice mixes usable and keyless devices, bob's devices each lack one half of the pair, carol
  // has no devices, and dave and erin list the same device id.
  const std::vector<MemberRecipients> members = {
      {"alice", {keyed("a-phone"), {"a-laptop", std::nullopt}, keyed("a-tablet")}},
      {"bob", {with_keys("b-phone", "", "m"), with_keys("b-laptop", "x", "")}},
      {"carol", {}},
      {"dave", {keyed("shared")}},
      {"erin", {keyed("shared")}},
  };
  const WrapRecipientPartition partition = partition_wrap_recipients(members);
  // Order follows the members and then their devices, and the id "shared" stays twice because
  // nothing is merged across members.
  EXPECT_EQ(partition.report.granted,
            (std::vector<std::string>{"a-phone", "a-tablet", "shared", "shared"}));
  EXPECT_EQ(partition.report.excluded, (std::vector<std::string>{"a-laptop", "b-phone", "b-laptop"}));
  EXPECT_EQ(partition.report.roster_granted,
            (std::vector<RosterGranted>{{"alice", {"a-phone", "a-tablet"}}, {"dave", {"shared"}}, {"erin", {"shared"}}}));
  // Alice's keyless laptop does not put her here: a member is excluded when it has devices but
  // none is usable.
  EXPECT_EQ(partition.report.roster_excluded, (std::vector<std::string>{"bob"}));
  EXPECT_EQ(partition.report.roster_absent, (std::vector<std::string>{"carol"}));
  // There is one target per granted entry, repeats included: two for alice, one each for dave and
  // erin.
  ASSERT_EQ(partition.wrap_targets.size(), 4u);
  EXPECT_EQ(partition.wrap_targets[0], (WrapTarget{"a-phone", "x-k", "m-k"}));

  EXPECT_EQ(partition_wrap_recipients({}), WrapRecipientPartition{});
}

}  // namespace
}  // namespace fenra::federation::at_rest
