// The commons surface's shared pieces over a directory of plain containers, a real certificate
// store and a real hybrid signer: the owner gate's order of refusals, the request checks' order,
// and the row the pipeline signs as this node.

#include "routes/commons/commons_rows.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "engine/tests/test_signers.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/local_signer.hpp"
#include "server/tests/owner_node_fixture.hpp"

namespace fenra::server::routes::commons {
namespace {

using engine::lens::WaRole;
using test::kNode;
using test::kOwner;
using CommonsDirectory = test::OwnerDirectory;

// "pass", or "{status} {refusal code}" (the delegation check's `error` for its 403).
std::string outcome(const std::variant<http::Response, node::sign_in::AuthenticatedCaller>& out) {
  // A caller in the variant means the gate let the request through; the other alternative is the
  // finished refusal response.
  if (std::holds_alternative<node::sign_in::AuthenticatedCaller>(out)) return "pass";
  const auto& response = std::get<http::Response>(out);
  const auto body = base::json::parse(response.body);
  // `find` gives null for a missing member, which selects the `error` fallback. A refusal body has
  // to carry one of the two as a string.
  const auto* code = body.find("refused");
  return std::to_string(response.status) + " " +
         (code ? code->as_string() : body.find("error")->as_string());
}

// Sets up an owned node for each test: an in-memory store, a directory with an owner and one
// action, session certificates and a signer. GoogleTest builds a new fixture per test, so flags
// and rows changed in one do not reach the next.
class CommonsRows : public ::testing::Test {
 protected:
  // The order matters: the certificate store is built from the database and the directory, and
  // `node_` copies the pointers last, when they are all set. `signer_` has a member initializer
  // and is therefore ready before this body runs.
  CommonsRows() {
    sqlite_ = store::sqlite::open("sqlite::memory:", true);
    directory_ = std::make_shared<CommonsDirectory>();
    // Adds auth-1, an authority who can hold a valid session without being the owner. The gate
    // test needs it to reach `not_owner`.
    certs_ =
        test::owner_cert_store(sqlite_, directory_, {{"auth-1", "Authority", WaRole::authority}});
    test::bind_owner(*directory_, "moderate");
    // The one action the directory holds. Its attesting key, actor-k, is what a validated request
    // must bring back.
    records::Attestation action;
    action.attestation_id = "action-1";
    action.attesting_key_id = "actor-k";
    action.attested_key_id = "someone";
    directory_->rows.push_back(action);
    auto services = std::make_shared<engine::EngineServices>();
    services->local_signer = signer_.local;
    services->classical_signer = signer_.classical;
    // Copies of this struct share the directory, certificates and services, so a test can swap one
    // field in a copy and leave the rest as they are.
    node_ = {kNode, directory_, certs_, services};
  }

  // Passes the authorization value on untouched, including its case and spaces, because the gate's
  // reading of them is under test. Without a value the header is left out altogether.
  static http::Request post(std::optional<std::string> authorization) {
    http::Request request;
    request.method = "POST";
    request.path = "/v1/commons/objections";
    if (authorization) request.headers.emplace_back("authorization", *authorization);
    return request;
  }

  // Mints a token for agent-1 acting for the owner, and first records the matching delegation in
  // the directory, with the same scope in both places.
  std::string delegated_token() {
    directory_->delegate(kOwner, "agent-1", "act_on_behalf");
    node::sign_in::DelegatedGrant grant;
    grant.actor = "agent-1";
    grant.on_behalf_of = "root-1";
    grant.owner_key_id = kOwner;
    grant.role = node::sign_in::UserRole::SYSTEM_ADMIN;
    grant.scope = "act_on_behalf";
    // Lists `wipe` explicitly, so the gate's refusal can't be put down to an action missing from
    // the grant.
    grant.actions_allow = std::vector<std::string>{"wipe"};
    // Whole Unix seconds. With 600 added below, the grant lasts ten minutes and does not run out
    // while the test is running.
    grant.issued_at = static_cast<std::uint64_t>(base::Instant::now().seconds);
    grant.expires_at = grant.issued_at + 600;
    return node::sign_in::mint_delegated_grant_token(grant);
  }

  engine::test::Identity signer_ = engine::test::make_identity("commons", 9);
  std::shared_ptr<store::sqlite::SqliteBackend> sqlite_;
  std::shared_ptr<CommonsDirectory> directory_;
  std::shared_ptr<node::sign_in::WaCertStore> certs_;
  CommonsNode node_;
};

TEST_F(CommonsRows, TheGateAnswersItsStepsInOrder) {
  const std::string root = node::sign_in::mint_session_token("root-1");
  const std::string delegated = delegated_token();
  // Header value and expected outcome. The prefix is `Bearer` plus a space and is case-sensitive:
  // "Bearer" alone counts as no session, while "Bearer" with spaces after it counts as a session
  // that is not valid.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"Bearer " + root, "pass"},
      {"Bearer   " + root + "  ", "pass"},  // the token is trimmed before the lookup
      {std::nullopt, "401 session_absent"},
      {"bearer " + root, "401 session_absent"},
      {"Bearer", "401 session_absent"},
      {"Bearer    ", "401 session_invalid"},  // an empty token reaches the lookup
      {"Bearer sess:forged", "401 session_invalid"},
      {"Bearer " + node::sign_in::mint_session_token("auth-1"), "403 not_owner"},
      // Whatever the delegation allows, `wipe` is the owner's alone.
      {"Bearer " + delegated, "403 delegation_denied"},
  };
  for (const auto& [header, expected] : cases) {
    EXPECT_EQ(outcome(commons_owner_gate(post(header), node_, "wipe")), expected)
        << header.value_or("(none)");
  }
  // An unowned node answers before it looks at any session, present or not.
  CommonsNode unowned = node_;
  // Changes the copy alone. The fixture's owner is bound to its own node, so under this id no
  // owner is found.
  unowned.node_key_id = "another-node";
  // The missing header would otherwise give 401 and the root token would pass; the same 403 for
  // both shows that ownership is checked first.
  for (const auto& header : {std::optional<std::string>(), std::optional("Bearer " + root)}) {
    const auto out = commons_owner_gate(post(header), unowned, "wipe");
    EXPECT_EQ(outcome(out), "403 node_unowned");
    const auto body = base::json::parse(std::get<http::Response>(out).body);
    EXPECT_EQ(body.find("message")->find("id")->as_string(),
              "commons_surface.refusal.node_unowned");
    EXPECT_EQ(body.find("source_locale")->as_string(), "en");
    // Exactly the kind, the locale and the message.
    EXPECT_EQ(body.as_object().size(), 3u);
  }
  // A session store that cannot be read is not an invalid session.
  CommonsNode broken = node_;
  // A certificate store without a backend. The root token is still a good one, so the outcome has
  // to be 503 and not `session_invalid`.
  broken.certs = std::make_shared<node::sign_in::WaCertStore>(nullptr, nullptr);
  EXPECT_EQ(outcome(commons_owner_gate(post("Bearer " + root), broken, "wipe")),
            "503 store_unavailable");
}

TEST_F(CommonsRows, RequestChecksRunCohortThenKeyThenActionThenGrounds) {
  // The fields of `request` are given by position: cohort, cohort key, action id, grounds.
  struct Case {
    CommonsRequest request;
    std::string expected;  // "{status} {code}" or the cohort word
  };
  // Padded values are accepted after trimming, and values made of spaces count as absent. `self`
  // is a known cohort that is not a commons, while `tribe` is no cohort word, hence two codes. The
  // row with both action and grounds blank expects `action_absent`, which fixes the order of those
  // two checks.
  const std::vector<Case> cases = {
      {{" family ", "fam-k", " action-1 ", "why"}, "family"},
      {{"community", "c-k", "action-1", "why"}, "community"},
      {{"tribe", "k", "action-1", "why"}, "400 cohort_unrecognized"},
      {{"self", "k", "action-1", "why"}, "400 cohort_not_a_commons"},
      {{"family", "   ", "action-1", "why"}, "400 cohort_absent"},
      {{"family", "k", " ", " "}, "400 action_absent"},
      {{"family", "k", "action-1", "  "}, "400 grounds_absent"},
      {{"family", "k", "held-elsewhere", "why"}, "404 action_unknown"},
  };
  for (const Case& c : cases) {
    const auto out = validate_commons_request(node_, c.request);
    std::string got;
    // An accepted request yields a target holding the parsed cohort and the action's row; a
    // rejected one yields the response to send.
    if (const auto* target = std::get_if<CommonsTarget>(&out)) {
      got = std::string(records::cohort_word(target->cohort));
      // The request carries no actor, so this value must have come from the directory's row for
      // action-1.
      EXPECT_EQ(target->action.attesting_key_id, "actor-k");
    } else {
      const auto& response = std::get<http::Response>(out);
      got = std::to_string(response.status) + " " +
            base::json::parse(response.body).find("refused")->as_string();
    }
    EXPECT_EQ(got, c.expected) << c.request.cohort << "/" << c.request.action_id;
  }
  // The padded word comes back trimmed in the message text.
  const auto unrecognized = std::get<http::Response>(
      validate_commons_request(node_, {" tribe ", "k", "action-1", "why"}));
  EXPECT_EQ(base::json::parse(unrecognized.body).find("message")->find("text")->as_string(),
            "`tribe` is not a rostered cohort.");
  // The same request passed validation above. A failed read must give 503 with its cause, since a
  // 404 would claim that the action is not held.
  directory_->attestations_down = true;
  const auto down =
      std::get<http::Response>(validate_commons_request(node_, {"family", "k", "action-1", "why"}));
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(base::json::parse(down.body).find("message")->find("text")->as_string(),
            "The substrate could not be read: backend: attestations unreadable");
}

TEST_F(CommonsRows, TheNodeSignsEachStampAsANewRowFiledAgainstTheActor) {
  // Two adjacent raw literals that the compiler joins into one JSON object. It has no `row`
  // member; signing adds that.
  const base::json::Value envelope = base::json::parse(
      R"({"dimension":"objection:raised:v1","cohort":"family","cohort_key_id":"fam-k",)"
      R"("objects_to_attestation_id":"action-1","grounds":"why"})");
  // One instant for both rows, so the different ids checked below can't come from the time.
  const base::Instant now = base::Instant::now();
  // An extra signature handed in with the first row alone. It is compared as a whole value, to
  // show that it reaches the signed row unchanged.
  const records::ScrubSig cosigner{"co-k", "c2ln", std::string("cHFj"), std::string("t")};
  const auto first = sign_commons_row(*node_.services, {envelope, "actor-k", now, {cosigner}});
  const auto second = sign_commons_row(*node_.services, {envelope, "actor-k", now, {}});
  // The streamed std::get is evaluated when the assertion fails, and then the variant does hold
  // the string; on success it is not run and can't throw.
  ASSERT_TRUE(std::holds_alternative<records::Attestation>(first)) << std::get<std::string>(first);
  ASSERT_TRUE(std::holds_alternative<records::Attestation>(second));
  const auto& a = std::get<records::Attestation>(first);
  const auto& b = std::get<records::Attestation>(second);
  // The signing key id is derived from the node's classical signer; the caller does not supply it.
  EXPECT_EQ(a.attesting_key_id, records::federation_key_id_of(signer_.classical));
  EXPECT_EQ(a.attested_key_id, "actor-k");
  EXPECT_EQ(a.attestation_type, "scores");
  EXPECT_EQ(a.cohort_scope, "federation");
  // Compares whole seconds and leaves the fraction of a second out.
  EXPECT_EQ(a.asserted_at.seconds, now.seconds);
  EXPECT_EQ(a.attestation_envelope.find("dimension")->as_string(), "objection:raised:v1");
  EXPECT_EQ(a.attestation_envelope.find("grounds")->as_string(), "why");
  // Added during signing, since the input envelope had no such member.
  EXPECT_NE(a.attestation_envelope.find("row"), nullptr);
  EXPECT_FALSE(a.scrub_signature_classical.empty());
  // The post-quantum signature is optional in the record, so its presence is tested before the
  // dereference. A row signed by this node must have both signatures.
  EXPECT_TRUE(a.scrub_signature_pqc && !a.scrub_signature_pqc->empty());
  EXPECT_EQ(a.additional_scrubs, std::vector<records::ScrubSig>{cosigner});
  EXPECT_TRUE(b.additional_scrubs.empty());
  // Envelope, actor and instant were the same, so a repeated stamp is a row of its own and does
  // not collide with the first.
  EXPECT_NE(a.attestation_id, b.attestation_id);

  // Each failing step names itself; nothing is half-signed.
  const auto not_object =
      sign_commons_row(*node_.services, {base::json::parse("[1]"), "actor-k", now, {}});
  // `[1]` is valid JSON but no object. The error starts with the step that failed and then gives
  // the cause.
  ASSERT_TRUE(std::holds_alternative<std::string>(not_object));
  EXPECT_EQ(
      std::get<std::string>(not_object),
      "stamp commons row: attestation envelope: invalid argument: attestation envelope must be a "
      "JSON object");
  // Default services have no signer, so the key id can't be derived. The envelope is the good one
  // from above, which leaves the signer as the cause.
  engine::EngineServices unsigned_services;
  const auto no_signer = sign_commons_row(unsigned_services, {envelope, "actor-k", now, {}});
  ASSERT_TRUE(std::holds_alternative<std::string>(no_signer));
  EXPECT_TRUE(std::get<std::string>(no_signer).starts_with("derive acting key_id: "))
      << std::get<std::string>(no_signer);
  // Feeds the envelope of a finished row back in. It already carries `row`, and the call is
  // expected to fail while assembling instead of signing it again.
  const auto echoed =
      sign_commons_row(*node_.services, {a.attestation_envelope, "actor-k", now, {}});
  ASSERT_TRUE(std::holds_alternative<std::string>(echoed));
  EXPECT_TRUE(std::get<std::string>(echoed).starts_with("assemble commons row: "));
  // Turns such an error string into the response a client gets: 503 with the code `sign_failed`.
  const http::Response refused = sign_failed_refusal("hybrid-sign commons row: no key");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(base::json::parse(refused.body).find("refused")->as_string(), "sign_failed");
}

}  // namespace
}  // namespace fenra::server::routes::commons
