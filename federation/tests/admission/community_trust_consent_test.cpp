// The admission rule of community-trust capture grants over rows in a vector: which rows it
// governs, the node's own row, an owner binding standing at the grant's instant, and the owner
// among the grant's subjects, with the refusal texts in that order.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "federation/tests/support/rows_directory.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/admission/attestation_rules.hpp"

namespace fenra::federation::admission {
namespace {

using records::Attestation;

// The owner bindings over "node" and the owners' key records, all the rule reads.
using OwnerBindings = federation::testing::RowsDirectory;

// Builds one attestation with just the fields these cases need. The id is put together first
// because by and type are moved from afterwards. It depends only on those two, so a grant by node
// is always "r-node-scores", whatever its subjects or time. The envelope must be valid JSON, and
// asserted an RFC 3339 time.
Attestation row(std::string by, std::string about, std::string type, std::string envelope,
                std::vector<std::string> subjects, const char* asserted) {
  Attestation out;
  out.attestation_id = "r-" + by + "-" + type;
  out.attesting_key_id = std::move(by);
  out.attested_key_id = std::move(about);
  out.attestation_type = std::move(type);
  out.attestation_envelope = base::json::parse(envelope);
  out.subject_key_ids = std::move(subjects);
  out.asserted_at = base::parse_rfc3339(asserted);
  return out;
}

// Both owner bindings carry this instant, so a case picks its side of the boundary through its own
// time: an equal time is admitted, while 08:59:59.5 comes half a second too early and is refused.
constexpr const char* kBoundAt = "2026-03-01T09:00:00Z";

TEST(CommunityTrustConsent, AGrantIsTheNodesOwnRowNamingAnOwnerBoundAtItsInstant) {
  OwnerBindings directory;
  // The stranger gets a user record like the owners but no binding row below, so naming it in a
  // grant shows that being a user is not enough.
  for (const char* owner : {"owner-b", "owner-a", "stranger"})
    directory.keys[owner].identity_type = "user";
  // owner-b is pushed before owner-a, yet the expected texts list owner-a first, so the refusal
  // must not follow row order.
  for (const char* owner : {"owner-b", "owner-a"}) {
    directory.rows.push_back(row(owner, "node", "delegates_to",
                                 R"({"delegation_purpose":"owner_binding"})", {}, kBoundAt));
  }
  // The ":v1" ending is optional, as the bare dimension is governed too, but "community_trustx" is
  // not: the name has to end there or go on with a version part.
  const std::string grant = R"({"dimension":"consent:community_trust:v1"})";
  struct Case {
    const char* name;
    Attestation row;
    // Empty means the row must pass without a throw; otherwise this is the whole what() text,
    // compared exactly.
    std::optional<std::string> refusal;
  };
  // The two "no grant" rows are signed by owner-a and list no subjects, so they would be refused
  // if the rule governed them; passing proves it left them alone. The row signed by the owner is
  // otherwise in order, which isolates the signer check. The subject "owner" is a mere prefix of
  // "owner-a" and must not count as a match.
  const Case cases[] = {
      {"named owner", row("node", "node", "scores", grant, {"owner-a"}, "2026-03-01T10:00:00Z"),
       std::nullopt},
      {"bound at the grant's own instant",
       row("node", "node", "scores", grant, {"owner-b"}, kBoundAt), std::nullopt},
      {"the bare dimension is a grant",
       row("node", "node", "scores", R"({"dimension":"consent:community_trust"})", {},
           "2026-03-01T10:00:00Z"),
       "invalid argument: consent:community_trust: subject_key_ids [] does not list the node's "
       "owner at the grant's instant ([\"owner-a\", \"owner-b\"]) \u2014 the owner MUST always be "
       "able to revoke (VR 3.3.1)"},
      {"one more letter is no grant",
       row("owner-a", "node", "scores", R"({"dimension":"consent:community_trustx"})", {},
           "2026-03-01T10:00:00Z"),
       std::nullopt},
      {"another type is no grant",
       row("owner-a", "node", "vouches", grant, {}, "2026-03-01T10:00:00Z"), std::nullopt},
      {"signed by the owner",
       row("owner-a", "node", "scores", grant, {"owner-a"}, "2026-03-01T10:00:00Z"),
       "invalid argument: consent:community_trust: a capture grant is the NODE's own row (VR "
       "3.3.1) \u2014 attesting_key_id \"owner-a\" must be the attested node \"node\""},
      {"a second before the binding",
       row("node", "node", "scores", grant, {"owner-a"}, "2026-03-01T08:59:59.5Z"),
       "invalid argument: consent:community_trust: no owner binding over \"node\" is in force at "
       "the grant's instant 2026-03-01 08:59:59.500 UTC \u2014 the owner-binding rows must be held "
       "before the grant is admitted (VR 3.3.1: the listed owner must be able to revoke)"},
      {"a different user named",
       row("node", "node", "scores", grant, {"stranger", "owner"}, "2026-03-01T10:00:00Z"),
       "invalid argument: consent:community_trust: subject_key_ids [\"stranger\", \"owner\"] does "
       "not list the node's owner at the grant's instant ([\"owner-a\", \"owner-b\"]) \u2014 the "
       "owner MUST always be able to revoke (VR 3.3.1)"},
  };
  for (const Case& c : cases) {
    // All cases share the same assertions, so the trace is what tells which one failed.
    SCOPED_TRACE(c.name);
    // Admitted cases leave the loop body here, which keeps the dereference of refusal below from
    // meeting an empty optional.
    if (!c.refusal) {
      EXPECT_NO_THROW(admit_community_trust_consent(directory, c.row));
      continue;
    }
    const records::FederationError error =
        crossing::testing::error_of([&] { admit_community_trust_consent(directory, c.row); });
    EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
    EXPECT_EQ(std::string(error.what()), *c.refusal);
  }
}

}  // namespace
}  // namespace fenra::federation::admission
