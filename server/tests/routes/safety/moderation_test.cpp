// Moderation reports: the request signature over the raw body is the only authority (no session),
// then the body, the signer-occurrence check and the duty check, in that order; a report is
// written as an unsigned local row and offered to the mesh, where it waits for the moderator.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "routes/safety/moderation.hpp"
#include "server/tests/routes/safety/directory_double.hpp"
#include "test_signers.hpp"
#include "trace_test_support.hpp"

namespace fenra::server::routes::safety {
namespace {

namespace json = base::json;
namespace tt = engine::trace::test;

// The three signature headers of `body` by `who` (ML-DSA-65 when asked).
std::vector<std::pair<std::string, std::string>> signed_headers(const tt::Agent& who,
                                                                std::string_view key_id,
                                                                std::string_view body,
                                                                bool with_pqc = true) {
  const auto classical = who.ed25519.sign(tt::bytes_of(body));
  // The key id is passed apart from the agent, so a test can present one agent's signatures under
  // another registered id, as it does for "classic".
  std::vector<std::pair<std::string, std::string>> headers = {
      {"x-fenra-signing-key-id", std::string(key_id)},
      {"x-fenra-signature-ed25519", base::base64_encode(classical)}};
  if (with_pqc) {
    // The second signature is made over the body with the Ed25519 signature appended, so the two
    // cannot be produced independently of each other.
    std::vector<std::uint8_t> bound(body.begin(), body.end());
    bound.insert(bound.end(), classical.begin(), classical.end());
    headers.emplace_back("x-fenra-signature-ml-dsa-65",
                         base::base64_encode(crypto::mldsa65_sign_deterministic(
                             who.ml_dsa.signing_key(), bound)));
  }
  return headers;
}

// The headers are taken as given and not derived from the body, which lets a case pair a body with
// signatures made over different bytes.
http::Request report_request(std::string body,
                             std::vector<std::pair<std::string, std::string>> headers) {
  http::Request request;
  request.method = "POST";
  request.target = request.path = "/v1/safety/moderation";
  request.body = std::move(body);
  request.headers = std::move(headers);
  return request;
}

// Meant for refusals: the answer must have an "error" member, since the result of find() is
// dereferenced unchecked.
std::string error_of(const http::Response& answer) {
  return json::parse(answer.body).find("error")->as_string();
}

// Signatures cover these exact bytes, so even a change of spacing would call for new headers.
const std::string kReport =
    R"({"signer_key_id":"mod","community_key_id":"c1","duty":"moderate","allegation_type":"spam"})";

// Over the real SQLite directory: every refusal ahead of the writes, and nothing written.
class ModerationRefusals : public ::testing::Test {
 protected:
  ModerationRefusals() : mod_("mod", 21), other_("other", 23) {
    fx_.seed_key("mod", mod_.ed25519_b64(), mod_.ml_dsa_b64());
    // "classic" has the same Ed25519 key as "other" but no ML-DSA-65 key on record, which makes it
    // a classical-only key.
    fx_.seed_key("classic", other_.ed25519_b64());
    fx_.seed_key("other", other_.ed25519_b64(), other_.ml_dsa_b64());
    parts_.backend = fx_.backend;
    parts_.services.directory = fx_.directory;
  }
  http::Response file(std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    return file_moderation_report(parts_.services, report_request(std::move(body), std::move(headers)));
  }

  tt::SqliteFixture fx_;
  tt::Agent mod_;
  tt::Agent other_;
  engine::EngineParts parts_;
};

TEST_F(ModerationRefusals, EachStepRefusesInItsOrderAndWritesNothing) {
  auto headers = signed_headers(mod_, "mod", kReport);
  // Works on a copy, so the valid headers stay intact for the other cases.
  auto without = [&](std::string_view name) {
    auto h = headers;
    std::erase_if(h, [&](const auto& p) { return p.first == name; });
    return h;
  };
  // Drops the old value before adding the new one, so the request never carries the same header
  // twice.
  auto with = [&](std::string name, std::string value) {
    auto h = without(name);
    h.emplace_back(std::move(name), std::move(value));
    return h;
  };
  // Well-formed JSON that lacks the other required members, so it can fail on its content but not
  // on its syntax.
  const std::string bad_body = R"({"signer_key_id":"mod"})";
  // An empty error means the exact wording is not pinned down, and the loop checks a prefix chosen
  // by the status.
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;
  };
  // The cases follow the order of the checks: headers, key lookup, signatures, body, signer, duty.
  // bad_body appears twice to separate two of them: with kReport's signatures it gives 401, and
  // correctly signed it gives 400. In the last case the signature and signer are fine, but this
  // directory was seeded with keys only and has no community "c1".
  const std::vector<Case> cases = {
      {"no key id", kReport, without("x-fenra-signing-key-id"), 401,
       "missing x-fenra-signing-key-id"},
      {"key id not visible ASCII", kReport, with("x-fenra-signing-key-id", "mo\xC3\xA9"), 401,
       "missing x-fenra-signing-key-id"},
      {"no Ed25519 signature", kReport, without("x-fenra-signature-ed25519"), 401,
       "missing x-fenra-signature-ed25519"},
      {"unknown key", kReport, with("x-fenra-signing-key-id", "stranger"), 401,
       "signature: verify_unknown_key"},
      {"ML-DSA-65 left out for a hybrid key", kReport, without("x-fenra-signature-ml-dsa-65"),
       401, "signature: PQC signature without pubkey (or vice versa) \u2014 both required"},
      // A bad signature over a bad body is a signature refusal: the body is not read first.
      {"signature over other bytes", bad_body, headers, 401, ""},
      {"body missing members", bad_body, signed_headers(mod_, "mod", bad_body), 400, ""},
      {"duty word in capitals",
       R"({"signer_key_id":"mod","community_key_id":"c1","duty":"Moderate","allegation_type":"x"})",
       {}, 400, ""},
      {"signed by an unrelated key", kReport, signed_headers(other_, "other", kReport), 403,
       "signer is neither the acting key nor an admitted occurrence of it"},
      {"a duty nobody holds in the community", kReport, headers, 403,
       "not authorized for this duty: the duty is held or delegated, never assumed (MRG \u00a711.10 "
       "\u2014 no named-moderator authority and no live delegated chain)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that expects 400 and lists no headers has its own body signed here by "mod", so that
    // it gets past the signature check and fails on the body. The capitalised duty word is the one
    // that uses this.
    auto h = c.headers.empty() && c.status == 400 ? signed_headers(mod_, "mod", c.body) : c.headers;
    const http::Response answer = file(c.body, h);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    const std::string error = error_of(answer);
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    } else if (c.status == 401) {
      EXPECT_TRUE(error.starts_with("signature: crypto: ")) << error;
    } else {
      EXPECT_TRUE(error.starts_with("bad request: ")) << error;
    }
  }
  // A classical-only key passes the signature without the ML-DSA-65 header (then fails later).
  const std::string as_classic =
      R"({"signer_key_id":"classic","community_key_id":"c1","duty":"review","allegation_type":"x"})";
  // 403 rather than 401 shows that the signature was accepted. The same omission gave 401 above
  // for "mod", whose record does have an ML-DSA-65 key.
  EXPECT_EQ(file(as_classic, signed_headers(other_, "classic", as_classic, false)).status, 403);
  // Counted once at the end, so it covers all the requests above.
  EXPECT_EQ(fx_.count("federation_attestations"), 0);
}

TEST(ModerationRequestReader, ObjectAndArrayFormsAndTheirFaults) {
  // The array form goes by position: signer, community, duty, allegation type, then optional
  // targets and payload. Left out, these become an empty list and null.
  const ModerationRequest array = read_moderation_request(R"(["mod","c1","review","spam"])");
  EXPECT_EQ(array.duty, ModerationDuty::Review);
  EXPECT_TRUE(array.target_key_ids.empty());
  EXPECT_TRUE(array.payload.is_null());
  // The duty may also be an object whose single member name is the duty word, and an unknown
  // member such as "extra" is ignored.
  const ModerationRequest tagged = read_moderation_request(
      R"({"signer_key_id":"m","community_key_id":"c","duty":{"takedown":null},"allegation_type":"a","target_key_ids":["t1","t2"],"payload":{"k":[1]},"extra":1})");
  EXPECT_EQ(tagged.duty, ModerationDuty::Takedown);
  EXPECT_EQ(tagged.target_key_ids, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(json::write_compact(tagged.payload), R"({"k":[1]})");
  // The second string is a member name the error text must mention; where it is empty, throwing is
  // enough. A repeated member is refused, not resolved to its first or last value. Arrays need at
  // least four elements and at most six, so three and seven both fail, as does text after the
  // closing brace.
  const std::vector<std::pair<std::string, std::string>> faults = {
      {R"({"signer_key_id":"m","allegation_type":"a"})", "community_key_id"},
      {R"({"signer_key_id":"m","signer_key_id":"n","community_key_id":"c","duty":"moderate","allegation_type":"a"})",
       "signer_key_id"},
      {R"(["m","c","moderate"])", ""},
      {R"(["m","c","moderate","a",[],null,7])", ""},
      {R"({"signer_key_id":"m","community_key_id":"c","duty":3,"allegation_type":"a"})", ""},
      {kReport + " x", ""},
  };
  for (const auto& [body, named] : faults) {
    // Only a ParseError counts as the expected fault. Returning normally is recorded as a failure
    // and the loop goes on, while another exception type would leave the loop and fail the test.
    try {
      read_moderation_request(body);
      ADD_FAILURE() << body;
    } catch (const json::ParseError& e) {
      if (!named.empty()) EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
    }
  }
}

TEST(ModerationAuthoring, AReportIsWrittenLocallyThenWaitsForItsModeratorInTheMesh) {
  const tt::Agent mod("mod", 21);
  const tt::Agent device("device", 25);
  auto directory = std::make_shared<test::CommunityDirectory>();
  records::KeyRecord mod_key;
  mod_key.key_id = "mod";
  mod_key.identity_type = "user";
  mod_key.pubkey_ed25519_base64 = mod.ed25519_b64();
  mod_key.pubkey_ml_dsa_65_base64 = mod.ml_dsa_b64();
  directory->keys["mod"] = mod_key;
  // Copied from the moderator's record, then given its own id, type and both public keys; a key
  // left over from the copy would make the device's signatures fail.
  records::KeyRecord device_key = mod_key;
  device_key.key_id = "device";
  device_key.identity_type = "agent";
  device_key.pubkey_ed25519_base64 = device.ed25519_b64();
  device_key.pubkey_ml_dsa_65_base64 = device.ml_dsa_b64();
  directory->keys["device"] = device_key;
  // This link is what admits the device. Without it a request signed by "device" in the name of
  // "mod" would be refused like the unrelated key in the refusal cases.
  records::IdentityOccurrence occurrence;
  occurrence.identity_key_id = "mod";
  occurrence.occurrence_key_id = "device";
  directory->occurrences.push_back(occurrence);

  const engine::test::Identity node = engine::test::make_identity("node", 40);
  engine::EngineParts parts;
  parts.services.directory = directory;
  parts.services.local_signer = node.local;
  parts.services.classical_signer = node.classical;

  const std::string first =
      R"({"signer_key_id":"mod","community_key_id":"c1","duty":"moderate","allegation_type":"spam","target_key_ids":["t1","t2"],"payload":[1,{"a":null}]})";
  base::log::Capture capture;
  // Signed by the moderator's admitted device: the row still names the moderator.
  const http::Response answer =
      file_moderation_report(parts.services, report_request(first, signed_headers(device, "device", first)));
  ASSERT_EQ(answer.status, 200) << answer.body;
  // "local-1" is the first id the directory double hands out, so this was its first local write.
  EXPECT_EQ(answer.body, R"({"attestation_id":"local-1","duty":"moderate"})");
  ASSERT_EQ(directory->rows.size(), 1u);
  // This reference holds only until the next upsert, which erases from and pushes into the same
  // vector; the later checks index rows afresh.
  const records::Attestation& row = directory->rows[0];
  EXPECT_EQ(row.attesting_key_id, "mod");
  // The first target becomes the attested key, while the full list is kept in the subject ids.
  EXPECT_EQ(row.attested_key_id, "t1");
  EXPECT_EQ(row.subject_key_ids, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(row.cohort_scope, "self");
  // The allegation "spam" is built into the dimension "moderation:spam:v1". The duty appears in
  // the answer but not in the envelope, so it does not tell two reports apart.
  EXPECT_EQ(row.attestation_envelope,
            json::parse(R"({"allegation_type":"spam","community_id":"c1","dimension":"moderation:spam:v1","payload":[1,{"a":null}]})"));
  bool pending = false;
  for (const auto& e : capture.events()) {
    if (e.target == "fenra_server::safety::moderation") {
      // Assigned rather than accumulated, so the last event with this target decides. For the age
      // only the field's name is checked, because its value depends on timing.
      pending = e.message == "moderation event awaits its signer before entering the mesh" &&
                e.level == base::log::Level::kInfo && e.fields[0].value == "local-1" &&
                e.fields[1].name == "signer_key_id" && e.fields[1].value == "mod" &&
                e.fields[2].name == "age_ms";
    }
  }
  EXPECT_TRUE(pending) << ::testing::PrintToString(capture.lines());

  // A second report of the same allegation while the first is local replaces it.
  const std::string second =
      R"(["mod","c1","takedown","spam"])";
  const http::Response again =
      file_moderation_report(parts.services, report_request(second, signed_headers(mod, "mod", second)));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body).find("duty")->as_string(), "takedown");
  ASSERT_EQ(directory->rows.size(), 1u);
  // With no targets there is no attested key, and the double stores that as an empty string.
  EXPECT_EQ(directory->rows[0].attested_key_id, "");
  // The missing payload is written as an explicit null member and not left out of the envelope.
  EXPECT_TRUE(directory->rows[0].attestation_envelope.find("payload")->is_null());

  // Set only now, after the successful writes, so that the same request that has just passed every
  // check fails at the upsert alone.
  directory->upsert_fails = true;
  const http::Response failed =
      file_moderation_report(parts.services, report_request(second, signed_headers(mod, "mod", second)));
  // The backend's exception is turned into a 500 answer that names the failed step and does not
  // escape the route.
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(error_of(failed).starts_with("upsert moderation event: ")) << failed.body;
}

}  // namespace
}  // namespace fenra::server::routes::safety
