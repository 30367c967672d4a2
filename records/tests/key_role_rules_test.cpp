/*
 * Tests the rules on what roles a KeyRecord claims and which combinations it may hold. Roles come
 * from two places: identity_type, a comma-separated set in one string, and the roles list, which
 * merge_envelope_roles extends from the registration envelope. The membership questions return a
 * bool, while the two checks on the node identity throw a FederationError that quotes the
 * identity_type texts or carries them as payload.
 */
#include "fenra/records/key_role_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"
#include "test_support.hpp"

namespace fenra::records {
namespace {

using test::expect_throw;

KeyRecord with_types(std::string identity_type, std::vector<std::string> roles = {}) {
  KeyRecord record;
  record.key_id = "k-1";
  record.identity_type = std::move(identity_type);
  record.roles = std::move(roles);
  return record;
}

TEST(KeyRoleRulesTest, IdentityTypeSetMembership) {
  struct Case {
    const char* identity_type;
    const char* member;
    bool expected;
  };
  // Items are cut at commas, trimmed and compared whole. " node ,\tcanonical\n" gives "node" and
  // "canonical", whereas "canonicalx" merely begins like the member asked for and does not count.
  const Case cases[] = {
      {"node,canonical", "canonical", true},
      {"node, canonical", "canonical", true},
      {" node ,\tcanonical\n", "node", true},
      {"node,\u00a0canonical\u3000", "canonical", true},  // Unicode White_Space trims too
      {"node,Canonical", "canonical", false},             // case matters
      {"node,canonicalx", "canonical", false},
      {"node,,", "", false},  // empty items are dropped, never members
      {"", "node", false},
      {"node canonical", "canonical", false},  // only the comma separates
      // An overlong form of U+0020 is no space: the item is not "canonical".
      {"node,\xC0\xA0"
       "canonical",
       "canonical", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(identity_type_set_has(c.identity_type, c.member), c.expected)
        << "'" << c.identity_type << "' has '" << c.member << "'";
  }
}

TEST(KeyRoleRulesTest, ClaimsOnEitherSurfaceRolesEntriesUntrimmed) {
  EXPECT_TRUE(key_claims_role(with_types("agent", {"registry"}), "registry"));
  EXPECT_TRUE(key_claims_role(with_types("agent, registry"), "registry"));
  // Trimming belongs to identity_type only: " registry" works after a comma there, but as a roles
  // entry it keeps its space and matches nothing.
  EXPECT_FALSE(key_claims_role(with_types("agent", {" registry"}), "registry"));
  EXPECT_FALSE(key_claims_role(with_types(""), "registry"));
  // Either place is enough: here the role stands in the list, on the next line in identity_type.
  EXPECT_TRUE(holds_infrastructure_role(with_types("node", {"infra:attest"})));
  EXPECT_TRUE(holds_infrastructure_role(with_types("verify")));
  EXPECT_FALSE(holds_infrastructure_role(with_types("node,agent", {"steward"})));
}

TEST(KeyRoleRulesTest, EnvelopeRolesAreAppendedOnceInEnvelopeOrder) {
  // Starting from b, the envelope's c is added, b is skipped as already held, a is added and the
  // second c is skipped, giving b, c, a.
  KeyRecord record = with_types("agent", {"b"});
  record.registration_envelope = base::json::parse(R"({"roles":["c","b","a","c"]})");
  merge_envelope_roles(record);
  EXPECT_EQ(record.roles, (std::vector<std::string>{"b", "c", "a"}));

  // Shapes other than an object with an array of strings leave the list alone: one entry of
  // another type anywhere in the array stops the whole merge, not only that entry.
  for (const char* envelope :
       {R"({"roles":"a"})", R"(["a"])", "null", R"({"other":["a"]})", R"({"roles":["c",7,"a"]})",
        R"({"roles":["c",null]})", R"({"roles":[["c"],"a"]})", R"({"roles":[{"r":"c"}]})"}) {
    // A new record for each envelope keeps one merge from affecting the next.
    KeyRecord other = with_types("agent", {"b"});
    other.registration_envelope = base::json::parse(envelope);
    merge_envelope_roles(other);
    EXPECT_EQ(other.roles, (std::vector<std::string>{"b"})) << envelope;
  }
}

TEST(KeyRoleRulesTest, NodeIsExclusiveOfAgentAndUser) {
  // Position and spaces make no difference to the refusal, yet the message quotes the
  // identity_type exactly as given.
  for (const char* fused : {"node,agent", "user , node", "agent,node,user"}) {
    const FederationError error =
        expect_throw<FederationError>([&] { check_identity_type_roles(with_types(fused)); });
    EXPECT_EQ(error.kind_token(), "federation_node_identity_not_exclusive") << fused;
    EXPECT_EQ(std::string(error.what()),
              "key \"k-1\" identity_type \"" + std::string(fused) +
                  "\" fuses node with an actor role (VR 3.4.7.3 Clause A: node is exclusive of "
                  "agent and user)");
  }
  // "nodes" is a different item from "node", so it may stand beside agent; the empty text has no
  // items to conflict.
  for (const char* fine : {"agent,user", "node,canonical", "nodes,agent", ""}) {
    EXPECT_NO_THROW(check_identity_type_roles(with_types(fine))) << fine;
  }
}

TEST(KeyRoleRulesTest, NodeCannotMoveInOrOutOfTheIdentityType) {
  // Only the membership of node is compared: it is in both texts here and in neither on the next
  // line, so other roles may change.
  EXPECT_NO_THROW(check_node_identity_kept(with_types("node"), with_types("node, canonical")));
  EXPECT_NO_THROW(check_node_identity_kept(with_types("agent"), with_types("user")));
  // The first pair drops node and the second gains it; both directions are refused.
  for (const auto& [stored, offered] :
       {std::pair{"node", "agent"}, std::pair{"agent", "agent,node"}}) {
    const FederationError error = expect_throw<FederationError>(
        [&] { check_node_identity_kept(with_types(stored), with_types(offered)); });
    EXPECT_EQ(error.kind_token(), "federation_node_identity_immutable");
    const auto* payload = error.get<federation_error::NodeIdentityImmutable>();
    // Stops the test on a null payload, before the lines below read through the pointer.
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->stored, stored);
    EXPECT_EQ(payload->offered, offered);
  }
}

}  // namespace
}  // namespace fenra::records
