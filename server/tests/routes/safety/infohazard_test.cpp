// Information-hazard flags and the reveal: a moderator's signed request makes the node's
// substrate signer author the flag (or its withdrawal); the reveal folds the subject's flags,
// honours only the substrate signer's withdrawals, and asks for the viewer's consent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "routes/safety/infohazard.hpp"
#include "server/tests/routes/safety/directory_double.hpp"
#include "test_signers.hpp"
#include "trace_test_support.hpp"

namespace fenra::server::routes::safety {
namespace {

namespace json = base::json;
namespace tt = engine::trace::test;

// Four keys play separate parts: mod_ signs the flag requests, viewer_ signs the reveal requests,
// substrate_ signs the resulting rows, and node_ supplies the signers in services_. The tests
// depend on the moderator who asks and the key that authors being different.
class Infohazard : public ::testing::Test {
 protected:
  Infohazard()
      : mod_("mod", 21), viewer_("viewer", 27), substrate_(engine::test::make_identity("substrate", 70)),
        node_(engine::test::make_identity("node", 40)) {
    // Only the two requesters get key records, as users with both public keys, because their
    // request signatures are the ones to be checked. The substrate key is known to the reveal
    // through emitters_ instead.
    for (const tt::Agent* who : {&mod_, &viewer_}) {
      records::KeyRecord key;
      key.key_id = who->key_id;
      key.identity_type = "user";
      key.pubkey_ed25519_base64 = who->ed25519_b64();
      key.pubkey_ml_dsa_65_base64 = who->ml_dsa_b64();
      directory_->keys[who->key_id] = key;
    }
    services_.directory = directory_;
    services_.local_signer = node_.local;
    services_.classical_signer = node_.classical;
    // The set of keys whose flags and withdrawals the reveal accepts. It has one element, so the
    // tests can read it with begin().
    emitters_ = {engine::derive_key_id(*substrate_.local)};
  }

  http::Request signed_by(const tt::Agent& who, std::string path, std::string body) {
    const auto classical = who.ed25519.sign(tt::bytes_of(body));
    // The ML-DSA-65 signature covers the body followed by the Ed25519 signature bytes, not the
    // body alone, so the Ed25519 signature has to exist first. The body is copied here before it
    // is moved into the request.
    std::vector<std::uint8_t> bound(body.begin(), body.end());
    bound.insert(bound.end(), classical.begin(), classical.end());
    http::Request request;
    request.method = "POST";
    request.target = request.path = std::move(path);
    request.headers = {{"x-fenra-signing-key-id", who.key_id},
                       {"x-fenra-signature-ed25519", base::base64_encode(classical)},
                       {"x-fenra-signature-ml-dsa-65",
                        base::base64_encode(crypto::mldsa65_sign_deterministic(
                            who.ml_dsa.signing_key(), bound))}};
    request.body = std::move(body);
    return request;
  }
  // Passing false hands the route a null substrate signer, as on a node that has none.
  http::Response flag(const std::string& body, bool with_signer = true) {
    return flag_content_class(services_, with_signer ? substrate_.local.get() : nullptr,
                              signed_by(mod_, "/v1/safety/flag", body));
  }
  http::Response reveal(const std::string& body) {
    return reveal_content_class(services_, emitters_, signed_by(viewer_, "/v1/safety/reveal", body));
  }

  tt::Agent mod_;
  tt::Agent viewer_;
  engine::test::Identity substrate_;
  engine::test::Identity node_;
  // Built by its member initialiser, so it already exists when the constructor's body fills its
  // keys.
  std::shared_ptr<test::CommunityDirectory> directory_ = std::make_shared<test::CommunityDirectory>();
  engine::EngineServices services_;
  std::set<std::string> emitters_;
};

constexpr const char* kFlag =
    R"({"signer_key_id":"mod","community_key_id":"c1","subject_key_id":"s1","content_class":"infohazard"})";
// Differs from kFlag only in "action". kFlag leaves that member out, and the answer reports
// "flag", which is the default.
constexpr const char* kClear =
    R"({"signer_key_id":"mod","community_key_id":"c1","subject_key_id":"s1","content_class":"infohazard","action":"clear"})";
constexpr const char* kAsk = R"({"subject_key_id":"s1"})";

TEST_F(Infohazard, TheSubstrateSignerFlagsAndClearsAndTheRevealFollows) {
  // Before any flag exists the same question is answered with allow, so the later 403 is due to
  // the flag.
  EXPECT_EQ(reveal(kAsk).body, R"({"decision":"allow"})");
  const http::Response flagged = flag(kFlag);
  ASSERT_EQ(flagged.status, 200) << flagged.body;
  const json::Value answer = json::parse(flagged.body);
  EXPECT_EQ(answer.find("emitter_key_id")->as_string(), *emitters_.begin());
  EXPECT_EQ(answer.find("action")->as_string(), "flag");
  ASSERT_EQ(directory_->federation.size(), 1u);
  // The stored row names the substrate key as its author; the moderator's key signed only the
  // request.
  EXPECT_EQ(directory_->federation[0].attesting_key_id, *emitters_.begin());
  EXPECT_EQ(directory_->federation[0].attested_key_id, "s1");

  const http::Response shown = reveal(kAsk);
  EXPECT_EQ(shown.status, 403);
  EXPECT_EQ(shown.body,
            R"({"decision":"interstitial","flag":"infohazard","prompt":"I consent to view this material reported as a potential infohazard.",)"
            R"("required":{"content_class":"infohazard","scope":"consent:scope:view","state":"consent:state:granted"}})");
  // Limited to the other class, nothing is in effect.
  EXPECT_EQ(reveal(R"({"subject_key_id":"s1","content_class":"reported"})").status, 200);

  // Clearing removes nothing from the directory, which only appends. The reveal opens again
  // because the fold takes the withdrawal into account.
  ASSERT_EQ(flag(kClear).status, 200);
  EXPECT_EQ(reveal(kAsk).status, 200);
}

TEST_F(Infohazard, OnlyTheSubstrateSignersWithdrawalsCountAndConsentOpensTheInterstitial) {
  ASSERT_EQ(flag(kFlag).status, 200);
  // Starting from a copy of the real flag keeps the subject and type right, so that the attester
  // is what makes the withdrawal fail.
  records::Attestation forged = directory_->federation[0];
  forged.attesting_key_id = "mod";
  // Ten seconds newer than the flag, so it cannot be passed over merely for being older. Even the
  // moderator who asked for the flag cannot withdraw it with a row of their own.
  forged.asserted_at.seconds += 10;
  forged.attestation_envelope = json::parse(
      R"({"dimension":"content_class:infohazard:v1","content_class":"infohazard","withdrawn":true})");
  directory_->federation.push_back(forged);
  base::log::Capture capture;
  EXPECT_EQ(reveal(kAsk).status, 403);
  bool refused = false;
  for (const auto& e : capture.events()) {
    // The ignored withdrawal also leaves a trace in the log: its event ends with the reason as its
    // last field.
    refused = refused || (e.target == "fenra_server::safety::infohazard" &&
                          e.fields.back().value == "NotAuthorized");
  }
  EXPECT_TRUE(refused);

  records::Attestation consent;
  // The consent is attested by the viewer about the flagged subject, so the by-subject read
  // returns it along with the flags.
  consent.attestation_id = "consent-1";
  consent.attesting_key_id = "viewer";
  consent.attested_key_id = "s1";
  consent.attestation_type = "consents";
  consent.asserted_at = base::Instant::now();
  // The row spells the scope as plain "view", while the refusal's "required" object writes
  // "consent:scope:view"; the state sits in the dimension.
  consent.attestation_envelope = json::parse(
      R"({"dimension":"consent:state:granted","scope":"view","content_class":"infohazard"})");
  directory_->federation.push_back(consent);
  EXPECT_EQ(reveal(kAsk).body, R"({"decision":"allow"})");
}

TEST_F(Infohazard, AuthorityComesBeforeTheMissingSigner) {
  // The request is valid and its signer has authority, so the missing substrate signer is all that
  // is left to refuse: 503.
  EXPECT_EQ(flag(kFlag, false).status, 503);
  // The directory knows only "c1", so nobody holds authority in "c9". With the signer missing as
  // well, 403 instead of 503 shows which check runs first.
  const std::string elsewhere =
      R"({"signer_key_id":"mod","community_key_id":"c9","subject_key_id":"s1","content_class":"reported"})";
  EXPECT_EQ(flag(elsewhere, false).status, 403);
  EXPECT_EQ(flag(R"({"signer_key_id":"mod","community_key_id":"c1","subject_key_id":"s1","content_class":"reported","action":"erase"})")
                .status,
            400);
  // The error has to name the absent member, not merely report a bad body.
  const http::Response missing = flag(R"({"community_key_id":"c1"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("signer_key_id"), std::string::npos) << missing.body;
  // None of the four refusals may leave a row behind.
  EXPECT_TRUE(directory_->federation.empty());
}

}  // namespace
}  // namespace fenra::server::routes::safety
