// The shared envelope builders and member readers: the members each body carries, the instant
// form of a touch claim, the retraction reference, string arrays both ways, the encryption key
// lengths with their refusal texts, and the charter witness quorum's number forms.

#include "fenra/federation/admission/envelope_builders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/admission/withdraws_envelope.hpp"
#include "fenra/federation/trust_root/root_charter.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {
namespace {

using base::json::Value;
using records::FederationError;

// Wraps the object in a Value, which is what the writer takes. Because tests compare the resulting
// text, they pin the order of the members as well as their values; the touch claim's expected
// order is not alphabetical, so it comes from the builder and not from sorting.
std::string compact(const base::json::Object& object) {
  return base::json::write_compact(Value(object));
}

// The two arguments are the id and the type of the row being withdrawn, while `kind` is supplied
// by the builder. The whole text is compared, so an extra member would fail the test.
TEST(EnvelopeBuilders, AWithdrawalCarriesExactlyItsThreeMembers) {
  EXPECT_EQ(compact(withdraws_envelope("a-9", "scores")),
            R"({"kind":"withdraws","references_attestation_id":"a-9",)"
            R"("references_attestation_type":"scores"})");
}

// The claim's fields are set in a different order from the one expected in the body, so the order
// written does not depend on how the claim was filled.
TEST(EnvelopeBuilders, ATouchClaimWritesItsInstantWithTheFewestFractionDigits) {
  records::SignedTouchClaim claim;
  claim.target_key_id = "node-1";
  claim.target_kind = "key";
  claim.signer_form = records::SignerForm::WitnessTouch;
  claim.attesting_key_id = "witness-1";
  claim.cohort_scope = "federation";
  // A whole second is written without a fraction, and the `Z` given here comes back as `+00:00`.
  claim.fresh_as_of = base::parse_rfc3339("2026-03-04T05:06:07Z");
  EXPECT_EQ(compact(touch_claim_envelope(claim)),
            R"({"target_key_id":"node-1","target_kind":"key",)"
            R"("fresh_as_of":"2026-03-04T05:06:07+00:00","signer_form":"witness_touch",)"
            R"("attesting_key_id":"witness-1","cohort_scope":"federation"})");
  // Changing the nanoseconds leaves the second as it was. 500'000'000 ns is half a second and is
  // written `.500`, with three digits and not as `.5`.
  claim.fresh_as_of.nanos = 500'000'000;
  EXPECT_EQ(touch_claim_envelope(claim).find("fresh_as_of")->as_string(),
            "2026-03-04T05:06:07.500+00:00");
}

// Three types count as retractions: supersedes, recants and withdraws. A `scores` row with the
// same envelope yields none. A reference that is a number, a missing member and an envelope that
// is an array also yield none instead of an error.
TEST(EnvelopeReaders, TheRetractionReferenceIsReadOnlyFromRetractions) {
  const struct {
    const char* type;
    const char* envelope;
    std::optional<std::string> reference;
  } cases[] = {
      {"supersedes", R"({"references_attestation_id":"a-1"})", "a-1"},
      {"recants", R"({"references_attestation_id":"a-1"})", "a-1"},
      {"withdraws", R"({"references_attestation_id":"a-1"})", "a-1"},
      {"scores", R"({"references_attestation_id":"a-1"})", std::nullopt},
      {"withdraws", R"({"references_attestation_id":7})", std::nullopt},
      {"withdraws", R"({})", std::nullopt},
      {"withdraws", R"(["a-1"])", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new row for each case, so no type or envelope carries over from the one before.
    records::Attestation row;
    row.attestation_type = c.type;
    row.attestation_envelope = base::json::parse(c.envelope);
    EXPECT_EQ(referenced_attestation_id(row), c.reference) << c.type << " " << c.envelope;
  }
}

TEST(EnvelopeReaders, StringArraysBothWays) {
  // The repeated `b` and the unsorted order show that the conversion neither removes duplicates
  // nor sorts.
  const std::vector<std::string> strings = {"b", "a", "b"};
  const Value array = strings_to_json_array(strings);
  EXPECT_EQ(base::json::write_compact(array), R"(["b","a","b"])");
  EXPECT_EQ(json_array_strings(&array), strings);
  // Elements that are not strings are skipped without an error, and a nested array is not
  // flattened: `z` is lost, leaving `x` and `y`.
  const Value mixed = base::json::parse(R"(["x",1,null,"y",["z"]])");
  EXPECT_EQ(json_array_strings(&mixed), (std::vector<std::string>{"x", "y"}));
  const Value text = Value("x");
  // A value that is not an array gives none, which callers can tell apart from an empty list. A
  // null pointer is accepted and gives none as well.
  EXPECT_EQ(json_array_strings(&text), std::nullopt);
  EXPECT_EQ(json_array_strings(nullptr), std::nullopt);
}

TEST(EnvelopeReaders, EncryptionKeysAreHeldToTheirRawLengths) {
  // In padded base64, 32 bytes and 31 bytes both take 44 characters, so the length has to be
  // checked on the decoded bytes and not on the text.
  const std::string key32 = base::base64_encode(std::vector<std::uint8_t>(32, 7));
  const std::string key31 = base::base64_encode(std::vector<std::uint8_t>(31, 7));
  EXPECT_EQ(decode_encryption_pubkey("x25519_base64", key32, kX25519PubkeyBytes).size(), 32u);
  const struct {
    std::string text;
    // The start of the refusal. The base64 message ends at its colon because the decoder's own
    // detail follows and is left unpinned.
    std::string message;
  } refused[] = {
      {key31, "invalid argument: encryption_pubkeys.x25519_base64 must be 32 raw bytes, got 31"},
      {"not base64!", "invalid argument: encryption_pubkeys.x25519_base64 not valid base64: "},
  };
  for (const auto& c : refused) {
    try {
      (void)decode_encryption_pubkey("x25519_base64", c.text, kX25519PubkeyBytes);
      // Without this line a key that was wrongly admitted would pass through the try block
      // unnoticed.
      ADD_FAILURE() << c.text << " admitted";
    } catch (const FederationError& error) {
      EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
      // substr stops at the end of a shorter text, so a truncated message fails the comparison and
      // does not throw.
      EXPECT_EQ(std::string(error.what()).substr(0, c.message.size()), c.message);
    }
  }
}

// The check depends on how the number is written, not on its value: 1.0 and 1e0 equal 1 but pass.
// The JSON reader therefore has to keep the written form. The string "1", a missing member and the
// other integers listed pass too.
TEST(EnvelopeReaders, OnlyAWitnessQuorumWrittenAsTheInteger1IsRefused) {
  const struct {
    const char* envelope;
    bool refused;
  } cases[] = {
      {R"({"witness_quorum":1})", true},    {R"({"witness_quorum":1.0})", false},
      {R"({"witness_quorum":1e0})", false}, {R"({"witness_quorum":0})", false},
      {R"({"witness_quorum":2})", false},   {R"({"witness_quorum":"1"})", false},
      {R"({"witness_quorum":-1})", false},  {R"({})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.envelope);
    const Value envelope = base::json::parse(c.envelope);
    if (!c.refused) {
      EXPECT_NO_THROW(trust_root::check_charter_witness_quorum(envelope));
      // Skips the block below, which would report an admitted envelope as a failure.
      continue;
    }
    try {
      trust_root::check_charter_witness_quorum(envelope);
      ADD_FAILURE() << "admitted";
    } catch (const FederationError& error) {
      // This rule has its own error kind, unlike the encryption key refusals, which are invalid
      // arguments.
      EXPECT_EQ(error.kind_token(), "federation_charter_invalid");
    }
  }
}

}  // namespace
}  // namespace fenra::federation::admission
