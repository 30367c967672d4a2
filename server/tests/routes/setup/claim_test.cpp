// The first-run claim against the router's handler over real stores: the console PIN, the node
// pin, the cohort, the person's own signed owner-binding and the ROOT identity it creates, the
// refusals in their order with nothing written, and two claims at once.

#include <gtest/gtest.h>

#include <thread>

#include "server/tests/accord_test_support.hpp"
#include "routes/auth/login.hpp"
#include "server/tests/auth_backends.hpp"
#include "engine/tests/test_signers.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "node/sign_in/claim_pin.hpp"
#include "node/owner/owner.hpp"
#include "routes/setup/owner_binding.hpp"
#include "routes/setup/setup_routes.hpp"

namespace fenra::server::routes::setup {
namespace {

namespace json = base::json;
using routes::accord::test::Holder;

// Serves both as the node id in the state and as the `key_id` each body names. The raw-JSON case
// in the refusal test spells the same text out by hand, so the two must change together.
constexpr const char* kNode = "node-claim-1";

// The person: a hybrid identity whose key id the test names.
struct Person {
  // The node's keys are built from a different name and number (`node_keys_` below), so the
  // person's signatures and the node's key record do not rest on the same arguments.
  Holder keys{"person", 40};
  std::string key_id = "user-claimer-1";
  HybridSigner signer() const {
    HybridSigner s;
    s.ed25519_pubkey_b64 = keys.ed_public();
    s.ml_dsa_65_pubkey_b64 = keys.pq_public();
    // The callback captures `this`, so a signer must not outlive its Person. It returns the
    // Ed25519 signature first and the ML-DSA-65 one second, and dereferences the latter without a
    // check, so `sign_text` has to fill both halves.
    s.sign = [this](const std::string& bytes) {
      const records::ThresholdSignature sig = keys.sign_text(bytes);
      return std::make_pair(sig.ed25519_signature_base64, *sig.mldsa65_signature_base64);
    };
    return s;
  }
};

// Runs once per storage backend, whose name is the test parameter. SetUp leaves an unclaimed node:
// its key registered, a PIN armed and no ROOT in the store. Tests build a request with `body`,
// damage or extend it where needed, and post it with `claim`. The table tests call SetUp again for
// each case, so it must be repeatable within one test.
class Claim : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<node::sign_in::test::OpenedBackend>(GetParam());
    // The skip also returns from SetUp, so nothing below touches a backend that could not be
    // opened.
    if (!backend_->available()) GTEST_SKIP() << "no PostgreSQL test server";
    state_.node_key_id = kNode;
    state_.node_pubkey_b64 = node_keys_.ed_public();
    // The empty deleter makes this a borrowed pointer: `backend_` keeps ownership of the store.
    // The state must therefore be reset or dropped before the backend it points into goes away.
    state_.store = std::shared_ptr<const node::sign_in::WaCertStore>(&backend_->store(), [](auto*) {});
    state_.services.directory = backend_->store().directory();
    state_.pin = std::make_shared<ClaimPinHolder>();
    // Arming a new holder on each SetUp matters because a successful claim spends the PIN; without
    // it a second case in the same test could not claim.
    state_.pin->arm(pin_);
    register_node_key();
  }

  // A self-signed key record of `keys` under `key_id`.
  static records::KeyRecord self_signed_record(const Holder& keys, const std::string& key_id,
                                               const std::string& identity_type) {
    json::Object reg;
    reg.set("identity_type", json::Value(identity_type));
    reg.set("key_id", json::Value(key_id));
    reg.set("pubkey_ed25519_base64", json::Value(keys.ed_public()));
    reg.set("pubkey_ml_dsa_65_base64", json::Value(keys.pq_public()));
    const json::Value envelope(std::move(reg));
    // The signature and the content hash are both taken over these same canonical bytes. A field
    // changed in the envelope after this point would leave both of them stale.
    const std::string bytes = json::jcs_canonical_bytes(envelope);
    const records::ThresholdSignature sig = keys.sign_text(bytes);
    records::KeyRecord record;
    record.key_id = key_id;
    record.pubkey_ed25519_base64 = keys.ed_public();
    record.pubkey_ml_dsa_65_base64 = keys.pq_public();
    record.algorithm = "hybrid";
    record.identity_type = identity_type;
    record.registration_envelope = envelope;
    record.original_content_hash = routes::accord::sha256_hex(bytes);
    record.scrub_signature_classical = sig.ed25519_signature_base64;
    record.scrub_signature_pqc = sig.mldsa65_signature_base64;
    // Naming the record's own key as the signing key is what makes it self-signed.
    record.scrub_key_id = key_id;
    // Drops the fraction of a second and reuses one value, so the three timestamps of the record
    // are equal.
    const base::Instant now{base::Instant::now().seconds, 0};
    record.valid_from = now;
    record.scrub_timestamp = now;
    record.pqc_completed_at = now;
    return record;
  }

  // The node's own self-signed key record, as its boot registers it.
  void register_node_key() {
    // The claim is made against a node whose key is already in the directory, so this has to run
    // before any test posts a body.
    backend_->store().directory()->put_public_key(
        records::SignedKeyRecord{self_signed_record(node_keys_, kNode, "node")});
  }

  // A complete body that succeeds when the PIN is the armed one and the cohort is valid. The outer
  // `cohort_scope` is sent exactly as given while the signed binding carries it trimmed: " self "
  // goes out with its spaces but is signed as "self". The username is padded on purpose, so a test
  // can see it stored as "Ada".
  json::Value body(const std::string& pin, const std::string& cohort = "self") {
    json::Object b;
    b.push_back("key_id", json::Value(kNode));
    b.push_back("pubkey_ed25519_base64", json::Value(node_keys_.ed_public()));
    b.push_back("claim_pin", json::Value(pin));
    b.push_back("cohort_scope", json::Value(cohort));
    b.push_back("owner_binding",
                signed_owner_binding_value(sign_owner_binding(
                    person_.signer(), person_.key_id, kNode, {"infra:serve"}, trim(cohort))));
    b.push_back("owner_username", json::Value("  Ada  "));
    b.push_back("owner_password", json::Value("correct horse"));
    return json::Value(std::move(b));
  }
  // Strips spaces only, not tabs or newlines; an empty or all-space string gives "". For " self "
  // the first non-space is at 1 and the last at 4, so 4 - 1 + 1 = 4 characters are kept.
  static std::string trim(const std::string& s) {
    const auto a = s.find_first_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, s.find_last_not_of(' ') - a + 1);
  }
  http::Response claim(const json::Value& b) { return claim_text(json::write_compact(b)); }
  // Takes raw text so that empty and malformed bodies can be sent too. It calls the handler
  // directly; the router and its peer check have their own test further down.
  http::Response claim_text(std::string text) {
    http::Request request;
    request.method = "POST";
    request.path = "/v1/setup/root";
    request.body = std::move(text);
    request.peer_address = "127.0.0.1";
    return handle_root_claim(state_, request);
  }
  // Joins status and reason id into one comparable string such as "401 auth.claim.pin_invalid".
  // Without a `reason_id` the result is the status and a trailing space. The body must be JSON, so
  // a plain-text refusal cannot be passed here.
  static std::string reason(const http::Response& r) {
    const json::Value v = json::parse(r.body);
    const json::Value* id = v.find("reason_id");
    return std::to_string(r.status) + " " + (id ? id->as_string() : "");
  }
  std::size_t roots() { return backend_->store().list_by_role(node::sign_in::WaRole::root, 10).size(); }

  // Declared before `state_`, and so destroyed after it, which keeps the borrowed store pointer
  // valid for as long as the state exists.
  std::unique_ptr<node::sign_in::test::OpenedBackend> backend_;
  Holder node_keys_{"node", 50};
  Person person_;
  std::string pin_ = "AB12-CD34";
  SetupState state_;
};

TEST_P(Claim, RefusalsInOrderWriteNothing) {
  json::Value wrong_node = body(pin_);
  wrong_node.as_object().set("pubkey_ed25519_base64", json::Value(Holder("x", 60).ed_public()));
  json::Value no_binding = body(pin_);
  no_binding.as_object().erase("owner_binding");
  json::Value foreign = body(pin_);
  // This binding is properly signed but names another node, so it is refused with 400. The
  // tampered one below fails with 401 under the same reason id.
  foreign.as_object().set("owner_binding", signed_owner_binding_value(sign_owner_binding(
                                               person_.signer(), person_.key_id, "other-node",
                                               {"infra:serve"}, "self")));
  // The scope is replaced after signing, so the signatures no longer cover the envelope. The new
  // scope is itself an `infra:` one, which leaves the broken signature as the fault being tested.
  json::Value tampered = body(pin_);
  tampered.as_object()
      .find("owner_binding")
      ->as_object()
      .find("envelope")
      ->as_object()
      .set("scope", json::Value(json::Array{json::Value("infra:attest")}));
  json::Value agency = body(pin_);
  json::Value incomplete = body(pin_);
  // With one half of the hybrid signature missing, the binding counts as a malformed body and not
  // as a rejected binding.
  incomplete.as_object().find("owner_binding")->as_object().erase("ml_dsa_65_sig_b64");

  // An empty text is reported as a missing node code, whereas broken JSON is an invalid body. The
  // body holding only `key_id` lacks a PIN as well, yet the node code is what gets reported. The
  // two PIN variants differ from the armed one only in letter case or in the dash, so the
  // comparison is exact.
  struct Case {
    std::string text;
    std::string expect;
  } cases[] = {
      {"", "400 auth.claim.node_code_missing"},
      {"{not json", "400 auth.claim.body_invalid"},
      {json::write_compact(incomplete), "400 auth.claim.body_invalid"},
      {R"({"key_id":"node-claim-1"})", "400 auth.claim.node_code_missing"},
      {json::write_compact(wrong_node), "400 auth.claim.wrong_node"},
      {json::write_compact(body("ab12-cd34")), "401 auth.claim.pin_invalid"},
      {json::write_compact(body("AB12CD34")), "401 auth.claim.pin_invalid"},
      {json::write_compact(body(pin_, "Family")), "400 auth.claim.cohort_invalid"},
      {json::write_compact(no_binding), "400 auth.claim.owner_binding_missing"},
      {json::write_compact(foreign), "400 auth.claim.owner_binding_rejected"},
      {json::write_compact(tampered), "401 auth.claim.owner_binding_rejected"},
  };
  // The cases share one store and one armed PIN, so the checks after the loop cover all the
  // refusals together: no ROOT was made and no failed attempt used up or replaced the PIN.
  for (const Case& c : cases) {
    const http::Response r = claim_text(c.text);
    EXPECT_EQ(reason(r), c.expect) << c.text.substr(0, 80) << " -> " << r.body;
  }
  EXPECT_EQ(roots(), 0u);
  EXPECT_EQ(state_.pin->current(), std::optional<std::string>(pin_));
  const http::Response cohort = claim(body(pin_, "Family"));
  // The search runs on the raw response text, where the quotes around the cohort are still
  // JSON-escaped but the dash is a literal character. The cohort is echoed with the case it was
  // sent in.
  EXPECT_NE(cohort.body.find("invalid cohort_scope \\\"Family\\\" \u2014 must be one of"),
            std::string::npos)
      << cohort.body;
}

TEST_P(Claim, AClaimMakesTheOwnerAndClosesSetup) {
  // The receive-axis pull starts once the owner is bound, and only for a claim that stands.
  std::vector<std::pair<std::string, std::optional<std::string>>> pulls;
  // Looks the owner up at the moment of the call, not afterwards, so the recorded pair shows
  // whether the binding was already in the directory when the pull began.
  state_.receive_axis_pull = [&](const std::string& node) {
    pulls.emplace_back(node, owner_of(*backend_->store().directory(), node));
  };
  EXPECT_EQ(reason(claim(body("WRNG-PIN0"))), "401 auth.claim.pin_invalid");
  EXPECT_TRUE(pulls.empty());
  // The padded cohort must match the binding, which was signed over "self", so the handler has to
  // trim before it compares and answers.
  const http::Response r = claim(body(pin_, " self "));
  ASSERT_EQ(r.status, 201) << r.body;
  const json::Value answer = json::parse(r.body);
  EXPECT_EQ(answer.find("wa_id")->as_string(), "wa-root-" + person_.key_id);
  EXPECT_EQ(answer.find("cohort_scope")->as_string(), "self");
  EXPECT_EQ(answer.find("role")->as_string(), "SYSTEM_ADMIN");
  EXPECT_TRUE(answer.find("access_token")->as_string().starts_with("sess:"));
  EXPECT_EQ(answer.find("expires_in")->as_number().text, "86400");
  // Members in their order, the session's after the claim's five; `role` only once.
  std::size_t at = 0;
  // Each search starts one character past the previous hit, so a key that stands only earlier in
  // the body is not found and the order is proved. Parsing the answer would not show this.
  for (const char* key : {"\"wa_id\"", "\"identity_key_id\"", "\"cohort_scope\"", "\"role\"",
                          "\"owner_binding_attestation_id\"", "\"access_token\"", "\"token_type\"",
                          "\"expires_in\"", "\"user_id\""}) {
    at = r.body.find(key, at);
    ASSERT_NE(at, std::string::npos) << key << " in " << r.body;
    ++at;
  }
  // Searches again from just past the first `role`; a second hit would mean that the claim and the
  // session each wrote one.
  EXPECT_EQ(r.body.find("\"role\"", r.body.find("\"role\"") + 1), std::string::npos) << r.body;
  const std::optional<node::sign_in::WaCert> cert =
      backend_->store().get_wa_cert("wa-root-" + person_.key_id);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->name, "Ada");
  ASSERT_TRUE(cert->password_hash);
  EXPECT_EQ(cert->password_hash->size(), 88u);
  // Checked with the login route's own verifier, so the stored hash is one that a later password
  // sign-in accepts.
  EXPECT_TRUE(routes::auth::verify_password(*cert->password_hash, "correct horse"));
  // The PIN is good for one successful claim: the holder is empty now, while the wrong attempt
  // above left it armed.
  EXPECT_FALSE(state_.pin->current());
  EXPECT_EQ(owner_of(*backend_->store().directory(), kNode),
            std::optional<std::string>(person_.key_id));

  // Closed: a later claim meets the ROOT before its PIN is looked at.
  EXPECT_EQ(reason(claim_text(R"({"claim_pin":"nope"})")), "409 auth.claim.already_claimed");
  EXPECT_FALSE(is_first_run(backend_->store()));
  // Three claims were posted but only one pull happened: neither the wrong PIN nor the claim on a
  // closed setup set it off.
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].first, kNode);
  EXPECT_EQ(pulls[0].second, std::optional<std::string>(person_.key_id));
}

// A claim made from another device of the owner: that device's key is admitted (an accord
// holder's never is; the claim stands either way) and the session waits for this host's pickup.
// A claimer that is this node itself is answered with the session.
TEST_P(Claim, WhoMadeTheClaimDecidesWhereTheSessionGoes) {
  // An empty `claimer_key_id` means the id is derived from the node's signers when the case runs.
  // `other_device` chooses both the key that signs the record and the branch of checks; `admitted`
  // matters only when it is true.
  struct Case {
    const char* name;
    std::string claimer_key_id;
    std::string identity_type;
    bool other_device;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"another device", "user-laptop-7", "user", true, true},
      {"an accord holder's key", "holder-seat-9", "accord_holder", true, false},
      {"this node", kNode, "node", false, false},
      {"this node's federation identity", "", "node", false, false},
  };
  const Holder device{"device", 60};
  const auto identity = engine::test::make_identity("claim-self", 91);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp assigns only some members, so without this reset the signers and the waiting session
    // of one case would leak into the next.
    state_ = SetupState{};
    SetUp();  // a fresh store and a fresh PIN for each case
    std::string claimer = c.claimer_key_id;
    if (claimer.empty()) {
      // The signers are set first because the federation key id is computed from the services. The
      // assertion below makes sure that it differs from `kNode`; otherwise this case would repeat
      // the one before it.
      state_.services.local_signer = identity.local;
      state_.services.classical_signer = identity.classical;
      claimer = engine::federation_key_id_of(state_.services);
      ASSERT_NE(claimer, kNode);
    }
    json::Value b = body(pin_);
    // Both "this node" cases sign with the node's keys, the last one under the derived federation
    // id instead of `kNode`.
    const Holder& keys = c.other_device ? device : node_keys_;
    // Writing the record and parsing it back turns it into a JSON value that can be embedded in
    // the body.
    b.as_object().push_back(
        "claimer_key_record",
        json::parse(codecs::write_key_record(self_signed_record(keys, claimer, c.identity_type))));
    const http::Response r = claim(b);
    ASSERT_EQ(r.status, 201) << r.body;
    const json::Value answer = json::parse(r.body);
    EXPECT_EQ(owner_of(*backend_->store().directory(), kNode),
              std::optional<std::string>(person_.key_id));
    if (!c.other_device) {
      ASSERT_NE(answer.find("access_token"), nullptr) << r.body;
      EXPECT_TRUE(answer.find("access_token")->as_string().starts_with("sess:"));
      EXPECT_EQ(answer.find("session_pickup"), nullptr);
      continue;
    }
    EXPECT_EQ(answer.find("access_token"), nullptr);
    EXPECT_EQ(answer.find("session_pickup")->as_string(), "local");
    EXPECT_EQ(answer.find("claimer_key_admitted")->as_bool(), c.admitted);
    // The session that was withheld from the remote device is parked here for the new owner, which
    // is what the "local" pickup in the answer refers to.
    ASSERT_TRUE(state_.claimed_session->has_value());
    EXPECT_EQ((*state_.claimed_session)->wa_id, "wa-root-" + person_.key_id);
    // Compares the directory itself with the answer's flag, so a refused accord holder key must
    // really be absent and not merely reported as such.
    EXPECT_EQ(backend_->store().directory()->lookup_public_key(c.claimer_key_id).has_value(),
              c.admitted);
  }
}

// The owner's acceptance of the node's roots at the claim is only logged: with no owner pen on
// this host, with one that cannot be opened, with another key's pen (which signs nothing), and
// with the owner's own while the node trusts no root; the claim stands in every case.
TEST_P(Claim, TheOwnersRootAcceptanceAtTheClaimNeverFailsIt) {
  const auto pen = engine::test::make_identity("claim-pen", 93);
  const auto stranger = engine::test::make_identity("claim-stranger", 94);
  // `owner_pen` covers two ways of having no pen, an unset function and one that returns null, and
  // both must log the same line. A function that throws stands for a seed that exists but cannot
  // be read.
  struct Case {
    const char* name;
    std::function<std::shared_ptr<const records::LocalSigner>()> owner_pen;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"unset", nullptr, "no owner pen on this host"},
      {"no seed here", [] { return std::shared_ptr<const records::LocalSigner>(); },
       "no owner pen on this host"},
      {"unreadable seed",
       []() -> std::shared_ptr<const records::LocalSigner> {
         throw std::runtime_error("seed too short");
       },
       "the owner's root acceptance FAILED (non-fatal)"},
      {"another key's pen", [&] { return stranger.local; },
       "the owner's root acceptance FAILED (non-fatal)"},
      {"the owner's pen, no root trusted", [&] { return pen.local; },
       "the owner's root acceptance already on record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = SetupState{};
    // SetUp does not touch `person_`, so the id assigned below stays for the following cases. Only
    // the id changes; the binding is still signed with the person's own keys.
    SetUp();
    // The person is the pen's key, so the pen is the owner's.
    person_.key_id = engine::derive_key_id(*pen.local);
    state_.services.local_signer = pen.local;
    state_.services.classical_signer = pen.classical;
    state_.owner_pen = c.owner_pen;
    // Created before the claim and scoped to the loop body, so a line logged by an earlier case
    // cannot satisfy this one.
    base::log::Capture log;
    const http::Response r = claim(body(pin_));
    EXPECT_EQ(r.status, 201) << r.body;
    bool seen = false;
    for (const std::string& line : log.lines())
      seen = seen || line.find(c.logged) != std::string::npos;
    EXPECT_TRUE(seen) << c.logged;
    EXPECT_EQ(roots(), 1u);
  }
}

// The agent's anchoring at the claim runs once the owner is bound, between the receive-axis
// pull and the root acceptance; each outcome is only logged and the claim stands.
TEST_P(Claim, TheAgentIsAnchoredToTheNewOwnerAndAFailureLeavesTheClaimStanding) {
  // `logged` is matched against the rendered event, which appends fields such as
  // `pair_id=fold:o:a` to the message; the bare message would not contain them.
  struct Case {
    const char* name;
    boot::AnchorOutcome outcome;
    base::log::Level level;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"nothing to anchor", boot::NothingToAnchor{}, base::log::Level::kInfo,
       "first-run claim: no agent to anchor (not a split home, already anchored, or no owner pen "
       "on this host)"},
      {"anchored", boot::AgentAnchored{"fold:o:a"}, base::log::Level::kInfo,
       "first-run claim: agent anchored to owner (the actor is an occurrence of its human) "
       "pair_id=fold:o:a"},
      {"failed", boot::AnchorFailed{"no pen"}, base::log::Level::kWarn,
       "first-run claim: anchoring the agent to its owner FAILED (non-fatal) \u2014 the covering "
       "consent door retries error=\"no pen\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = SetupState{};
    SetUp();
    std::vector<std::string> order;
    std::optional<std::string> owner_seen;
    state_.receive_axis_pull = [&](const std::string&) { order.push_back("pull"); };
    // Returns the case's outcome in place of real anchoring and notes the owner at that moment, so
    // the test can tell that the binding was written first.
    state_.anchor_agent = [&] {
      order.push_back("anchor");
      owner_seen = owner_of(*backend_->store().directory(), kNode);
      return c.outcome;
    };
    base::log::Capture log;
    const http::Response r = claim(body(pin_));
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(order, (std::vector<std::string>{"pull", "anchor"}));
    EXPECT_EQ(owner_seen, std::optional<std::string>(person_.key_id));
    // `accepted_at` starts at 0, so if the acceptance line is never logged the final "less than"
    // fails, as no index is below 0.
    std::size_t anchored_at = 0, accepted_at = 0, seen = 0;
    const auto events = log.events();
    for (std::size_t i = 0; i < events.size(); ++i) {
      const std::string line = base::log::render(events[i]);
      if (line.find(c.logged) != std::string::npos && events[i].level == c.level) {
        anchored_at = i;
        ++seen;
      }
      // No owner pen is set in these cases, so the acceptance step logs this line. It is matched
      // from the start of the message because the "no agent to anchor" text also mentions an
      // absent owner pen, later in its sentence.
      if (events[i].message.starts_with("first-run claim: no owner pen on this host")) {
        accepted_at = i;
      }
    }
    EXPECT_EQ(seen, 1u) << c.logged;
    EXPECT_LT(anchored_at, accepted_at);
    EXPECT_EQ(roots(), 1u);
  }
}

// Both bodies are built before the threads start, and each thread writes only its own response,
// which is read after the joins. What the claims contend for is the shared state and store.
TEST_P(Claim, TwoClaimsAtOnceMakeOneOwner) {
  const std::string one = json::write_compact(body(pin_));
  const std::string two = json::write_compact(body(pin_));
  http::Response first;
  http::Response second;
  std::thread a([&] { first = claim_text(one); });
  std::thread b([&] { second = claim_text(two); });
  a.join();
  b.join();
  std::vector<int> statuses{first.status, second.status};
  // Either thread may win, so the statuses are sorted before comparing. The loser must see 409 for
  // an existing owner, not 401 for a PIN that has just been spent.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{201, 409})) << first.body << " / " << second.body;
  EXPECT_EQ(roots(), 1u);
}

// Parameters are expanded when the tests are registered at start-up, so the Claim tests defined
// further down also run on each backend. The backend name becomes the test's suffix and must
// therefore be valid in a test name.
INSTANTIATE_TEST_SUITE_P(Backends, Claim, ::testing::ValuesIn(node::sign_in::test::backend_names()),
                         [](const auto& info) { return info.param; });

// Four scopes go in and three come out: the exact duplicate is dropped, but " infra:serve" is not
// trimmed, so it counts as a different scope and sorts first because a space precedes letters.
TEST(OwnerBindingEnvelope, ScopesAreInfraOnlySortedAndUnique) {
  const json::Value e = owner_binding_envelope(
      "u", "n", {"infra:serve", "infra:attest", " infra:serve", "infra:serve"});
  EXPECT_EQ(json::write_compact(*e.find("scope")),
            R"([" infra:serve","infra:attest","infra:serve"])");
  // Refused are an empty list, a scope of another family, "infra" without its colon, and a list in
  // which just one entry is bad; the good entry does not rescue it.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{}, {"agency:chat"}, {"infra"}, {"infra:serve", "agency:x"}}) {
    EXPECT_THROW(owner_binding_envelope("u", "n", bad), OwnerBindingError);
  }
}

TEST(ClaimPin, FormAndFile) {
  // Minting is repeated to sample many characters. The form is four characters, a dash at index 4
  // and four more, from an alphabet without I, L, O and U.
  for (int i = 0; i < 200; ++i) {
    const std::string pin = mint_claim_pin();
    ASSERT_EQ(pin.size(), 9u);
    EXPECT_EQ(pin[4], '-');
    for (std::size_t k = 0; k < pin.size(); ++k) {
      if (k == 4) continue;
      EXPECT_NE(std::string_view("0123456789ABCDEFGHJKMNPQRSTVWXYZ").find(pin[k]),
                std::string_view::npos)
          << pin;
    }
  }
  const std::string banner = claim_pin_banner("FENRA-V3-CODE", "AB12-CD34");
  EXPECT_TRUE(banner.starts_with("\n\u2554"));
  EXPECT_NE(
      banner.find(
          "\u2551    CLAIM PIN: AB12-CD34   (one-time; console-only \u2014 NEVER over HTTP)\n"),
      std::string::npos);
  // The process id in the name keeps test processes running at the same time from sharing a file.
  const auto file =
      std::filesystem::temp_directory_path() / ("claim-pin-" + std::to_string(::getpid()));
  publish_claim_pin("FENRA-V3-CODE", "AB12-CD34", file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file-type bits from the mode. What remains must be read and write for the
  // owner alone, since the file holds the PIN.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Publishing also records the PIN for the running process: this call is given no path.
  EXPECT_EQ(first_run_claim_pin(), std::optional<std::string>("AB12-CD34"));
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace fenra::server::routes::setup

namespace fenra::server::routes::setup {
namespace {

// The setup group answers loopback peers only: any other peer is refused before the handler
// runs, whatever it sends, and nothing is written.
TEST_P(Claim, OnlyLoopbackPeersReachTheClaim) {
  const http::Router router = setup_router(state_);
  // The body sent in this loop is a complete one with the right PIN, so the peer address alone
  // explains the refusal. An IPv4 address mapped into IPv6 and an empty address count as remote
  // too.
  for (const std::string peer : {"192.0.2.10", "::ffff:192.0.2.10", "2001:db8::1", ""}) {
    http::Request request;
    request.method = "POST";
    request.target = request.path = "/v1/setup/root";
    request.body = json::write_compact(body(pin_));
    request.peer_address = peer;
    const http::Response r = router.handle(request);
    EXPECT_EQ(r.status, 403) << peer;
    EXPECT_EQ(r.body, "setup routes are localhost-only (run the wizard on the node's own host)");
  }
  EXPECT_EQ(roots(), 0u);
  EXPECT_EQ(state_.pin->current(), std::optional<std::string>(pin_));
  http::Request local;
  local.method = "POST";
  local.target = local.path = "/v1/setup/root";
  local.body = json::write_compact(body(pin_));
  // The same body is posted twice, so the second peer meets a claimed node. Either status shows
  // that the handler was reached, and the count below confirms that one claim took effect.
  for (const std::string peer : {"127.0.0.1", "::1"}) {
    local.peer_address = peer;
    const http::Response r = router.handle(local);
    EXPECT_TRUE(r.status == 201 || r.status == 409) << peer << " " << r.body;
  }
  EXPECT_EQ(roots(), 1u);
}

}  // namespace
}  // namespace fenra::server::routes::setup

namespace fenra::server::routes::setup {
namespace {

// After a claim at cohort "self", the owner owns the node, but not in the federation; the
// governing binding prefers a federation-scoped one wherever it stands in the list.
TEST_P(Claim, OwnerLookupsAfterAClaim) {
  ASSERT_EQ(claim(body(pin_)).status, 201);
  const auto& directory = *backend_->store().directory();
  EXPECT_EQ(owner_of(directory, kNode), std::optional<std::string>(person_.key_id));
  EXPECT_EQ(owner_of(directory, "no-such-node"), std::nullopt);
  const auto in_federation = owned_nodes_in_federation(directory, person_.key_id);
  // The lookup returns a variant, so the list alternative is asserted before it is read. An empty
  // list here is a real answer: the binding exists, but only at cohort "self".
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(in_federation));
  EXPECT_TRUE(std::get<std::vector<std::string>>(in_federation).empty());

  std::vector<records::Attestation> rows = directory.list_attestations_for(kNode);
  ASSERT_FALSE(rows.empty());
  // The widened copy lives only in this local list, not in the store. It is appended last, so
  // choosing it shows that scope decides and not position.
  records::Attestation widened = rows.front();
  widened.attestation_id = "widened";
  widened.cohort_scope = "federation";
  rows.push_back(widened);
  EXPECT_EQ(select_owner_binding(rows, person_.key_id)->attestation_id, "widened");
  EXPECT_EQ(select_owner_binding(rows, "someone-else"), std::nullopt);
}

}  // namespace
}  // namespace fenra::server::routes::setup
