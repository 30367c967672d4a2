/*
 * Reads dismissal requests from JSON text and checks both the resulting record and the exact
 * message of each refusal. The tests build their texts around kAction, a shared fragment with the
 * members of the action reference, and add the members under test before or after it. Accepted
 * texts are checked through the fields of the returned request, while refused ones go through
 * error_of, which turns a parse error into a string to compare.
 */
#include "fenra/codecs/dismissal_request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::DismissalRequest;

// Has no braces and no comma at either end, so it can stand first, last or in the middle of an
// object. Its members sit flat in the body but are read into request.action.
const std::string kAction =
    R"("cohort":"family","cohort_key_id":"fam-1","action_id":"act-9","grounds":"spent")";

// Returns the refusal message, or an empty string when the text is accepted. An exception of
// another type is not caught here and fails the test.
std::string error_of(const std::string& text) {
  try {
    read_dismissal_request_text(text);
  } catch (const json::ParseError& e) {
    return e.message();
  }
  return "";
}

TEST(DismissalRequestRead, BareBodyTakesTheDefaults) {
  const DismissalRequest request =
      read_dismissal_request_text("{" + kAction + R"(,"objection_id":"obj-3","note":"fyi"})");
  EXPECT_EQ(request.action, (records::DismissalActionRef{"family", "fam-1", "act-9", "spent"}));
  EXPECT_EQ(request.objection_id, "obj-3");
  EXPECT_FALSE(request.dry_run);
  EXPECT_EQ(request.stamped_envelope, std::nullopt);
  EXPECT_TRUE(request.additional_scrubs.empty());
  // The members come in another order, stamped_envelope is null and note is gone, yet the request
  // is equal: order does not matter, null counts as absent here, and the extra note left no trace.
  EXPECT_EQ(read_dismissal_request_text(R"({"objection_id":"obj-3","stamped_envelope":null,)" +
                                        kAction + "}"),
            request);
}

TEST(DismissalRequestRead, SubmissionCarriesTheEchoedEnvelopeVerbatim) {
  // A pass through double would turn 1.50 into 1.5 and 1e2 into 100, and a sorted map would put a
  // before z, so these values reveal a lossy copy.
  const DismissalRequest request = read_dismissal_request_text(
      R"({"dry_run":false,"stamped_envelope":{"z":1.50,"a":[1e2,-0]},"objection_id":"o",)" +
      kAction +
      R"(,"additional_scrubs":[{"scrub_key_id":"k","scrub_signature_classical":"c"}]})");
  // Stops the test here, since the next check dereferences the optional.
  ASSERT_TRUE(request.stamped_envelope.has_value());
  // Member order and number texts as received.
  EXPECT_EQ(json::write_compact(*request.stamped_envelope), R"({"z":1.50,"a":[1e2,-0]})");
  ASSERT_EQ(request.additional_scrubs.size(), 1u);
  EXPECT_EQ(request.additional_scrubs[0].scrub_key_id, "k");
  // The earlier texts give false by default or explicitly, so only a true value shows that the
  // member is read.
  EXPECT_TRUE(read_dismissal_request_text("{" + kAction + R"(,"objection_id":"o","dry_run":true})")
                  .dry_run);
}

// Null is not treated alike everywhere: stamped_envelope accepts it, but dry_run and
// additional_scrubs refuse it. A body given as an array is refused even with its values in order.
TEST(DismissalRequestRead, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      // objection_id is settled before the action reference is looked at.
      {R"({"cohort_key_id":"f","action_id":"a","grounds":"g"})", "missing field `objection_id`"},
      {"{" + kAction + "}", "missing field `objection_id`"},
      {R"({"objection_id":"o","action_id":"a","grounds":"g"})", "missing field `cohort`"},
      {R"({"objection_id":"o","cohort":"c","action_id":"a","grounds":"g"})",
       "missing field `cohort_key_id`"},
      {R"({"objection_id":"o","cohort":"c","cohort_key_id":"f","action_id":"a"})",
       "missing field `grounds`"},
      {"{" + kAction + R"(,"cohort":"again","objection_id":"o"})", "duplicate field `cohort`"},
      {"{" + kAction + R"(,"objection_id":"o","objection_id":"p"})",
       "duplicate field `objection_id`"},
      {"{" + kAction + R"(,"objection_id":"o","dry_run":true,"dry_run":false})",
       "duplicate field `dry_run`"},
      {"{" + kAction + R"(,"objection_id":"o","dry_run":null})",
       "invalid type: null, expected a boolean"},
      {"{" + kAction + R"(,"objection_id":"o","dry_run":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"{" + kAction + R"(,"objection_id":"o","additional_scrubs":null})",
       "invalid type: null, expected a sequence"},
      {R"({"objection_id":"o","cohort":"c","cohort_key_id":"f","action_id":"a","grounds":7})",
       "invalid type: integer `7`, expected a string"},
      {"{" + kAction + R"(,"objection_id":7})", "invalid type: integer `7`, expected a string"},
      {R"(["family","fam-1","act-9","spent","o"])",
       "invalid type: sequence, expected struct DismissalRequest"},
      {"null", "invalid type: null, expected struct DismissalRequest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.error);
  }
  // Trailing bytes after the body are refused too.
  EXPECT_NE(error_of("{" + kAction + R"(,"objection_id":"o"} x)"), "");
}

}  // namespace
}  // namespace fenra::codecs
