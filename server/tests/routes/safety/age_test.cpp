// Age assurance over a real SQLite store: a signed self-declaration is written locally and waits
// for its subject in the mesh (the reads do not see it yet); the reads fold the key's own
// federation-tier rows, the highest level winning.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/records/emit_attestation_input.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_signer.hpp"
#include "routes/safety/age.hpp"
#include "test_signers.hpp"
#include "trace_test_support.hpp"

namespace fenra::server::routes::safety {
namespace {

namespace json = base::json;
namespace tt = engine::trace::test;

// The node and the subject hold separate keys: services_ carries the node's signers, while the
// subject signs its own request bodies and rows. Both sides use the one SQLite directory, so what
// a route or issue() writes is what a later read is checked against.
class AgeRoutes : public ::testing::Test {
 protected:
  AgeRoutes()
      : node_(engine::test::make_identity("node", 40)),
        subject_(engine::test::make_identity("ada", 60)),
        signer_("ada-http", 61) {
    services_.directory = fx_.directory;
    services_.local_signer = node_.local;
    services_.classical_signer = node_.classical;
    // The id is derived from the signer, not from the label "ada", so the request bodies and the
    // expected JSON below have to splice it in at run time.
    subject_key_ = engine::derive_key_id(*subject_.local);
    // Key records for both identities go in before a test runs, with the Ed25519 and the ML-DSA-65
    // public key, so that hybrid signatures by either have a stored key to be checked against.
    for (const auto* who : {&node_, &subject_}) {
      fx_.seed_key(engine::derive_key_id(*who->local), base::base64_encode(who->local->public_key()),
                   who->local->local_pqc_public_key_b64());
    }
  }

  // A request signed with the subject's own two keys.
  http::Request signed_by_subject(std::string body) {
    // The signatures are made over the exact body bytes, so this has to come before the body is
    // moved into the request, and the body must not be altered afterwards.
    const auto classical = subject_.local->sign_hybrid(tt::bytes_of(body));
    http::Request request;
    request.method = "POST";
    request.target = request.path = "/v1/safety/age-assurance";
    request.headers = {{"x-fenra-signing-key-id", subject_key_},
                       {"x-fenra-signature-ed25519", base::base64_encode(classical.classical.signature)},
                       {"x-fenra-signature-ml-dsa-65", base::base64_encode(classical.pqc.signature)}};
    request.body = std::move(body);
    return request;
  }

  // Emits a row through the engine, signed by the subject about itself. Unlike set_age_assurance,
  // whose row stays local, this gives the reads something to fold.
  void issue(std::string dimension) {
    records::EmitAttestationInput input;
    input.attestation_type = "scores";
    input.attested_key_id = subject_key_;
    // The dimension is pasted into the JSON text unescaped, so it must not contain quotes or
    // backslashes.
    input.attestation_envelope =
        engine::parse_envelope_core(json::parse(R"({"dimension":")" + dimension + R"("})"));
    engine::emit_attestation(services_, *subject_.local, std::move(input), {});
  }

  tt::SqliteFixture fx_;
  engine::test::Identity node_;
  engine::test::Identity subject_;
  tt::Agent signer_;
  engine::EngineServices services_;
  std::string subject_key_;
};

TEST_F(AgeRoutes, ASelfDeclarationIsWrittenLocallyAndWaitsForItsSubject) {
  // Opened before the request so that the events logged while it is handled are collected.
  base::log::Capture capture;
  const http::Response answer = set_age_assurance(
      services_, signed_by_subject(R"({"subject_key_id":")" + subject_key_ + R"(","band":"adult"})"));
  // A fatal check, because the lines below parse the body as a successful answer and dereference
  // its members.
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json::Value body = json::parse(answer.body);
  // The band word "adult" from the request ends up inside the versioned dimension string.
  EXPECT_EQ(body.find("dimension")->as_string(), "age_self_declared:band:adult:v1");
  bool pending = false;
  for (const auto& e : capture.events()) {
    // The target is compared first, so fields[1] is read only on events with this target; other
    // events may carry fewer fields.
    pending = pending || (e.target == "fenra_server::safety::age" &&
                          e.fields[1].name == "subject_key_id" && e.fields[1].value == subject_key_);
  }
  EXPECT_TRUE(pending);
  // Still local: the reads see nothing yet.
  EXPECT_EQ(get_age_assurance(services_, subject_key_).body,
            R"({"key_id":")" + subject_key_ + R"(","assurance":null})");

  // Every body here is correctly signed by the subject, so the refusal comes from its content. A
  // caller may not name a level, the band word is case-sensitive, and a subject other than the
  // signing key gives 403 rather than 400.
  const std::vector<std::pair<std::string, int>> refusals = {
      {R"({"subject_key_id":")" + subject_key_ + R"(","band":"adult","level":"provider"})", 400},
      {R"({"subject_key_id":")" + subject_key_ + R"(","band":"Adult"})", 400},
      {R"({"subject_key_id":"someone-else","band":"minor"})", 403},
  };
  for (const auto& [text, status] : refusals) {
    EXPECT_EQ(set_age_assurance(services_, signed_by_subject(text)).status, status) << text;
  }
}

TEST_F(AgeRoutes, TheReadsFoldTheKeysOwnRowsByLevel) {
  // The order of these two calls is the point of the test: minor goes in first and adult second,
  // so adult is the later row at an equal level.
  issue("age_self_declared:band:minor:v1");
  issue("age_self_declared:band:adult:v1");  // newer, same level: the newest wins
  EXPECT_EQ(resolve_age_assurance(*fx_.directory, subject_key_),
            (AgeAssurance{AgeBand::Adult, AgeLevel::SelfDeclared}));
  // The whole body is compared as text, so the member order counts as well as the values: names
  // come out sorted, with "age_assurance" before "honesty" before "key_id".
  EXPECT_EQ(get_safety_status(services_, subject_key_).body,
            R"({"age_assurance":{"band":"adult","level":"self_declared"},"honesty":{)"
            R"("misdeclaration_routes_to_adjudication":"age_assurance_misdeclaration",)"
            R"("self_level_unfalsifiable":true},"key_id":")" + subject_key_ + R"("})");
  // A key without rows gives an empty result, not an error.
  EXPECT_EQ(resolve_age_assurance(*fx_.directory, "nobody"), std::nullopt);
}

// The fold over rows in plain containers: levels, suffixes and what is skipped.
class IssuedRows : public fenra::testing::UnscriptedDirectory {
 public:
  std::vector<records::Attestation> rows;  // newest first
  bool fails = false;
  // The key argument is ignored and rows about other subjects are returned too, so the fold under
  // test has to filter on the attested key itself.
  std::vector<records::Attestation> list_attestations_by(std::string_view) const override {
    if (fails) throw records::FederationError::backend("disk gone");
    return rows;
  }
  // Rows are appended, and the list is read newest first, so the first call to add() makes the
  // newest row. This is the reverse of issue() above, where the last call is the newest.
  void add(std::string dimension, std::string about = "k", std::string type = "scores") {
    records::Attestation a;
    a.attesting_key_id = "k";
    a.attested_key_id = std::move(about);
    a.attestation_type = std::move(type);
    a.attestation_envelope = json::parse(R"({"dimension":")" + dimension + R"("})");
    rows.push_back(std::move(a));
  }
};

TEST(AgeResolution, TheNewestRowAtTheHighestLevelWins) {
  using B = AgeBand;
  using L = AgeLevel;
  struct Case {
    std::string name;
    std::vector<std::tuple<std::string, std::string, std::string>> rows;  // dimension, about, type
    std::optional<AgeAssurance> expected;
  };
  // In the third case the government row is neither the newest nor the oldest, yet its level beats
  // both neighbours and yields minor. In the last case the first five rows would each point to
  // adult if let through: a misspelt band, a non-numeric version, an unknown level, another
  // attestation type and another subject. Only the sixth counts, which also shows that
  // "age_assurance:self" means the self-declared level and that the version may have two digits.
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"newest self row", {{"age_self_declared:band:adult:v1", "k", "scores"},
                           {"age_self_declared:minor", "k", "scores"}},
       AgeAssurance{B::Adult, L::SelfDeclared}},
      {"an older stronger level wins", {{"age_self_declared:band:adult:v1", "k", "scores"},
                                        {"age_assurance:government:minor:v3", "k", "scores"},
                                        {"age_assurance:provider:adult", "k", "scores"}},
       AgeAssurance{B::Minor, L::Government}},
      {"malformed and foreign rows are skipped",
       {{"age_self_declared:band:adul:v1", "k", "scores"},
        {"age_self_declared:band:adult:vx", "k", "scores"},
        {"age_assurance:oracle:adult", "k", "scores"},
        {"age_self_declared:adult", "k", "withdraws"},
        {"age_assurance:provider:adult", "someone-else", "scores"},
        {"age_assurance:self:minor:v12", "k", "scores"}},
       AgeAssurance{B::Minor, L::SelfDeclared}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps rows from one case out of the next.
    IssuedRows directory;
    for (const auto& [dimension, about, type] : c.rows) directory.add(dimension, about, type);
    EXPECT_EQ(resolve_age_assurance(directory, "k"), c.expected);
  }
  IssuedRows failing;
  failing.fails = true;
  // A backend error is absorbed and looks the same to the caller as a key with no rows.
  EXPECT_EQ(resolve_age_assurance(failing, "k"), std::nullopt);
}

}  // namespace
}  // namespace fenra::server::routes::safety
