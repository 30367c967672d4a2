/*
 * Runs both forms of check_key_custody on records built by record_of. The short form sees only the
 * record: it refuses an accord_holder claim in each state of the evidence tried here and lets
 * other roles pass. The longer form also takes a policy and the current instant, and optionally a
 * check of the caller's that returns a refusal text. Refusals arrive as FederationError, compared
 * by token and, where the reason matters, by full text.
 */
#include "fenra/records/key_custody.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hardware_attestation_policy.hpp"
#include "test_support.hpp"

namespace fenra::records {
namespace {

using test::expect_throw;

KeyRecord record_of(std::string identity_type, std::vector<std::string> roles,
                    std::optional<base::json::Value> evidence) {
  // An absent optional and a present JSON null stay distinct in the record: the first is refused
  // as "missing", the second as "null".
  KeyRecord record;
  record.key_id = "holder-1";
  record.identity_type = std::move(identity_type);
  record.roles = std::move(roles);
  record.attestation_evidence = std::move(evidence);
  return record;
}

TEST(KeyCustodyTest, AccordHolderIsNeverAdmittedOnAnUncheckedClaim) {
  struct Case {
    KeyRecord record;
    const char* detail;
  };
  // The claim is found as the whole identity_type, as an entry of roles, and as one item of a
  // comma-separated identity_type.
  const Case cases[] = {
      {record_of("accord_holder", {}, std::nullopt), "missing"},
      {record_of("node", {"accord_holder"}, base::json::Value()), "null"},
      {record_of("node, accord_holder", {}, base::json::parse(R"({"body":{}})")),
       "custody evidence cannot be verified on this node"},
  };
  for (const Case& c : cases) {
    const FederationError error =
        expect_throw<FederationError>([&] { check_key_custody(c.record); });
    EXPECT_EQ(error.kind_token(), "federation_accord_holder_requires_attestation_evidence");
    EXPECT_EQ(std::string(error.what()),
              std::string("accord_holder row requires non-null attestation_evidence "
                          "(key_id=\"holder-1\"): ") +
                  c.detail);
  }
}

TEST(KeyCustodyTest, OtherRolesPassWithOrWithoutEvidence) {
  EXPECT_NO_THROW(check_key_custody(record_of("node", {"canonical"}, std::nullopt)));
  // Role names are compared with case, so the capital A makes this a different role that needs no
  // evidence.
  EXPECT_NO_THROW(check_key_custody(record_of("Accord_holder", {}, std::nullopt)));
  EXPECT_NO_THROW(check_key_custody(record_of("agent", {}, base::json::parse(R"({"x":1})"))));
}

}  // namespace
}  // namespace fenra::records

namespace fenra::records {
namespace {

// The policy form: every record's evidence is judged, a holder's with its nonce's freshness.
TEST(KeyCustodyUnderPolicy, WhichRecordsNeedEvidenceAndWhichCheckTheyPass) {
  HardwareAttestationPolicy policy;
  policy.accepted_hardware_types = {keyring::HardwareType::TpmDiscrete};
  // With now at 00:10:00, a nonce captured at 00:09:30 is 30 seconds old and passes; one from
  // 00:08:59 is 61 seconds old, one over the limit, and is stale.
  policy.max_nonce_age = std::chrono::seconds(60);
  const base::Instant now = base::parse_rfc3339("2026-05-01T00:10:00Z");
  // The capture time is the only part that varies, so a holder's differing results below come from
  // the nonce's age alone.
  const auto tpm = [](const char* captured) {
    return base::json::parse(
        std::string(R"({"platform_attestation":{"Tpm":{"tpm_version":"2.0","manufacturer":"m",)"
                    R"("discrete":true,"quote":{"quoted":[],"signature":[],"pcr_selection":[],)"
                    R"("qualifying_data":[],"pcr_values":[{"index":0,"digest":[1]}],)"
                    R"("timestamp":0},"ek_cert":[1],"ak_public_key":[2]}},"nonce_captured_at":")") +
        captured + "\"}");
  };
  const auto marker = base::json::parse(R"({"tier":"SoftwareOnly_TEST","test_anchor":true})");
  struct Case {
    const char* name;
    KeyRecord record;
    const char* token;  // empty: admitted
  };
  const Case cases[] = {
      {"holder without evidence", record_of("accord_holder", {}, std::nullopt),
       "federation_accord_holder_requires_attestation_evidence"},
      {"non-holder without evidence", record_of("node", {}, std::nullopt), ""},
      {"non-holder carrying a test marker", record_of("node", {}, marker),
       "federation_accord_holder_requires_attestation_evidence"},
      {"non-holder with stale evidence: no freshness test",
       record_of("node", {}, tpm("2026-04-01T00:00:00Z")), ""},
      {"holder with fresh evidence", record_of("accord_holder", {}, tpm("2026-05-01T00:09:30Z")),
       ""},
      {"holder with stale evidence", record_of("accord_holder", {}, tpm("2026-05-01T00:08:59Z")),
       "federation_attestation_evidence_stale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when the check returns normally, which is how an admitted case matches its empty
    // expected token.
    std::string token;
    try {
      check_key_custody(c.record, policy, now);
    } catch (const FederationError& error) {
      token = error.kind_token();
    }
    EXPECT_EQ(token, c.token);
  }
  // A holder's evidence that passes the policy still answers to the caller's own check.
  const FederationError error = expect_throw<FederationError>([&] {
    // The same 30-second-old evidence was admitted above without a callback, so this refusal comes
    // from the lambda, whose text ends the message.
    check_key_custody(
        record_of("accord_holder", {}, tpm("2026-05-01T00:09:30Z")), policy, now,
        [](const KeyRecord&) { return std::optional<std::string>("chain unwalked"); });
  });
  EXPECT_EQ(std::string(error.what()),
            "accord_holder row requires non-null attestation_evidence (key_id=\"holder-1\"): "
            "chain unwalked");
}

}  // namespace
}  // namespace fenra::records
