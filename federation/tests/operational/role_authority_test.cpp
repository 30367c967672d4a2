// Role authority over signed grants: the candidate grants of the actor, the chain of granters
// to a root steward, and every way a chain fails (a foreign organization, an inactive link, a
// missing post-quantum half, a cycle, a granter outside the key directory).

#include "fenra/federation/operational/role_authority.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::federation::operational {
namespace {

using crossing::testing::Signer;

// Signs membership grants and asks resolve_role_authority whether an actor's grants lead back to a
// root key. The helper grant fills an envelope and has the granter sign it, and resolve supplies
// the fixed organization, key directory and root list. Tests compare whole outcomes, so the reason
// for a refusal matters as much as the refusal. An actor with no fitting grant gets kNoGrant,
// while a fitting grant whose signature or granter does not hold up gets kUnanchored.
const Signer kRoot{"root", 71};
const Signer kAlice{"alice", 72};
const Signer kBob{"bob", 73};
const Signer kCarol{"carol", 74};

// All signers get the same threshold role, so no outcome here can turn on it. Both public halves
// are copied, as a grant carries two signatures to check.
records::ThresholdMember entry(const Signer& s) {
  const records::KeyRecord r = s.record();
  return {r.key_id, records::ThresholdRole::founder, r.pubkey_ed25519_base64,
          r.pubkey_ml_dsa_65_base64};
}

// The defaults give an active org_admin grant in org-1, which is what resolve asks for, so a case
// overrides just the field it wants to break.
MembershipGrant grant(const Signer& granter, const std::string& user,
                      std::string role = "org_admin", std::string org = "org-1",
                      std::string status = "active") {
  base::json::Object envelope;
  envelope.set("role", base::json::Value(role));
  envelope.set("status", base::json::Value(status));
  envelope.set("user_id", base::json::Value(user));
  envelope.set("org_id", base::json::Value(org));
  envelope.set("attesting_key_id", base::json::Value(granter.key_id()));
  MembershipGrant g;
  g.signed_envelope = base::json::Value(std::move(envelope));
  // Signing comes after the envelope is complete. A later change to any field leaves both
  // signatures covering the old content.
  const auto signature = granter.sign(g.signed_envelope);
  g.ed25519_signature_base64 = signature.classical;
  g.mldsa65_signature_base64 = signature.pqc;
  return g;
}

// Only root is listed as a root, so alice, bob and carol have authority only through a chain that
// ends there.
RoleAuthorityOutcome resolve(std::string_view actor, const std::vector<MembershipGrant>& grants,
                             OrgRole role = OrgRole::org_admin) {
  const std::vector<records::ThresholdMember> directory{entry(kRoot), entry(kAlice), entry(kBob),
                                                        entry(kCarol)};
  const std::vector<std::string> roots{"root"};
  return resolve_role_authority(actor, "org-1", role, grants, directory, roots);
}

const RoleAuthorityOutcome kNoGrant{false, std::nullopt, false, AuthorityReason::NoQualifyingGrant};
const RoleAuthorityOutcome kUnanchored{false, std::nullopt, false,
                                       AuthorityReason::ChainNotAnchored};

// The second field of the outcome is the direct granter, not the end of the chain: bob's result
// names alice although his authority goes back to root.
TEST(RoleAuthority, ChainsReachARootStewardThroughActiveAdminGrants) {
  EXPECT_EQ(resolve("alice", {grant(kRoot, "alice")}),
            (RoleAuthorityOutcome{true, "root", true, AuthorityReason::Authorized}));
  // bob's grant from alice holds because alice's own org_admin grant is anchored.
  EXPECT_EQ(resolve("bob", {grant(kAlice, "bob"), grant(kRoot, "alice")}),
            (RoleAuthorityOutcome{true, "alice", true, AuthorityReason::Authorized}));
  // An administrator satisfies every role; a viewer only itself.
  EXPECT_TRUE(resolve("alice", {grant(kRoot, "alice")}, OrgRole::viewer).authorized);
  EXPECT_TRUE(resolve("bob", {grant(kRoot, "bob", "viewer")}, OrgRole::viewer).authorized);
  // The requested role is part of choosing candidates. The viewer grant is validly signed by root,
  // yet the reason is a missing grant and not a broken chain.
  EXPECT_EQ(resolve("bob", {grant(kRoot, "bob", "viewer")}, OrgRole::operator_role), kNoGrant);
}

TEST(RoleAuthority, BrokenChainsAreNotAnchored) {
  MembershipGrant classical_only = grant(kRoot, "alice");
  // The classical signature stays intact, so the refusal comes from the missing half alone.
  classical_only.mldsa65_signature_base64.reset();
  MembershipGrant tampered = grant(kRoot, "alice");
  // The edit makes the grant name bob, so it passes as his candidate and fails only on its
  // signature. That is why the case expects kUnanchored and not kNoGrant.
  tampered.signed_envelope.as_object().set("user_id", base::json::Value("bob"));
  const Signer stranger{"stranger", 75};
  struct Case {
    const char* name;
    std::string actor;
    std::vector<MembershipGrant> grants;
    RoleAuthorityOutcome expected;
  };
  // The same defect gives different reasons by position. A foreign organization or inactive status
  // in the actor's own grant leaves no candidate, while in the granter's grant it breaks the chain
  // behind a good candidate. In the three-step cycle carol leads to bob, bob to alice and alice
  // back to carol, so the walk must end without meeting root.
  const std::vector<Case> cases = {
      {"no grant at all", "alice", {}, kNoGrant},
      {"a grant in another organization",
       "alice",
       {grant(kRoot, "alice", "org_admin", "org-2")},
       kNoGrant},
      {"a suspended grant",
       "alice",
       {grant(kRoot, "alice", "org_admin", "org-1", "suspended")},
       kNoGrant},
      {"a role word outside the four", "alice", {grant(kRoot, "alice", "owner")}, kNoGrant},
      {"granter's own grant sits in another organization",
       "bob",
       {grant(kAlice, "bob"), grant(kRoot, "alice", "org_admin", "org-2")},
       kUnanchored},
      {"granter's own grant is inactive",
       "bob",
       {grant(kAlice, "bob"), grant(kRoot, "alice", "org_admin", "org-1", "revoked")},
       kUnanchored},
      {"granter holds only a viewer grant",
       "bob",
       {grant(kAlice, "bob"), grant(kRoot, "alice", "viewer")},
       kUnanchored},
      {"two admins granting each other",
       "bob",
       {grant(kAlice, "bob"), grant(kBob, "alice")},
       kUnanchored},
      {"a three-step cycle",
       "carol",
       {grant(kBob, "carol"), grant(kAlice, "bob"), grant(kCarol, "alice")},
       kUnanchored},
      {"a grant without its post-quantum half", "alice", {classical_only}, kUnanchored},
      {"a grant edited after signing", "bob", {tampered}, kUnanchored},
      {"a granter outside the key directory", "alice", {grant(stranger, "alice")}, kUnanchored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve(c.actor, c.grants), c.expected);
  }
}

TEST(RoleAuthority, ReasonsAndRolesHaveTheirWords) {
  EXPECT_EQ(reason_name(AuthorityReason::NoQualifyingGrant), "NoQualifyingGrant");
  EXPECT_EQ(reason_name(AuthorityReason::ChainNotAnchored), "ChainNotAnchored");
  // The enumerator has a suffix because operator is a C++ keyword, but its word does not.
  EXPECT_EQ(as_str(OrgRole::operator_role), "operator");
  EXPECT_EQ(as_str(OrgRole::key_manager), "key_manager");
}

}  // namespace
}  // namespace fenra::federation::operational
