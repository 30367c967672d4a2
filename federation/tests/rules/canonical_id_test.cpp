// The subject-id shape check, stored rows (capitals tolerated) against this node's own emits,
// and the supersede change-envelope binding: each refusal's reason and text as a table.

#include "fenra/federation/rules/canonical_id.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/membership/membership_change.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::rules {
namespace {

// Feeds tables of inputs to validate_canonical_id and check_supersede_change_envelope and compares
// each refusal text with the expected one, an empty string standing for a pass. The id tests go
// through verdict, which turns the thrown error into its text, while the envelope test catches the
// error in its own loop. Each id is tried in both capital modes, so one row shows how the reason
// shifts between them. The string of 64 letters a is the well-formed digest that the canonical
// rows vary.
const std::string kHex(64, 'a');
constexpr const char* kLead =
    "invalid argument: subject_key_ids element must be a canonical lowercase key_id (VR 2.3.2.1 "
    "/ VR 2.6.3 / \u00a70.6): ";

// The refusal text, or "" when the ids pass.
std::string verdict(const std::vector<std::string>& ids, bool tolerate_uppercase) {
  try {
    validate_canonical_id(ids, tolerate_uppercase);
    return "";
  } catch (const records::FederationError& e) {
    // An EXPECT rather than an ASSERT, since a fatal assertion needs a function returning void. An
    // exception of another type is not caught and fails the test.
    EXPECT_EQ(e.kind_token(), "federation_invalid_argument");
    return e.what();
  }
}

TEST(CanonicalId, EachReasonWithAndWithoutCapitals) {
  struct Case {
    std::string id;
    const char* tolerated;  // reason with capitals tolerated ("" passes)
    const char* strict;     // reason for an emit
  };
  // Tolerance reaches plain key ids only: Key-1 passes with it, yet a capital in the prefix, hash
  // family or digest is refused in both modes. In strict mode the capital is reported ahead of the
  // canonical checks, so CANONICAL:sha256: changes its reason to uppercase.
  const std::vector<Case> cases = {
      {"key-1", "", ""},
      {"Key-1", "", "uppercase"},
      {"", "empty", "empty"},
      {"key 1", "whitespace", "whitespace"},
      {"key\t1", "whitespace", "whitespace"},
      {"key\u00a01", "whitespace", "whitespace"},
      {"key\u30001", "whitespace", "whitespace"},
      {"key\u200b1", "", ""},  // zero-width space is not White_Space
      {"canonical:sha256:" + kHex, "", ""},
      {"CANONICAL:sha256:" + kHex, "canonical prefix is not lowercase", "uppercase"},
      {"Canonical:x", "canonical prefix is not lowercase", "uppercase"},
      {"canonical:SHA256:" + kHex, "canonical hash family is not lowercase", "uppercase"},
      {"canonical:sha256:" + std::string(63, 'a'),
       "canonical sha256 digest is not 64 lowercase hex",
       "canonical sha256 digest is not 64 lowercase hex"},
      {"canonical:sha256:" + std::string(63, 'a') + "B",
       "canonical sha256 digest is not 64 lowercase hex", "uppercase"},
      {"canonical:sha256:" + std::string(63, 'a') + "g",
       "canonical sha256 digest is not 64 lowercase hex",
       "canonical sha256 digest is not 64 lowercase hex"},
      {"canonical:sha512:" + kHex, "canonical id is not sha256", "canonical id is not sha256"},
      {"canonical:abc", "canonical id is not sha256", "canonical id is not sha256"},
      {"canonical:sha25", "canonical id is not sha256", "canonical id is not sha256"},
      {"canonical:sha256:", "canonical sha256 digest is not 64 lowercase hex",
       "canonical sha256 digest is not 64 lowercase hex"},
      {"canonical", "", ""},  // shorter than the prefix: a plain key id
  };
  for (const Case& c : cases) {
    for (const bool tolerate : {true, false}) {
      const std::string reason = tolerate ? c.tolerated : c.strict;
      // The passing element in front shows that the check goes on past a good id to the second
      // one.
      const std::string got = verdict({"ok", c.id}, tolerate);
      if (reason.empty()) {
        EXPECT_EQ(got, "") << c.id << " tolerate=" << tolerate;
      } else {
        // Searching backwards from position 0 can match only at the start, so this compares the
        // prefix and leaves the quoted id to the next test.
        EXPECT_EQ(got.rfind(std::string(kLead) + reason + "; got ", 0), 0u)
            << c.id << " tolerate=" << tolerate << ": " << got;
      }
    }
  }
}

TEST(CanonicalId, TheFirstFailingElementIsNamedQuoted) {
  EXPECT_EQ(verdict({}, false), "");
  // Element D would fail as uppercase here, but the blank in the second element is met first.
  // Quotes and backslash come out escaped.
  EXPECT_EQ(verdict({"a", "b \"c\"\\", "D"}, false),
            std::string(kLead) + "whitespace; got \"b \\\"c\\\"\\\\\"");
  EXPECT_EQ(verdict({"a\n"}, true), std::string(kLead) + "whitespace; got \"a\\n\"");
}

TEST(SupersedeChangeEnvelope, BindsGroupProtocolAndRosterInThatOrder) {
  const std::set<std::string> roster = {"k1", "k2"};
  struct Case {
    const char* envelope;
    const char* group;
    const char* refusal;  // "" passes
  };
  // Members are compared as a set: k2, k1, k2 equals the roster, and entries without a key_id are
  // skipped. A missing or non-text field reads as empty, so it matches an empty group. The row
  // with protocol 7 also lacks members, yet the protocol is what gets reported.
  const std::vector<Case> cases = {
      {R"({"family_key_id":"fam","consensus_protocol":"majority",
           "members":[{"key_id":"k2"},{"key_id":"k1"},{"key_id":"k2"},{"role":"x"},7]})",
       "fam", ""},
      {R"({"consensus_protocol":"majority","members":[{"key_id":"k1"},{"key_id":"k2"}]})", "fam",
       "supersede: change_envelope family_key_id \"\" != group \"fam\""},
      {R"({"consensus_protocol":"majority","members":[{"key_id":"k1"},{"key_id":"k2"}]})", "",
       ""},
      {R"({"family_key_id":"fam","consensus_protocol":7})", "fam",
       "supersede: change_envelope consensus_protocol \"\" != superseding row \"majority\""},
      {R"({"family_key_id":"fam","consensus_protocol":"majority",
           "members":[{"key_id":"k1"},{"key_id":3}]})",
       "fam", "supersede: change_envelope roster does not match the superseding roster"},
      {R"(["fam"])", "fam", "supersede: change_envelope family_key_id \"\" != group \"fam\""},
  };
  for (const Case& c : cases) {
    // Stays empty when nothing is thrown, so one comparison serves passes and refusals.
    std::string got;
    try {
      membership::check_supersede_change_envelope(c.group, roster, "majority",
                                                  base::json::parse(c.envelope));
    } catch (const records::FederationError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.refusal[0] == 0 ? "" : std::string("invalid argument: ") + c.refusal)
        << c.envelope;
  }
}

}  // namespace
}  // namespace fenra::federation::rules
