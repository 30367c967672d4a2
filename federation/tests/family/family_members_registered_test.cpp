// A family may name registered keys only: each entry is looked up in list order and the first
// without a key record refuses the family; a failing read is passed up as it is.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/federation/family/replicated_family_amendment.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation::family {
namespace {

using records::FederationError;

// A directory whose key lookups are scripted and logged, so a test can check the answer and also
// which ids were read, in which order and how often.
class KeyDirectory final : public fenra::testing::NullAccessorsDirectory {
 public:
  std::set<std::string> registered;
  // Unset, it equals no key id, so no read fails until a test names one.
  std::optional<std::string> failing;
  mutable std::vector<std::string> reads;

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    // Logged before the failure and the absence are decided, so a read that throws or finds
    // nothing is counted too.
    reads.emplace_back(key_id);
    if (failing == key_id) throw FederationError::backend("key read failed");
    if (!registered.contains(std::string(key_id))) return std::nullopt;
    records::KeyRecord record;
    record.key_id = std::string(key_id);
    return record;
  }
};

// Keeps the given order and any duplicates, as the tests compare the reads with the list entry by
// entry.
records::Family family_of(const std::vector<std::string>& members) {
  records::Family family;
  family.family_key_id = "fam";
  for (const std::string& key_id : members) {
    records::FamilyMember member;
    member.key_id = key_id;
    family.members.push_back(member);
  }
  return family;
}

TEST(FamilyMembersRegistered, EveryEntryIsReadAndTheFirstUnregisteredRefuses) {
  KeyDirectory dir;
  dir.registered = {"a", "b"};
  EXPECT_NO_THROW(check_family_members_registered(dir, family_of({"a", "a", "b"})));
  // The repeated a is read twice: entries aren't deduplicated before the lookup.
  EXPECT_EQ(dir.reads, (std::vector<std::string>{"a", "a", "b"}));

  dir.reads.clear();
  // A family without members passes and causes no read.
  EXPECT_NO_THROW(check_family_members_registered(dir, family_of({})));
  EXPECT_TRUE(dir.reads.empty());

  try {
    check_family_members_registered(dir, family_of({"a", "x", "y"}));
    // Reached only when nothing was thrown; without it the test would pass silently on an admitted
    // family.
    ADD_FAILURE() << "an unregistered member was admitted";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
    EXPECT_STREQ(error.what(),
                 "invalid argument: family fam member x is not a registered federation_keys row "
                 "(members MUST be registered keys)");
  }
  // The check stops at x, so y, which is unregistered too, is never looked up.
  EXPECT_EQ(dir.reads.back(), "x");

  // The key a is still registered, so only the failing read can end this check. Had the failure
  // been taken for an absent key, the kind would be federation_invalid_argument.
  dir.failing = "a";
  dir.reads.clear();
  try {
    check_family_members_registered(dir, family_of({"a", "x"}));
    ADD_FAILURE() << "a failed read was taken as an answer";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_backend");
  }
  EXPECT_EQ(dir.reads, (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace fenra::federation::family
