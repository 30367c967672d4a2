/*
 * Drives check_acceptance_edge() against an in-memory directory and compares the refusal text, or
 * `passes`, for one edge at a time. family_root() builds the directory from charter text that can
 * set the witness quorum and attach window, and verdict() runs the check and turns a thrown error
 * into a string. Whether the edge is authored here, and whether the quorum is 0, decides which
 * head rule applies. Each test builds its own directory, since some alter its rows or inspect its
 * recorded reads.
 */
#include "fenra/federation/lineage/acceptance_edge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "federation/tests/lineage/lineage_test_support.hpp"

namespace fenra::federation::lineage {
namespace {

using testing::at;
using testing::LineageDirectory;

const std::string kHead(64, 'f');  // the family row's hash in the fixture
// The attach window cases count from this instant. It has to agree with the `head_asserted_at`
// text in family_root(), from which the check measures the head's age.
const base::Instant kFounded = at("2026-02-01T00:00:00Z");

// A family root "fam" whose pinned charter declares `charter` (members of a JSON object), with
// witnesses w1, w2 registered and `cosigners` of them co-signing its head.
LineageDirectory family_root(const std::string& charter, int cosigners = 0) {
  LineageDirectory dir;
  records::Family fam = testing::family("fam", "hash-fam-charter", {"m1"});
  dir.families["fam"] = fam;
  // `charter` follows `dimension` directly, so it must be empty or start with a comma.
  dir.attestations.push_back(testing::attestation(
      "fam-charter", "delegates_to", "fam", R"({"dimension":"trust:charter:v1")" + charter + "}"));
  for (int i = 1; i <= 2; ++i) {
    records::KeyRecord key;
    key.key_id = "w" + std::to_string(i);
    key.identity_type = "witness";
    key.valid_from = at("2026-01-01T00:00:00Z");
    dir.keys[key.key_id] = key;
    // Both witness keys are registered either way; only the first `cosigners` of them sign. With
    // 1, w2 is known but has not signed, which leaves a quorum of 2 unmet.
    if (i > cosigners) continue;
    records::LineageHeadCosign cosign;
    cosign.lineage_key_id = "fam";
    cosign.head_digest_sha256_hex = kHead;
    cosign.head_asserted_at = "2026-02-01T00:00:00Z";
    cosign.signed_at = "2026-02-02T00:00:00Z";
    cosign.witness_key_id = key.key_id;
    dir.cosigns.push_back(cosign);
  }
  return dir;
}

// The error token and reason of the check, or "passes".
std::string verdict(const LineageDirectory& dir, const std::string& envelope_text,
                    base::Instant now, bool authored, std::string root = "fam",
                    std::optional<std::string> id = std::string("edge-1")) {
  const base::json::Value envelope = base::json::parse(envelope_text);
  // An absent id stays absent here instead of becoming an empty string; the view points into `id`,
  // which outlives the call.
  std::optional<std::string_view> id_view;
  if (id) id_view = *id;
  try {
    check_acceptance_edge(dir, {id_view, "node", "delegates_to", root, envelope}, now, authored);
  } catch (const records::FederationError& error) {
    return std::string(error.kind_token()) + ": " + error.what();
  }
  return "passes";
}

std::string accepts(const std::string& digest_member) {
  return R"({"dimension":"trust:accepts:v1")" + digest_member + "}";
}
std::string naming(const std::string& digest) {
  return accepts(R"(,"attached_head_digest":")" + digest + "\"");
}

const base::Instant kNow = at("2026-03-01T00:00:00Z");
const std::string kUnnamed =
    "trust_root_head_unnamed: trust root head unnamed: attaching fam refused \u2014 a new "
    "acceptance edge must name the lineage head it attaches on (`attached_head_digest`): the "
    "witnessed head, or the anchored head this node holds while witnessed mode is off (VR 3.2 "
    "T4a)";

TEST(AcceptanceEdgeTest, RowsThatAreNoAcceptanceEdgeOrNameNoHeldRootPassUnread) {
  LineageDirectory dir = family_root("");
  for (const char* envelope : {R"({"dimension":"trust:confers:v1"})",
                               R"({"dimension":"trust:charter:v1"})", R"({"dimension":"x"})",
                               "{}", "null"}) {
    EXPECT_EQ(verdict(dir, envelope, kNow, true), "passes") << envelope;
  }
  // The right dimension under another attestation type is no acceptance edge either; both have to
  // match.
  base::json::Value envelope = base::json::parse(accepts(""));
  check_acceptance_edge(dir, {std::nullopt, "node", "vouches", "fam", envelope}, kNow, true);
  // The rows so far are settled by their own content, with no directory read. This is checked
  // before the next case because whether a root is held cannot be seen from the row.
  EXPECT_TRUE(dir.reads.empty());

  // A root this node holds no lineage for: not even the naming rule applies.
  EXPECT_EQ(verdict(dir, accepts(""), kNow, true, "nobody"), "passes");
}

TEST(AcceptanceEdgeTest, EveryEdgeNamesAHeadAndOnlyAnAuthoredOneMustNameTheServedHead) {
  LineageDirectory dir = family_root("");
  // Absent, a number and an object all count as no head named: it takes a string to name one, for
  // arriving edges as well as authored ones.
  for (const bool authored : {false, true}) {
    EXPECT_EQ(verdict(dir, accepts(""), kNow, authored), kUnnamed);
    EXPECT_EQ(verdict(dir, accepts(R"(,"attached_head_digest":7)"), kNow, authored), kUnnamed);
    EXPECT_EQ(verdict(dir, accepts(R"(,"attached_head_digest":{})"), kNow, authored), kUnnamed);
  }
  // Arriving from elsewhere, a wrong or outdated head passes.
  EXPECT_EQ(verdict(dir, naming("00"), kNow, false), "passes");
}

TEST(AcceptanceEdgeTest, InWitnessedModeOffAnAuthoredEdgeNamesTheHeldHead) {
  // A quorum of 0 turns witnessed mode off even though both witnesses have signed.
  LineageDirectory dir = family_root(R"(,"witness_quorum":0)", 2);
  EXPECT_EQ(verdict(dir, naming(kHead), kNow, true), "passes");
  const auto not_held = [](const std::string& digest) {
    return "trust_root_head_stale: trust root head stale: attaching fam refused \u2014 the "
           "presented head " + digest + " is not the head this node holds for fam: in witnessed "
           "mode off an attach names the current head as its anchor";
  };
  // Digests are compared exactly, so one letter in upper case makes another head. An empty string
  // does count as named, and is refused as not held instead of unnamed.
  std::string upper = kHead;
  upper[0] = 'F';
  for (const std::string& digest : {std::string(), upper, std::string(64, 'e')})
    EXPECT_EQ(verdict(dir, naming(digest), kNow, true), not_held(digest)) << digest;
}

TEST(AcceptanceEdgeTest, InWitnessedModeAnAuthoredEdgeNamesTheWitnessedHeadInsideTheWindow) {
  const std::string stale = "trust_root_head_stale: trust root head stale: attaching fam refused \u2014 ";
  // The digest named is the right one; the edge is still refused because one cosign is short of
  // the two required.
  LineageDirectory unwitnessed = family_root(R"(,"witness_quorum":2)", 1);
  EXPECT_EQ(verdict(unwitnessed, naming(kHead), kNow, true),
            stale + "the lineage of fam is not witnessed (2 independent witness cosign(s) "
                    "required, founders excluded): never attach on an unwitnessed head (VR 3.2 T6)");

  LineageDirectory open = family_root(R"(,"witness_quorum":2)", 2);
  EXPECT_EQ(verdict(open, naming(std::string(64, 'e')), kNow, true),
            stale + "the presented head " + std::string(64, 'e') +
                " is not the witnessed head this node serves for fam (" + kHead +
                "): fetch the current witnessed head, never attach on a stale one");
  // No attach window: any age.
  EXPECT_EQ(verdict(open, naming(kHead), at("2999-01-01T00:00:00Z"), true), "passes");

  struct Case {
    const char* window;
    base::Instant now;
    bool passes;
  };
  const std::int64_t founded = kFounded.seconds;
  // The limit is the window plus 300 seconds of skew, inclusive: 600 + 300 = 900 passes, and one
  // sub-second step more is refused. A window of 0 still applies, with 300 passing and 301
  // refused. 9223372036854775 is the largest number of seconds whose milliseconds fit a signed
  // 64-bit integer; windows from there up must let the edge pass, not wrap round into a refusal.
  const std::vector<Case> cases = {
      {"600", base::Instant{founded + 900, 0}, true},
      {"600", base::Instant{founded + 900, 1}, false},
      {"0", base::Instant{founded + 300, 0}, true},
      {"0", base::Instant{founded + 301, 0}, false},
      {"9223372036854775", base::Instant{founded + 9'223'372'036'855'075, 1}, true},
      {"9223372036854776", at("2999-01-01T00:00:00Z"), true},
  };
  for (const Case& c : cases) {
    LineageDirectory dir = family_root(
        R"(,"witness_quorum":2,"attach_window_secs":)" + std::string(c.window), 2);
    const std::string got = verdict(dir, naming(kHead), c.now, true);
    if (c.passes) {
      EXPECT_EQ(got, "passes") << c.window;
    } else {
      EXPECT_EQ(got, stale + "the head " + kHead + " was asserted at 2026-02-01T00:00:00+00:00 "
                             "\u2014 older than the root's attach window of " + c.window +
                             "s (measured against the signer-stamped instant, \u00b1skew): "
                             "fetch a fresher witnessed head or refuse to attach")
          << c.window;
    }
  }
}

TEST(AcceptanceEdgeTest, AnIdenticalReofferPassesWhateverTheHeadSays) {
  LineageDirectory dir = family_root(R"(,"witness_quorum":0)");
  // The members stand in the opposite order to naming()'s text, so sameness cannot rest on raw
  // text. `old` is not the held head, so it is the stored row that lets the edge pass.
  records::Attestation stored = testing::attestation("edge-1", "delegates_to", "fam",
                                                     R"({"attached_head_digest":"old","dimension":"trust:accepts:v1"})");
  stored.attesting_key_id = "node";
  dir.attestations.push_back(stored);
  EXPECT_EQ(verdict(dir, naming("old"), kNow, true), "passes");
  // Another attester, another id, or no id at all: the head rules apply.
  dir.attestations.back().attesting_key_id = "someone";
  EXPECT_THAT(verdict(dir, naming("old"), kNow, true), ::testing::HasSubstr("is not the head"));
  // Puts the attester back so that the missing id is the one difference left.
  dir.attestations.back().attesting_key_id = "node";
  EXPECT_THAT(verdict(dir, naming("old"), kNow, true, "fam", std::nullopt),
              ::testing::HasSubstr("is not the head"));
  EXPECT_THAT(verdict(dir, naming("older"), kNow, true), ::testing::HasSubstr("is not the head"));
}

TEST(AcceptanceEdgeTest, AReadFailureAbortsTheWrite) {
  LineageDirectory dir = family_root(R"(,"witness_quorum":0)");
  dir.failing = "get_attestation";
  // A failed lookup of the stored row comes out as the backend error even though the head named is
  // the held one.
  EXPECT_EQ(verdict(dir, naming(kHead), kNow, true), "federation_backend: backend: the store is gone");
  // `failing` stays set and only the error changes. A store that does not support the lookup is
  // treated as holding no such row, and the head rules then accept kHead.
  dir.failure = records::FederationError::unsupported("get_attestation");
  EXPECT_EQ(verdict(dir, naming(kHead), kNow, true), "passes");
}

}  // namespace
}  // namespace fenra::federation::lineage
