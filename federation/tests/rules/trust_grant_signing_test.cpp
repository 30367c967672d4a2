// The pinned signing bytes of a trust grant and of its revocation: exactly which members are
// signed, in which form.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/rules/trust_grants.hpp"
#include "fenra/records/trust_grant.hpp"

namespace fenra::federation::rules {
namespace {

// Leaves trust_domains and expires_at unset, so each case decides about both, and an unset one
// must be missing from the bytes rather than written as null.
records::TrustGrant grant() {
  records::TrustGrant g;
  g.key = "subject";
  g.trust_type = records::TrustType::partnered;
  g.trust_relationship = records::TrustRelationship::registry;
  g.trusted_by = "granter";
  return g;
}

base::Instant at(std::string_view text) { return base::parse_rfc3339(text); }

TEST(TrustGrantSigningBytes, SignOnlyTheMembersTheGrantCarries) {
  // Ends just inside the open grant object. The tail closes both objects, so optional members can
  // be put between them.
  const std::string head = R"({"domain":"fenra.trust.grant.v1","grant":{)";
  const std::string tail =
      R"("key":"subject","trust_relationship":"registry","trust_type":"partnered",)"
      R"("trusted_by":"granter"}})";
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> domains;
    std::optional<base::Instant> expires_at;
    std::string bytes;
  };
  // Members are signed in name order. `expires_at` sorts before `key` and goes straight after the
  // head, while `trust_domains` belongs after `key`, so those cases write `key` themselves and cut
  // its 16 characters off the tail. The expiry takes no fraction, three digits or six, as needed:
  // 1.5 seconds becomes "01.500".
  const std::vector<Case> cases = {
      {"neither domains nor expiry", std::nullopt, std::nullopt, head + tail},
      {"an empty domain list is signed as an empty array", std::vector<std::string>{}, std::nullopt,
       head + R"("key":"subject","trust_domains":[],)" +
           tail.substr(std::string(R"("key":"subject",)").size())},
      {"domains in the order given", std::vector<std::string>{"b", "a"}, std::nullopt,
       head + R"("key":"subject","trust_domains":["b","a"],)" +
           tail.substr(std::string(R"("key":"subject",)").size())},
      {"expiry on a whole second", std::nullopt, at("2026-01-01T00:00:00Z"),
       head + R"("expires_at":"2026-01-01T00:00:00Z",)" + tail},
      {"expiry with milliseconds", std::nullopt, at("2026-01-01T00:00:01.5Z"),
       head + R"("expires_at":"2026-01-01T00:00:01.500Z",)" + tail},
      {"expiry with a microsecond", std::nullopt, at("2026-01-01T00:00:00.000001Z"),
       head + R"("expires_at":"2026-01-01T00:00:00.000001Z",)" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::TrustGrant g = grant();
    g.trust_domains = c.domains;
    g.expires_at = c.expires_at;
    EXPECT_EQ(trust_grant_signing_bytes(g), c.bytes);
  }
}

// The seventh digit is dropped, not rounded: .1234567 gives .123456, where rounding would give
// .123457. A whole second still gets six zeros, unlike a grant's expiry, so the two formats cannot
// be swapped without changing signed bytes.
TEST(TrustRevocationSigningBytes, InstantIsCutToSixFractionDigits) {
  EXPECT_EQ(
      trust_revocation_signing_bytes("subject", "granter", at("2026-01-01T00:00:00.1234567Z")),
      R"({"domain":"fenra.trust.revocation.v1","key":"subject",)"
      R"("revoked_at":"2026-01-01T00:00:00.123456Z","revoked_by":"granter"})");
  EXPECT_EQ(trust_revocation_signing_bytes("subject", "granter", at("2026-01-01T00:00:00Z")),
            R"({"domain":"fenra.trust.revocation.v1","key":"subject",)"
            R"("revoked_at":"2026-01-01T00:00:00.000000Z","revoked_by":"granter"})");
}

}  // namespace
}  // namespace fenra::federation::rules
