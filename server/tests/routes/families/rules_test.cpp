// The household and room rule grammars, the rule a founder asks for in its stored form, the
// refusal body's member order and the selection of row co-signatures out of member signatures.

#include <gtest/gtest.h>

#include "routes/communities/rooms.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "routes/families/caller.hpp"
#include "routes/families/changes.hpp"
#include "routes/families/rule.hpp"

namespace fenra::server {
namespace {

using routes::families::household_rule;
using routes::families::normalize_consensus_protocol;
using routes::families::RuleRefusal;

// Checks consensus rules as text in three readings, and the signature handling around them.
// `normalize_consensus_protocol` turns what a founder asks for into the stored text,
// `household_rule` reads a household's stored text back, and `parse_room_protocol` accepts the
// wider set that rooms use. All three hold a quorum to a strict majority: twice M above N, and M
// no greater than N. The remaining tests cover which row signatures are collected, how member
// signatures are read and written, and which refusal a failed quorum gets.
TEST(HouseholdRule, StoredTextsGovernOnlyAsStrictMajorities) {
  // With 2/3, twice 2 is 4 and beats 3, so it governs; 1/2 gives 2 against 2 and does not. The M
  // in the last row is 2 to the 64th, one more than 64 bits can hold. `majority` and `unanimous`
  // are refused as stored text, since a founder's request for them is stored as a quorum with
  // numbers.
  const struct {
    const char* stored;
    bool governs;
    // Both are 0 for `founder_only`, which governs without a quorum.
    std::uint64_t m, n;
  } cases[] = {
      {"founder_only", true, 0, 0},
      {"quorum:2/3", true, 2, 3},
      {"quorum:+2/3", true, 2, 3},
      {"quorum:1/1", true, 1, 1},
      {"quorum:1/2", false, 0, 0},
      {"quorum:0/1", false, 0, 0},
      {"quorum:3/2", false, 0, 0},
      {"quorum: 2/3", false, 0, 0},
      {"quorum:2/3 ", false, 0, 0},
      {"Founder_only", false, 0, 0},
      {"majority", false, 0, 0},
      {"unanimous", false, 0, 0},
      {"quorum:18446744073709551616/1", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto rule = household_rule(c.stored);
    ASSERT_EQ(std::holds_alternative<routes::families::HouseholdRule>(rule), c.governs) << c.stored;
    if (!c.governs) {
      const auto& refused = std::get<http::Response>(rule);
      EXPECT_EQ(refused.status, 400);
      // The stored text is quoted inside a JSON string, hence the backslash before its quote.
      EXPECT_NE(refused.body.find("\"detail\":\"this family carries \\\""), std::string::npos)
          << refused.body;
      continue;
    }
    const auto& governed = std::get<routes::families::HouseholdRule>(rule);
    EXPECT_EQ(governed.m, c.m) << c.stored;
    EXPECT_EQ(governed.n, c.n) << c.stored;
  }
}

TEST(HouseholdRule, RefusalBodyHoldsDetailErrorReasonInThatOrder) {
  // The 2 appears twice in the reply, in the rule and as the number of members who must sign.
  // `{id}` is literal text and is not filled in.
  const http::Response reply = routes::families::family_quorum_pending_refusal(2, 3);
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body,
            "{\"detail\":\"this family is quorum:2/3 \u2014 POST "
            "/v1/families/{id}/changes/envelope, have 2 member(s) cosign, then assemble\","
            "\"error\":\"This household needs more members to sign before that can happen.\","
            "\"reason_id\":\"family.quorum_pending\"}");
}

TEST(HouseholdRule, AskedForRulesTakeTheirOneStoredFormForARosterSize) {
  // The roster size fixes the numbers: `majority` of 5 is 5 / 2 + 1 = 3, stored as quorum:3/5, and
  // `unanimous` of 4 is quorum:4/4. No request at all means `founder_only`. The `quorum:2/4` row
  // has a roster of 4, so N matches and only the majority rule can refuse it.
  const struct {
    std::optional<std::string> asked;
    std::size_t roster;
    const char* stored;  // null: refused with `why` after the quoted text
    const char* why;
  } cases[] = {
      {std::nullopt, 1, "founder_only", nullptr},
      {" founder_only ", 1, "founder_only", nullptr},
      {"majority", 1, "quorum:1/1", nullptr},
      {"unanimous", 1, "quorum:1/1", nullptr},
      {"majority", 5, "quorum:3/5", nullptr},
      {"unanimous", 4, "quorum:4/4", nullptr},
      {"quorum:2/3", 3, "quorum:2/3", nullptr},
      {"quorum:2/3", 1, nullptr,
       "\"quorum:2/3\" names N=3 but the roster has 1 member(s) \u2014 persist's quorum "
       "verifier requires N to equal the roster size"},
      {"quorum:2/4", 4, nullptr,
       "\"quorum:2/4\" is not a strict majority (need 2\u00b7M > N and M \u2264 N)"},
      {"quorum:0/1", 1, nullptr,
       "\"quorum:0/1\" is not a strict majority (need 2\u00b7M > N and M \u2264 N)"},
      {"weighted:rubric", 1, nullptr,
       "\"weighted:rubric\" is not founder_only, majority, unanimous or quorum:M/N"},
  };
  for (const auto& c : cases) {
    auto rule = normalize_consensus_protocol(c.asked, c.roster);
    if (c.stored != nullptr) {
      ASSERT_TRUE(std::holds_alternative<std::string>(rule)) << c.asked.value_or("<none>");
      EXPECT_EQ(std::get<std::string>(rule), c.stored);
    } else {
      // Reads `asked` without a fallback, so a refused row must have text.
      ASSERT_TRUE(std::holds_alternative<RuleRefusal>(rule)) << *c.asked;
      EXPECT_EQ(std::get<RuleRefusal>(rule).text, c.why);
    }
  }
}

TEST(RoomProtocol, GrammarAcceptsTheFourFormsOnly) {
  // `majority` and `unanimous` stand as they are for rooms. No roster size is passed, so N is not
  // compared with one.
  for (const char* accepted : {"founder_only", "unanimous", "majority", "quorum:1/1", "quorum:2/3",
                               "quorum:3/4", "quorum:+2/3"}) {
    EXPECT_TRUE(routes::communities::parse_room_protocol(accepted).has_value()) << accepted;
  }
  // A leading space is refused, where the household's asked-for form trims it.
  for (const char* refused : {"quorum:0/1", "quorum:2/4", "quorum:3/2", "quorum:2/", "quorum:a/3",
                              "quorum:2/3/4", "Majority", " majority", "quorum:-1/1"}) {
    EXPECT_FALSE(routes::communities::parse_room_protocol(refused).has_value()) << refused;
  }
  const auto quorum = routes::communities::parse_room_protocol("quorum:3/5");
  ASSERT_TRUE(quorum);
  EXPECT_EQ(quorum->m, 3u);
  EXPECT_EQ(quorum->n, 5u);
}

TEST(RowCosignatures, OnePerOtherAuthorityForTheRowInTheOrderMet) {
  using routes::families::MemberSignature;
  using routes::families::RowSignature;
  const auto row = [](const char* kind, const char* member, const char* authority,
                      const char* sig) {
    // The second signature is derived from the first, so one short label such as `c1` identifies
    // both halves, as `c1` and `pq-c1`.
    return RowSignature{kind, member, authority, sig, std::string("pq-") + sig};
  };
  std::vector<MemberSignature> signatures(3);
  signatures[0].row_signatures = {row("widening", "bob", "ada", "a1")};  // the author's own
  // Only `c1` qualifies: `c0` is for another kind, `c2` is for another member, and `c3` comes
  // after `cy` has already been taken.
  signatures[1].row_signatures = {
      row("revocation", "bob", "cy", "c0"), row("widening", "bob", "cy", "c1"),
      row("widening", "dee", "cy", "c2"), row("widening", "bob", "cy", "c3")};
  signatures[2].row_signatures = {row("widening", "bob", "eve", "e1")};
  // The second argument is the author to leave out; the kind and the member must then both match.
  const auto picked = routes::families::collect_row_cosignatures(signatures, "ada", "widening", "bob");
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].authority_key_id, "cy");
  EXPECT_EQ(picked[0].scrub_signature_classical, "c1");
  EXPECT_EQ(picked[1].authority_key_id, "eve");
  // Looks at the post-quantum half, to see that the two signatures of a row stay together.
  EXPECT_EQ(picked[1].scrub_signature_pqc, "pq-e1");
}

TEST(MemberSignatures, OptionalMembersAreLeftOutOfTheWrittenForm) {
  // A null second signature and an empty row list are both accepted on reading, and neither is
  // written back.
  const auto read = routes::families::read_member_signature(base::json::parse(
      R"({"member_id":"ada","ed25519_signature_base64":"AA==","mldsa65_signature_base64":null,)"
      R"("row_signatures":[]})"));
  EXPECT_EQ(base::json::write_compact(routes::families::member_signature_value(read)),
            R"({"member_id":"ada","ed25519_signature_base64":"AA=="})");
  // The Ed25519 signature is required, unlike the ML-DSA-65 one.
  EXPECT_THROW(routes::families::read_member_signature(base::json::parse(R"({"member_id":"ada"})")),
               std::exception);
  // One incomplete row signature makes reading the whole member signature fail, instead of being
  // skipped.
  EXPECT_THROW(
      routes::families::read_member_signature(base::json::parse(
          R"({"member_id":"a","ed25519_signature_base64":"A","row_signatures":[{"kind":"x"}]})")),
      std::exception);
}

TEST(QuorumRefusal, NotMetIsPendingAnythingElseIsNotAuthorized) {
  // Both calls name the same rule, so the message text alone decides: a quorum not met gives 409,
  // and the other failure gives 403 with the rule put in front of the message.
  EXPECT_EQ(routes::families::quorum_refusal("membership quorum not met: 1 of 2", "quorum:2/2").status,
            409);
  const http::Response other = routes::families::quorum_refusal("bad signature", "quorum:2/2");
  EXPECT_EQ(other.status, 403);
  EXPECT_NE(other.body.find("\"detail\":\"quorum:2/2: bad signature\""), std::string::npos);
}

}  // namespace
}  // namespace fenra::server
