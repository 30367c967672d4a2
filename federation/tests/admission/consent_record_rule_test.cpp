// The consent-record admission rule: which rows it applies to, its refusals in their order, and
// its answer (a local-tier revocation of consent).

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/admission/attestation_gate.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {
namespace {

using records::FederationError;

// Ends both stance refusals; the missing-member texts cite rule 1 instead, and the wrong-type text
// cites no rule number.
constexpr const char* kRule2 = " (MRG \u00a75.6.8.7 admission rule 2)";

// Expected text for a required member that is absent or blank; "stance" gives "requires a
// non-empty string 'stance'". The leading std::string is needed because two character pointers
// cannot be added.
std::string member_refusal(const char* name) {
  return std::string("invalid argument: consent_record requires a non-empty string '") + name +
         "' (MRG \u00a75.6.8.7 admission rule 1)";
}

// The "endorses" row with a bare consent_record lacks every required member but is refused for its
// type, so the type check must come first. A subject of two spaces counts as empty, while the
// stance " granted" is not trimmed and falls outside the closed set. An asserted_at of "t" passes,
// so the rule asks for text there, not a valid time. An envelope that is an array is answered
// false rather than refused.
TEST(ConsentRecordRule, RefusesInOrderAndAnswersForALocalRevocation) {
  const struct {
    const char* type;
    const char* envelope;
    // Decides the answer for a revocation: the same revoked envelope gives true at "local" and
    // false at "federation". A local grant gives false as well, so both stance and tier matter.
    const char* tier;
    std::optional<bool> answer;  // none: refused with `text`
    // Left empty when an answer is expected, since it is read only after a refusal.
    std::string text;
  } cases[] = {
      // Not a consent record: nothing else is read.
      {"endorses", R"({"stance":"nonsense"})", "local", false, ""},
      {"endorses", R"({"subject_kind":"consent_records"})", "local", false, ""},
      {"endorses", R"([1])", "local", false, ""},
      {"endorses", R"({"subject_kind":"consent_record"})", "local", std::nullopt,
       "invalid argument: consent_record subject_kind must ride attestation_type='scores' "
       "(MRG \u00a75.6.8.7), got 'endorses'"},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"  ","stance":"granted",)"
                 R"("asserted_at":"t"})",
       "local", std::nullopt, member_refusal("subject_key_id")},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"s","asserted_at":"t"})",
       "local", std::nullopt, member_refusal("stance")},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"s","stance":"granted"})",
       "local", std::nullopt, member_refusal("asserted_at")},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"s","stance":" granted",)"
                 R"("asserted_at":"t"})",
       "local", std::nullopt,
       std::string("invalid argument: consent_record stance ' granted' is not in the closed set "
                   "{granted, revoked, expired}") +
           kRule2},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"s","stance":"expired",)"
                 R"("asserted_at":"t"})",
       "local", std::nullopt,
       std::string("invalid argument: consent_record stance 'expired' is substrate-emitted only "
                   "\u2014 a producer/subject MUST NOT assert it") +
           kRule2},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"s","stance":"revoked",)"
                 R"("asserted_at":"t"})",
       "local", true, ""},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"s","stance":"revoked",)"
                 R"("asserted_at":"t"})",
       "federation", false, ""},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"s","stance":"granted",)"
                 R"("asserted_at":"t"})",
       "local", false, ""},
  };
  for (const auto& c : cases) {
    // Parsed outside the try, so a failure to read the JSON cannot be mistaken for a refusal by
    // the rule.
    const base::json::Value envelope = base::json::parse(c.envelope);
    try {
      const bool answer = check_consent_record(c.type, envelope, c.tier);
      // Has to be an ASSERT: it leaves the test before the next line would dereference an empty
      // answer. The cases after it are then not run.
      ASSERT_TRUE(c.answer.has_value()) << c.envelope << " passed";
      EXPECT_EQ(answer, *c.answer) << c.envelope << " at " << c.tier;
    } catch (const FederationError& error) {
      // The reverse mismatch, a throw where an answer was due, stops here and prints the error, as
      // the case has no text to compare with.
      ASSERT_FALSE(c.answer.has_value()) << c.envelope << ": " << error.what();
      EXPECT_EQ(error.kind(), FederationError::Kind::InvalidArgument);
      EXPECT_EQ(std::string(error.what()), c.text);
    }
  }
}

}  // namespace
}  // namespace fenra::federation::admission
