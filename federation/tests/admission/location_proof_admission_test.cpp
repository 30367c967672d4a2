// The delegated authority of a location proof over attestation rows in a vector: which edges
// from the subject to a candidate count as live, and the verdict each dead set gives.

#include "fenra/federation/admission/location_proof_admission.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/testing/rows_by_author_directory.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation::admission {
namespace {

using crossing::testing::error_of;
using records::Attestation;

// A fixed present for the checks, passed in as an argument so that the results do not depend on
// the clock. The expiry dates in the cases are chosen around it.
const base::Instant kNow = base::parse_rfc3339("2026-06-01T00:00:00Z");

// Each row is issued by `subj`; `about` is the key it concerns. The assertion time is the same for
// all of them and lies before kNow, so an edge and its retraction carry equal times and the
// retraction still counts.
Attestation issued(std::string id, std::string type, std::string about,
                   std::string envelope = "{}") {
  Attestation out;
  out.attestation_id = std::move(id);
  out.attesting_key_id = "subj";
  out.attested_key_id = std::move(about);
  out.attestation_type = std::move(type);
  out.attestation_envelope = base::json::parse(envelope);
  out.asserted_at = base::parse_rfc3339("2026-03-01T00:00:00Z");
  return out;
}

// A delegation to the candidate whose end is set in the row's own expires_at field, as opposed to
// the envelope's `valid_until`.
Attestation expiring(std::string id, std::string_view at) {
  Attestation out = issued(std::move(id), "delegates_to", "cand");
  out.expires_at = base::parse_rfc3339(at);
  return out;
}

// A single live edge is enough to admit. When there is none, the verdict names one cause: a
// retraction outranks an expiry, and having no edge to the candidate at all is reported
// separately.
TEST(LiveDelegateStanding, OnlyALiveEdgeToTheCandidateAdmits) {
  struct Case {
    const char* name;
    std::vector<Attestation> rows;
    std::optional<std::string> verdict;  // none: the candidate stands
  };
  // Expiry is exclusive: an edge ending exactly at kNow is dead, one ending a microsecond later is
  // live. A `valid_until` that cannot be read as an instant sets no limit. A retraction works in
  // two ways, by concerning the candidate or by naming the edge's id, as `w` does with `a` while
  // concerning `subj`. The last case puts the live edge between two expired ones, so looking at
  // just the first or the last edge would give the wrong answer.
  const std::vector<Case> cases = {
      {"no attestations at all", {}, "location_authority_no_delegation_edge"},
      {"an edge to someone else", {issued("a", "delegates_to", "other")},
       "location_authority_no_delegation_edge"},
      {"another type to the candidate", {issued("a", "vouches_for", "cand")},
       "location_authority_no_delegation_edge"},
      {"a live edge", {issued("a", "delegates_to", "cand")}, std::nullopt},
      {"expired at exactly now", {expiring("a", "2026-06-01T00:00:00Z")},
       "location_authority_delegation_expired"},
      {"expiry a moment later", {expiring("a", "2026-06-01T00:00:00.000001Z")}, std::nullopt},
      {"envelope valid_until passed",
       {issued("a", "delegates_to", "cand", R"({"valid_until":"2026-05-01T00:00:00Z"})")},
       "location_authority_delegation_expired"},
      {"envelope valid_until not an instant",
       {issued("a", "delegates_to", "cand", R"({"valid_until":"soon"})")}, std::nullopt},
      {"envelope valid_until not a text",
       {issued("a", "delegates_to", "cand", R"({"valid_until":5})")}, std::nullopt},
      {"the candidate recanted",
       {issued("a", "delegates_to", "cand"), issued("r", "recants", "cand")},
       "location_authority_delegation_retracted"},
      {"the candidate withdrawn beside an expired edge",
       {expiring("a", "2026-01-01T00:00:00Z"), issued("w", "withdraws", "cand")},
       "location_authority_delegation_retracted"},
      {"the edge's id withdrawn",
       {issued("a", "delegates_to", "cand"),
        issued("w", "withdraws", "subj", R"({"references_attestation_id":"a"})")},
       "location_authority_delegation_retracted"},
      {"one live edge among dead ones",
       {expiring("a", "2026-01-01T00:00:00Z"), issued("b", "delegates_to", "cand"),
        expiring("c", "2026-02-01T00:00:00Z")},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so rows from one case cannot keep another's candidate alive.
    fenra::testing::RowsByAuthorDirectory directory;
    directory.rows = c.rows;
    if (!c.verdict) {
      EXPECT_NO_THROW(live_delegate_standing(directory, "subj", "cand", kNow));
      continue;
    }
    const records::FederationError error =
        error_of([&] { live_delegate_standing(directory, "subj", "cand", kNow); });
    // The error kind is the same for the three verdicts, so the cause can be told just from the
    // token in parentheses in the text.
    EXPECT_EQ(error.kind_token(), "federation_location_authority_unauthorized");
    // Searched for inside the message, which leaves the wording around this passage free.
    EXPECT_NE(std::string(error.what()).find("offers authority \"cand\", which is neither the "
                                             "subject itself nor a live delegates_to delegate of "
                                             "it (" + *c.verdict + ")"),
              std::string::npos)
        << error.what();
  }
}

// Each pair leaves one name empty. The refusal is an invalid argument and not an authority
// verdict, so a caller's mistake is kept apart from a candidate without standing.
TEST(LiveDelegateStanding, EmptyNamesAreRefusedBeforeAnyRead) {
  const fenra::testing::UnscriptedDirectory directory;  // any read would throw logic_error
  for (const auto& [subject, candidate] :
       std::vector<std::pair<std::string, std::string>>{{"", "cand"}, {"subj", ""}}) {
    const records::FederationError error =
        error_of([&] { live_delegate_standing(directory, subject, candidate, kNow); });
    EXPECT_EQ(std::string(error.what()),
              "invalid argument: live_delegate_standing: subject and candidate must be non-empty");
  }
}

}  // namespace
}  // namespace fenra::federation::admission
