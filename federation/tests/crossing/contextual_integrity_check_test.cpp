// The nine-axis check and the consent-grant check: a truthful description passes with no store
// access; each misdescribed axis is refused by name with the stated and carried texts; each
// grant rule refuses within "consent grant {id}"; expiry is judged at the crossing instant.

#include "crossing/contextual_integrity_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/json/reader.hpp"

namespace fenra::federation::crossing {
namespace {

using records::FederationError;
using namespace testing;
namespace fe = records::federation_error;

// The crossing instant, one second after the test row's `asserted_at` of 10:00:00Z. Expiry is
// measured against this value, which keeps the results independent of the day the tests run.
const base::Instant kAt = base::parse_rfc3339("2026-03-01T10:00:01Z");

class ContextualIntegrityCheck : public ::testing::Test {
 protected:
  ContextualIntegrityCheck() : actor_("k-actor", 1) {
    row_ = local_row(actor_, "a-1");
    // Stored out of order on purpose: the refusals print the list as k-a, k-b, so the expected
    // texts also pin that the ids are sorted for display.
    row_.subject_key_ids = {"k-b", "k-a"};
    row_.tier = "federation";
  }

  void check(const records::Attestation& row, const records::ContextualIntegrity& description,
             std::optional<std::string_view> requested = std::nullopt) {
    // The same row fills both row arguments, so a refusal here comes from the description, the
    // grant or the row's own contents, and not from a difference between two rows.
    check_contextual_integrity(directory_, row, row, description, requested, kAt);
  }

  // The refusal's axis, stated and carried texts.
  fe::ContextualIntegrityMismatch refusal(
      const records::Attestation& row, const records::ContextualIntegrity& description,
      std::optional<std::string_view> requested = std::nullopt) {
    const FederationError error = error_of([&] { check(row, description, requested); });
    // The error text is streamed into the failure message, because a wrong kind is otherwise hard
    // to tell from the empty fields returned below.
    EXPECT_EQ(error.kind(), FederationError::Kind::ContextualIntegrityMismatch) << error.what();
    const auto* fields = error.get<fe::ContextualIntegrityMismatch>();
    return fields != nullptr ? *fields : fe::ContextualIntegrityMismatch{};
  }

  // Only the envelope is replaced. The other columns, the content hash among them, keep the values
  // of the fixture's row and are not recomputed.
  records::Attestation with_envelope(const std::string& envelope) const {
    records::Attestation row = row_;
    row.attestation_envelope = base::json::parse(envelope);
    return row;
  }

  Signer actor_;
  records::Attestation row_;
  MapDirectory directory_;
};

TEST_F(ContextualIntegrityCheck, TruthfulDescriptionPassesWithoutStoreAccess) {
  records::ContextualIntegrity description = truthful(row_);
  // Key sets compare as sets: order and repeats of the stated list do not matter.
  description.data_subject = records::data_subject::Keys{{"k-b", "k-a", "k-a"}};
  EXPECT_NO_THROW(check(row_, description));
  // Both counters staying at zero shows that the axes are judged from the row and the description
  // alone. A store read is needed only when a consent grant is the basis.
  EXPECT_EQ(directory_.row_reads, 0);
  EXPECT_EQ(directory_.key_lookups, 0);

  records::Attestation no_subjects = row_;
  no_subjects.subject_key_ids.clear();
  records::ContextualIntegrity empty_keys = truthful(no_subjects);
  // A row without subjects is matched by empty key lists on both axes, so an empty set is a
  // truthful statement here and not an error.
  empty_keys.data_subject = records::data_subject::Keys{};
  empty_keys.recipient_revoke = records::revocation_authority::Subjects{};
  EXPECT_NO_THROW(check(no_subjects, empty_keys));

  const records::Attestation mandatory = with_envelope(
      R"({"asserted_at":"2026-03-01T10:00:00Z","delivery_mode":"mandatory","dimension":"trace:sample:v1","note":"n"})");
  // The description starts from the truthful one and then has four axes set outright, so the
  // explicit form of each is known to be accepted. The mandatory delivery has to be stated because
  // the envelope carries it.
  records::ContextualIntegrity stated = truthful(mandatory);
  stated.data_subject = records::data_subject::Keys{mandatory.subject_key_ids};
  stated.recipient_revoke = records::revocation_authority::Subjects{mandatory.subject_key_ids};
  stated.recipient_receive = records::ReceiveMode::Mandatory;
  stated.content = records::content_ref::Sha256Hex{mandatory.original_content_hash};
  EXPECT_NO_THROW(check(mandatory, stated));
}

TEST_F(ContextualIntegrityCheck, EachMisdescribedAxisIsRefusedByName) {
  using Edit = std::function<void(records::Attestation&, records::ContextualIntegrity&)>;
  // `edit` may change the row, the description or both, and the mismatch arises from whichever
  // side moved. An empty `carried` stands for the row's content hash, which is not written out in
  // the table.
  struct Case {
    const char* axis;
    Edit edit;
    std::string stated, carried;
  };
  // Sharing a key is not enough: {k-b, k-c} is refused against {k-a, k-b}. A delivery mode of
  // "best_effort" spelled out in the envelope is refused too; BestEffort matches a row without
  // that member. The bare prefix "consent:" is classed as Unknown.
  const std::vector<Case> cases = {
      {"sender", [](auto&, auto& d) { d.sender = "k-x"; }, "k-x", "k-actor"},
      {"data_subject", [](auto&, auto& d) { d.data_subject = records::data_subject::Nobody{}; },
       "Nobody", R"(subject_key_ids ["k-a", "k-b"])"},
      {"data_subject",
       [](auto&, auto& d) {
         d.data_subject = records::data_subject::Keys{{"k-b", "k-c"}};
       },
       R"(Keys { key_ids: ["k-b", "k-c"] })", R"(subject_key_ids ["k-a", "k-b"])"},
      {"recipient_see", [](auto&, auto& d) { d.recipient_see = records::audience::Species{}; },
       "Species", "Federation"},
      {"recipient_see",
       [](auto& r, auto& d) {
         // Both sides say Family here, so the refusal rests on the target alone: f-1 on the row
         // against f-2 in the description.
         r.cohort_scope = "family";
         r.attestation_envelope.as_object().set("family_key_id", base::json::Value("f-1"));
         d.recipient_see = records::audience::Family{"f-2"};
       },
       R"(Family { family_key_id: "f-2" })", R"(Family { family_key_id: "f-1" })"},
      {"recipient_revoke",
       [](auto&, auto& d) { d.recipient_revoke = records::revocation_authority::ProducerOnly{}; },
       "ProducerOnly", R"(subject_key_ids ["k-a", "k-b"])"},
      {"recipient_receive",
       [](auto&, auto& d) { d.recipient_receive = records::ReceiveMode::Mandatory; }, "Mandatory",
       "delivery_mode None"},
      {"recipient_receive",
       [](auto& r, auto&) {
         r.attestation_envelope.as_object().set("delivery_mode", base::json::Value("best_effort"));
       },
       "BestEffort", R"(delivery_mode Some("best_effort"))"},
      {"information_type",
       [](auto&, auto& d) { d.information_type = records::InformationType::Consent; }, "Consent",
       "Trace (trace:sample:v1)"},
      {"information_type",
       [](auto& r, auto& d) {
         r.attestation_envelope.as_object().set("dimension", base::json::Value("consent:"));
         d.information_type = records::InformationType::Consent;
       },
       "Consent", "Unknown (consent:)"},
      {"information_type",
       [](auto& r, auto&) { r.attestation_envelope.as_object().erase("dimension"); }, "Trace",
       "the envelope carries no `dimension`"},
      {"temporal_lifecycle",
       [](auto&, auto& d) {
         // A quarter of a second is enough to differ. The row's times are printed with exactly
         // three decimals by cutting, as the next case shows: 0.0015 s appears as .001.
         d.temporal_lifecycle.asserted_at = base::parse_rfc3339("2026-03-01T10:00:00.25Z");
       },
       "Lifecycle { asserted_at: 2026-03-01T10:00:00.250Z, expires_at: None }",
       "asserted_at 2026-03-01T10:00:00.000Z expires_at None"},
      {"temporal_lifecycle",
       [](auto& r, auto&) { r.expires_at = base::parse_rfc3339("2027-01-01T00:00:00.0015Z"); },
       "Lifecycle { asserted_at: 2026-03-01T10:00:00Z, expires_at: None }",
       R"(asserted_at 2026-03-01T10:00:00.000Z expires_at Some("2027-01-01T00:00:00.001Z"))"},
      {"content",
       [](auto&, auto& d) { d.content = records::content_ref::Sha256Hex{std::string(64, 'a')}; },
       std::string(64, 'a'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.axis) + ": " + c.stated);
    records::Attestation row = row_;
    // Built from the unedited row, before `edit` runs. Building it from the edited one would make
    // the description follow the change, and the cases that alter only the row would pass.
    records::ContextualIntegrity description = truthful(row_);
    c.edit(row, description);
    const fe::ContextualIntegrityMismatch got = refusal(row, description);
    EXPECT_EQ(got.attestation_id, "a-1");
    EXPECT_EQ(got.axis, c.axis);
    EXPECT_EQ(got.stated, c.stated);
    // The row is read after the edit, so this compares with the hash that was actually given to
    // the check.
    EXPECT_EQ(got.row, c.carried.empty() ? row.original_content_hash : c.carried);
  }
}

TEST_F(ContextualIntegrityCheck, DisagreeingCohortAliasesPassThroughAsTheirOwnRefusal) {
  // Two member names for the same target hold different ids. The description is derived from this
  // very row, so the refusal is not about a misdescription.
  records::Attestation row = with_envelope(
      R"({"community_id":"c-1","community_key_id":"c-2","dimension":"trace:sample:v1"})");
  const FederationError error = error_of([&] { check(row, truthful(row)); });
  // The error keeps its own kind and is not wrapped as an axis mismatch, so a caller can tell a
  // contradictory row from a wrongly described one.
  EXPECT_EQ(error.kind(), FederationError::Kind::InvalidArgument);
  EXPECT_EQ(error.detail(),
            "cohort target aliases disagree: community_id=\"c-1\" but community_key_id=\"c-2\" "
            "\u2014 a row names ONE cohort; refusing the split-brain (membership would be proven "
            "for one id while consumers key on the other; PR #759 review)");
}

// ---- the consent grant ----

class CrossingGrant : public ContextualIntegrityCheck {
 protected:
  CrossingGrant() : steward_("k-steward", 4) {}

  // A federation-tier egress grant by `author` covering trace:.
  records::Attestation grant(const std::string& id, const std::string& payload_extra = "",
                             const std::string& author = "k-actor") {
    // Built to satisfy each grant rule for the fixture's row: by the sender, federation-tier,
    // covering "trace:" and without an expiry. Each test then breaks a single point.
    records::Attestation g;
    g.attestation_id = id;
    g.attesting_key_id = author;
    g.asserted_at = base::parse_rfc3339("2026-02-01T00:00:00Z");
    g.tier = "federation";
    // `payload_extra` is spliced in right before the closing braces, so it must begin with a
    // comma: `,"kinds":[]` ends the envelope as `["trace:"],"kinds":[]}}`.
    g.attestation_envelope = base::json::parse(
        R"({"dimension":"consent:replication:v1","payload":{"grants":"transfer","attestation_prefixes":["trace:"])" +
        payload_extra + "}}");
    return g;
  }

  std::string carried(const records::Attestation& row, const std::string& grant_id,
                      std::optional<std::string_view> requested = std::nullopt) {
    // The description is truthful on the other axes and only its basis names the grant, so a
    // refusal can be put down to the grant.
    const fe::ContextualIntegrityMismatch got =
        refusal(row, truthful(row, records::crossing_basis::ConsentGrant{grant_id}), requested);
    EXPECT_EQ(got.axis, "transmission_principle");
    // The stated text is the same for each grant rule; what tells the rules apart is the carried
    // text that is returned.
    EXPECT_EQ(got.stated, "consent grant " + grant_id);
    return got.row;
  }

  Signer steward_;
};

TEST_F(CrossingGrant, AGrantByTheSenderPassesWithoutAStewardLookup) {
  // A for_key_id naming someone else does not matter when the sender wrote the grant.
  records::Attestation g = grant("g-1", R"(,"for_key_id":"k-someone")");
  directory_.add_row(g);
  EXPECT_NO_THROW(check(row_, truthful(row_, records::crossing_basis::ConsentGrant{"g-1"})));
  // The one read is the grant itself.
  EXPECT_EQ(directory_.row_reads, 1);
}

TEST_F(CrossingGrant, ExpiryIsJudgedAtTheCrossingInstant) {
  // Expires one second after the crossing instant, long before the wall clock of this test.
  records::Attestation later = grant("g-later", R"(,"valid_until":"2026-03-01T10:00:02Z")");
  // The end is recorded in two places, `valid_until` in the payload and `expires_at` on the row.
  // Both are one second after the crossing, so neither may refuse it.
  later.expires_at = base::parse_rfc3339("2026-03-01T10:00:02Z");
  directory_.add_row(later);
  EXPECT_NO_THROW(check(row_, truthful(row_, records::crossing_basis::ConsentGrant{"g-later"})));

  records::Attestation at_instant = grant("g-now");
  // An end equal to the crossing instant already refuses. Each of the two fields is tested without
  // the other and has its own text, so both are known to be judged, and judged the same way.
  at_instant.expires_at = kAt;
  directory_.add_row(at_instant);
  EXPECT_EQ(carried(row_, "g-now"), "the grant has expired");
  directory_.add_row(grant("g-valid-now", R"(,"valid_until":"2026-03-01T10:00:01Z")"));
  EXPECT_EQ(carried(row_, "g-valid-now"), "the grant's valid_until has passed");
}

TEST_F(CrossingGrant, EachGrantRuleRefusesWithinTheConsentGrantAxis) {
  records::Attestation local = grant("g-local");
  local.tier = "local";
  records::Attestation ingress = grant("g-ingress", R"(,"direction":"ingress")");
  // An empty list of kinds covers nothing; it is not read as "no restriction".
  records::Attestation kinds = grant("g-kinds", R"(,"kinds":[])");
  // A structural kind never reaches the coverage rule: the grammar refuses it first.
  records::Attestation structural = grant("g-structural", R"(,"kinds":["Key"])");
  records::Attestation other_dimension = grant("g-dim");
  // The row's dimension is "trace:sample:v1". "trace_" differs from it in the sixth character, so
  // a near match does not count as a prefix.
  other_dimension.attestation_envelope.as_object().find("payload")->as_object().set(
      "attestation_prefixes", base::json::parse(R"(["scores:","trace_"])"));
  // The grammar is closed: an unknown member refuses the whole grant and is not ignored.
  records::Attestation bad_grammar = grant("g-grammar", R"(,"zeta":1)");
  // A steward naming another key is refused before any steward lookup is made.
  records::Attestation steward_for_other =
      grant("g-steward", R"(,"for_key_id":"k-other")", "k-steward");
  for (const auto& g :
       {local, ingress, kinds, structural, other_dimension, bad_grammar, steward_for_other}) {
    directory_.add_row(g);
  }

  struct Case {
    std::string grant_id;
    std::string carried;
  };
  // "g-missing" is never added to the directory, so its refusal comes from the read finding no
  // row. The other ids each have a row that fails a single rule.
  const std::vector<Case> cases = {
      {"g-missing", "the grant does not exist"},
      {"g-local", "the grant is not federation-tier"},
      {"g-steward",
       "the grant is authored by k-steward, who is neither the sender nor a steward of the "
       "sender naming it"},
      {"g-grammar",
       "the grant fails the closed grammar: payload does not conform to the closed "
       "consent-transfer grammar: unknown field `zeta`, expected one of `grants`, `direction`, "
       "`kinds`, `attestation_prefixes`, `principle`, `audience`, `purpose`, `valid_until`, "
       "`restrictions`, `for_key_id`, `cohorts`"},
      {"g-ingress", "the grant is not an egress grant"},
      {"g-kinds", "the grant does not cover Attestation"},
      {"g-structural",
       "the grant fails the closed grammar: \"kinds\" entry \"Key\" is not consentable (it is a "
       "structural-plane kind)"},
      {"g-dim", "the grant does not cover dimension trace:sample:v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grant_id);
    EXPECT_EQ(carried(row_, c.grant_id), c.carried);
  }
  // The counter covers the whole loop, so none of these refusals looked up a key, not even the one
  // for the grant written by "k-steward".
  EXPECT_EQ(directory_.key_lookups, 0);
}

TEST_F(CrossingGrant, TheRefusalTextNamesTheGrantAsTheStatedBasis) {
  // The id contains a quote and no such grant is stored. The text escapes it inside the quoted
  // statement, so the end of the stated basis stays clear to a reader.
  const FederationError error = error_of(
      [&] { check(row_, truthful(row_, records::crossing_basis::ConsentGrant{"g-\"1"})); });
  EXPECT_EQ(std::string(error.what()),
            "attestation a-1: contextual-integrity axis `transmission_principle` mismatch \u2014 "
            "the crossing states \"consent grant g-\\\"1\" but the row carries \"the grant does "
            "not exist\" (VR 4.5.1.1; a row never crosses while misdescribed)");
}

TEST_F(CrossingGrant, ARequestedAudienceMustBeTheGrantsAudience) {
  directory_.add_row(grant("g-1"));  // no audience named: the grammar supplies "federation"
  const auto description = truthful(row_, records::crossing_basis::ConsentGrant{"g-1"});
  // The grant names no audience and is therefore held to "federation": a request for exactly that
  // passes, while one for "community" is refused with both names in the text.
  EXPECT_NO_THROW(check(row_, description, "federation"));
  EXPECT_EQ(carried(row_, "g-1", "community"), "the grant's audience is federation, not community");
}

TEST_F(CrossingGrant, ADimensionlessEnvelopeIsRefusedBeforeTheGrantIsRead) {
  records::Attestation row = row_;
  row.attestation_envelope.as_object().erase("dimension");
  // Grant "g-1" is not in the directory. Had the grant been read first, the refusal would be that
  // it does not exist; the axis reported shows that the dimension is checked before it.
  const fe::ContextualIntegrityMismatch got =
      refusal(row, truthful(row, records::crossing_basis::ConsentGrant{"g-1"}));
  EXPECT_EQ(got.axis, "information_type");
  EXPECT_EQ(directory_.row_reads, 0);
}

TEST_F(CrossingGrant, AGrantReadFailurePassesThroughUnchanged) {
  // The map directory carries no steward reads: a steward grant naming the sender reaches the
  // steward lookup, whose store error ends the check as it is.
  directory_.add_row(grant("g-steward", R"(,"for_key_id":"k-actor")", "k-steward"));
  // The kind stays Backend and does not become a `transmission_principle` mismatch, so a failed
  // read is not reported as a verdict on the grant.
  const FederationError error = error_of(
      [&] { check(row_, truthful(row_, records::crossing_basis::ConsentGrant{"g-steward"})); });
  EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
}

}  // namespace
}  // namespace fenra::federation::crossing
