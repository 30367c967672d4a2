// The owner's sideband writes and the short authentication string route, through the peers
// router over real stores: who may write (an owned node, the owner's session, a known peer, in
// that order), what malformed bodies answer, that each write changes only its own members and
// what the SAS read shows of them, and the SAS route's refusals over a scripted directory.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "server/tests/auth_backends.hpp"
#include "node/config_plane/config_plane.hpp"
#include "engine/tests/test_signers.hpp"
#include "routes/federation/peers/peers_routes.hpp"
#include "routes/federation/peers/sideband.hpp"
#include "routes/federation/peers/sideband_writes.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/edge/sas.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "server/tests/owner_node_fixture.hpp"

namespace fenra::server::routes::federation::peers {
namespace {

namespace json = base::json;
namespace log = base::log;

// The tests compare this text whole, so a change to the route's wording has to be made here as
// well.
constexpr const char* kUnowned =
    "this node has no responsible party (owner-binding) \u2014 peer sideband writes refused (VR "
    "3.2 / VR 1.13.5). Claim ownership first via POST /v1/setup/root.";

// Uses the JSON writer rather than joining strings, so quotes and control characters in a message
// are escaped before the comparison with a response body.
std::string error_body(const std::string& message) {
  json::Object body;
  body.push_back("error", json::Value(message));
  return json::write_compact(json::Value(std::move(body)));
}

// Target and path get the same text, so these requests carry no query. With no authorization
// given, the header is left out altogether, which is a different case from a header with a blank
// token.
http::Request request_of(std::string method, std::string path, std::string body,
                         std::optional<std::string> authorization) {
  http::Request request;
  request.method = std::move(method);
  request.target = request.path = std::move(path);
  request.body = std::move(body);
  request.peer_address = "192.0.2.9";
  if (authorization) request.headers.emplace_back("authorization", *authorization);
  return request;
}

// Copies the signer's public key into the fixed-size array that the SAS functions take. The key
// must not be longer than that array.
edge::SasKey key_of(const keyring::HardwareSigner& signer) {
  const auto bytes = signer.public_key();
  edge::SasKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// A node over one store holding its own key, an owner's user key, a peer and the owner's
// accounts; owned only once own() ran.
class SidebandWrites : public ::testing::TestWithParam<std::string> {
 protected:
  // Runs each test against the backend named by the parameter. Snapshots are cleared first because
  // they live outside the fixture and could otherwise carry over from an earlier test in the same
  // process.
  void SetUp() override {
    node::config_plane::clear_config_snapshots();
    opened_ = std::make_unique<node::sign_in::test::OpenedBackend>(GetParam());
    if (!opened_->available()) {
      // A missing PostgreSQL server is a skip on a developer's machine but a failure under CI, so
      // the run there cannot pass without covering that store. Both macros return from SetUp,
      // leaving the plane and router unset, and the test body does not run.
      if (std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
      GTEST_SKIP() << "no PostgreSQL test server in this run";
    }
    auto plane = std::make_shared<node::config_plane::ConfigPlane>();
    plane->services.directory = opened_->store().directory();
    // The callback needs the concrete backend, so each branch captures a raw pointer to it. These
    // pointers stay valid only as long as opened_ does.
    if (opened_->postgres()) {
      plane->set_node_key_id = [pg = opened_->postgres()](const std::string& k) {
        pg->set_node_key_id(k);
      };
    } else {
      plane->set_node_key_id = [db = opened_->sqlite()](const std::string& k) {
        db->set_node_key_id(k);
      };
    }
    // The plane refers to itself here, so the object has to stay at one address; a copy of it
    // would still point at the first one.
    plane->identity = plane.get();
    plane->services.local_signer = node_.local;
    plane->services.classical_signer = node_.classical;
    // Only the node passes the real callback. The owner and the peer pass one that does nothing,
    // so registering them cannot replace the node's own key id in the store.
    node_id_ = register_as(plane->services, plane->set_node_key_id, node_, "node");
    owner_id_ = register_as(
        plane->services, [](const std::string&) {}, owner_, "user");
    peer_id_ = register_as(
        plane->services, [](const std::string&) {}, peer_, "agent");
    // One account per role: the gate must accept root-1 and refuse the other two, although their
    // sessions are just as valid.
    const node::sign_in::WaCertStore& certs = opened_->store();
    certs.upsert_wa_cert(node::sign_in::test::make_cert("root-1", "Owner", engine::lens::WaRole::root));
    certs.upsert_wa_cert(
        node::sign_in::test::make_cert("auth-1", "Authority", engine::lens::WaRole::authority));
    certs.upsert_wa_cert(node::sign_in::test::make_cert("obs-1", "Viewer", engine::lens::WaRole::observer));

    state_ = std::make_shared<PeersState>();
    state_->directory = plane->services.directory;
    state_->plane = plane;
    // The deleter does nothing because opened_ owns the store; an ordinary deleter would destroy
    // it a second time.
    state_->certs = std::shared_ptr<const node::sign_in::WaCertStore>(&opened_->store(),
                                                             [](const node::sign_in::WaCertStore*) {});
    // Captures the signer itself rather than the fixture, so the callback does not depend on this
    // object.
    state_->local_public_key = [signer = node_.classical] { return signer->public_key(); };
    // Moved only after state_ took its own reference, so the routes and the test helpers work on
    // the same plane. From here on the fixture sees it as const.
    plane_ = std::move(plane);
    router_ = federation_peers_router(state_);
  }
  void TearDown() override { node::config_plane::clear_config_snapshots(); }

  // Registers one identity in the shared store and returns its federation key id. It works on a
  // copy of the services with the signers swapped, so the base keeps the node's signers for the
  // next call.
  static std::string register_as(const engine::EngineServices& base,
                                 const engine::SetNodeKeyId& slot,
                                 const engine::test::Identity& identity, std::string type) {
    engine::EngineServices services = base;
    services.local_signer = identity.local;
    services.classical_signer = identity.classical;
    engine::SelfKeyRegistration registration;
    registration.identity_type = std::move(type);
    registration.identity_ref = identity.local->key_id();
    log::Capture quiet;
    return engine::register_self_federation_key(services, slot, registration);
  }

  // The owner binds this node: a delegation for the purpose "owner_binding", signed by the owner,
  // carrying the infrastructure scope a delegation to a node is held to.
  void own() {
    engine::EngineServices services = plane_->services;
    // The signers were swapped for the owner's above, because the delegation has to come from the
    // owner's key. Emitting it with the node's services would have the node vouch for itself.
    services.local_signer = owner_.local;
    services.classical_signer = owner_.classical;
    records::EmitAttestationInput input = engine::emit_input(
        "delegates_to",
        codecs::read_envelope_core(
            json::parse(R"({"delegation_purpose":"owner_binding","scope":["infra:serve"]})")),
        "federation");
    // The attested key is the node's registered id, which ties the delegation to this node and not
    // to the peer held in the same store.
    input.attested_key_id = node_id_;
    log::Capture quiet;
    engine::emit_attestation(services, *owner_.local, std::move(input), {});
  }

  // Sends one request through the real router with log output captured. Authorization is absent by
  // default, so a write made this way without a token shows what an anonymous caller gets.
  http::Response call(const std::string& method, const std::string& path, std::string body = "",
                      std::optional<std::string> authorization = std::nullopt) {
    log::Capture quiet;
    return router_.handle(request_of(method, path, std::move(body), std::move(authorization)));
  }
  // Sends a write as the owner, to the known peer when no key id is given. Tests that use it must
  // call own() first, or the answer is the 403 of an unowned node.
  http::Response put(const std::string& route, std::string body, const std::string& key_id = "") {
    return call("PUT", "/v1/federation/peers/" + (key_id.empty() ? peer_id_ : key_id) + "/" + route,
                std::move(body), owner_bearer());
  }
  // Mints a new session at each call, for the one account that holds the root role.
  static std::string owner_bearer() { return "Bearer " + node::sign_in::mint_session_token("root-1"); }
  // Reads the sideband from the configuration plane instead of a route, so a test sees what was
  // stored and not what the response claimed. An empty result means no entry exists. If the read
  // itself failed, std::get throws and ends the test.
  std::optional<PeerSideband> stored(const std::string& key_id) {
    auto read = read_peer_sideband(*plane_, key_id);
    EXPECT_TRUE(std::holds_alternative<std::optional<PeerSideband>>(read));
    return std::get<std::optional<PeerSideband>>(read);
  }
  // Reads the peer's SAS without a bearer, which this route allows. Writing the parsed body back
  // in sorted order must give the same bytes, so the member order of the response is checked on
  // each use. The result is a copy because the parsed body ends with this function.
  json::Value sas_data() {
    const http::Response response = call("GET", "/v1/federation/peers/" + peer_id_ + "/sas");
    EXPECT_EQ(response.status, 200) << response.body;
    const json::Value body = json::parse(response.body);
    EXPECT_EQ(json::write_compact_sorted(body), response.body);
    return *body.find("data");
  }

  engine::test::Identity node_ = engine::test::make_identity("sidebandnode", 0x21);
  engine::test::Identity owner_ = engine::test::make_identity("sidebandowner", 0x23);
  engine::test::Identity peer_ = engine::test::make_identity("sidebandpeer", 0x25);
  // Declared before the plane, the state and the router, and so destroyed after them. That keeps
  // the store alive for the raw pointers they hold.
  std::unique_ptr<node::sign_in::test::OpenedBackend> opened_;
  std::shared_ptr<const node::config_plane::ConfigPlane> plane_;
  std::shared_ptr<PeersState> state_;
  http::Router router_;
  std::string node_id_, owner_id_, peer_id_;
};

// The node is never owned here. Sending a bad body both without a bearer and with a valid one must
// give the same 403, which shows that ownership is decided before the header or the body matters.
TEST_P(SidebandWrites, AnUnownedNodeRefusesEveryWriteBeforeReadingTheBearer) {
  for (const char* route : {"trust", "appearance", "sas"}) {
    for (const std::optional<std::string>& authorization :
         {std::optional<std::string>(), std::optional<std::string>(owner_bearer())}) {
      const http::Response response =
          call("PUT", "/v1/federation/peers/" + peer_id_ + "/" + route, "not json", authorization);
      EXPECT_EQ(response.status, 403) << route;
      EXPECT_EQ(response.body, error_body(kUnowned)) << route;
    }
  }
  // None of the six refused requests may leave an entry behind.
  EXPECT_EQ(stored(peer_id_), std::nullopt);
}

// Each case fails at one step of the gate: 401 for the session, 403 for the role, 404 for the
// peer.
TEST_P(SidebandWrites, TheGateAdmitsOnlyTheOwnersSessionAndAKnownPeer) {
  own();
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    std::string key_id;  // empty: the known peer
    int status;
    std::string body;
  };
  const std::string owner = owner_bearer();
  // The scheme is matched exactly, so "bearer" counts as no token at all. A blank token after
  // "Bearer" does count as a token and fails one step later, as an invalid session.
  const std::vector<Case> cases = {
      {"no header", std::nullopt, "", 401, error_body("missing bearer session token")},
      {"lower-case scheme", "bearer " + node::sign_in::mint_session_token("root-1"), "", 401,
       error_body("missing bearer session token")},
      {"another scheme", "Basic cm9vdDpwdw==", "", 401, error_body("missing bearer session token")},
      {"blank token", "Bearer    ", "", 401, error_body("invalid or expired session")},
      {"never issued", "Bearer sess:forged", "", 401, error_body("invalid or expired session")},
      {"authority", "Bearer " + node::sign_in::mint_session_token("auth-1"), "", 403,
       error_body("federation peer sideband writes require the owner (SYSTEM_ADMIN) role")},
      {"observer", "Bearer " + node::sign_in::mint_session_token("obs-1"), "", 403,
       error_body("federation peer sideband writes require the owner (SYSTEM_ADMIN) role")},
      // An unknown peer is refused before its (malformed) body is looked at.
      {"unknown peer", owner, "ghost-peer", 404,
       R"({"detail":"peer ghost-peer is not in the federation directory","error":"PEER_NOT_FOUND","key_id":"ghost-peer"})"},
  };
  for (const Case& c : cases) {
    for (const char* route : {"trust", "appearance", "sas"}) {
      const std::string key_id = c.key_id.empty() ? peer_id_ : c.key_id;
      // The body is a lone brace in every case. A gate that parsed it too early would answer 400
      // instead of the expected status.
      const http::Response response =
          call("PUT", "/v1/federation/peers/" + key_id + "/" + route, "{", c.authorization);
      EXPECT_EQ(response.status, c.status) << c.name << " " << route;
      EXPECT_EQ(response.body, c.body) << c.name << " " << route;
    }
  }
  EXPECT_EQ(stored(peer_id_), std::nullopt);
  EXPECT_EQ(stored("ghost-peer"), std::nullopt);
}

// Covers two kinds of refusal: bodies the parser rejects, and a well-formed trust word outside the
// allowed four. The first get the "bad request: " prefix, the second a message that quotes the
// value.
TEST_P(SidebandWrites, MalformedBodiesAreRefusedAndStoreNothing) {
  own();
  struct Case {
    const char* route;
    std::string body;
    std::string error;  // the whole message, or its start when `prefix`
    bool prefix;
  };
  // Unknown and duplicate members are errors rather than ignored, and trust words are
  // case-sensitive: "Trusted" is refused. A null appearance is refused too, so it is not a way to
  // clear the stored one.
  const std::vector<Case> cases = {
      {"trust", "", "bad request: EOF while parsing a value", true},
      {"trust", R"({"trust":"trusted","extra":1})",
       "bad request: unknown field `extra`, expected `trust`", true},
      {"trust", R"({"trust":"trusted","trust":"blocked"})", "bad request: duplicate field `trust`",
       true},
      {"trust", R"({})", "bad request: missing field `trust`", true},
      {"trust", R"({"trust":"trusted"} x)", "bad request: trailing characters", true},
      {"trust", R"({"trust":"Trusted"})",
       R"(trust must be one of trusted|untrusted|blocked|unknown: got "Trusted")", false},
      {"trust", "{\"trust\":\"a\\\"b\\\\c\\n\"}",
       R"(trust must be one of trusted|untrusted|blocked|unknown: got "a\"b\\c\n")", false},
      {"appearance", R"({"appearance":null})", "bad request: invalid type: null", true},
      {"appearance", R"({"appearance":{"shape":"round"}})",
       "bad request: unknown field `shape`, expected one of `icon`, `fg_color`, `bg_color`", true},
      {"sas", R"({"verified":"yes"})",
       "bad request: invalid type: string \"yes\", expected a boolean", true},
      {"sas", R"({"verified":true,"at":"now"})",
       "bad request: unknown field `at`, expected `verified`", true},
  };
  for (const Case& c : cases) {
    const http::Response response = put(c.route, c.body);
    EXPECT_EQ(response.status, 400) << c.route << " " << c.body;
    const json::Value body = json::parse(response.body);
    const std::string error = body.find("error")->as_string();
    if (c.prefix) {
      EXPECT_TRUE(error.starts_with(c.error)) << c.body << " -> " << error;
      // The parser's faults name where they stand.
      EXPECT_NE(error.find(" at line "), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, c.error) << c.body;
    }
  }
  // Checked once after all cases, since a single write that slipped through would still be visible
  // here.
  EXPECT_EQ(stored(peer_id_), std::nullopt);
}

// The writes build on each other, so their order matters: later steps check that what earlier ones
// stored is still there.
TEST_P(SidebandWrites, EachWriteChangesOnlyItsMembersAndTheSasReadShowsThem) {
  own();
  // Before any write: no sideband at all.
  json::Value data = sas_data();
  // The members are present and null, not missing; find would otherwise return a null pointer
  // here.
  EXPECT_TRUE(data.find("verified")->is_null());
  EXPECT_TRUE(data.find("verified_at")->is_null());

  http::Response response =
      put("appearance", R"({"appearance":{"icon":"star","fg_color":"#fff"}})");
  ASSERT_EQ(response.status, 200) << response.body;
  // The colour that was not sent is left out rather than written as null, and the members come
  // back in alphabetical order although icon was sent first.
  EXPECT_EQ(json::write_compact(*json::parse(response.body).find("data")->find("appearance")),
            R"({"fg_color":"#fff","icon":"star"})");

  // Taken before the request, so the stamp in the answer cannot be earlier. Only whole seconds are
  // compared, which keeps the check independent of how finely the stamp is written.
  const base::Instant before = base::Instant::now();
  response = put("sas", R"({"verified":true})");
  ASSERT_EQ(response.status, 200) << response.body;
  const json::Value confirmed = json::parse(response.body);
  EXPECT_EQ(json::write_compact_sorted(confirmed), response.body);
  const json::Value& sas = *confirmed.find("data");
  EXPECT_EQ(sas.find("key_id")->as_string(), peer_id_);
  EXPECT_TRUE(sas.find("verified")->as_bool());
  const std::string verified_at = sas.find("verified_at")->as_string();
  // UTC is written as a numeric offset here, not as "Z".
  EXPECT_TRUE(verified_at.ends_with("+00:00")) << verified_at;
  EXPECT_GE(base::parse_rfc3339(verified_at).seconds, before.seconds) << verified_at;

  // A trust change keeps the appearance and the confirmation; the row shows both.
  response = put("trust", R"(["blocked"])");  // the array form
  ASSERT_EQ(response.status, 200) << response.body;
  const json::Value row = *json::parse(response.body).find("data");
  EXPECT_EQ(row.find("key_id")->as_string(), peer_id_);
  EXPECT_EQ(row.find("trust")->as_string(), "blocked");
  EXPECT_EQ(json::write_compact(*row.find("appearance")), R"({"fg_color":"#fff","icon":"star"})");
  std::optional<PeerSideband> now = stored(peer_id_);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->trust, "blocked");
  EXPECT_EQ(now->sas_verified, true);
  // The stored time is the same text the confirmation answered, so the trust write did not stamp
  // it again.
  EXPECT_EQ(now->sas_verified_at, verified_at);
  data = sas_data();
  EXPECT_TRUE(data.find("verified")->as_bool());
  EXPECT_EQ(data.find("verified_at")->as_string(), verified_at);

  // An appearance holding only an icon replaces the stored one whole.
  response = put("appearance", R"({"appearance":{"icon":"moon"}})");
  ASSERT_EQ(response.status, 200) << response.body;
  // The earlier fg_color is gone: an appearance is not merged member by member, so a caller has to
  // send every part it wants to keep.
  EXPECT_EQ(stored(peer_id_)->appearance,
            (PeerAppearance{.icon = "moon", .fg_color = std::nullopt, .bg_color = std::nullopt}));

  // A withdrawn confirmation stores false and no time.
  response = put("sas", R"({"verified":false})");
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.body,
            R"({"data":{"key_id":")" + peer_id_ + R"(","verified":false,"verified_at":null}})");
  now = stored(peer_id_);
  // False is a stored answer of its own, distinct from the null of a peer that was never
  // confirmed.
  EXPECT_EQ(now->sas_verified, false);
  EXPECT_EQ(now->sas_verified_at, std::nullopt);
  EXPECT_EQ(now->trust, "blocked");
  data = sas_data();
  EXPECT_FALSE(data.find("verified")->as_bool());
  EXPECT_TRUE(data.find("verified_at")->is_null());

  // The entry records who wrote it.
  const auto entry = node::config_plane::read_config_value(*plane_, sideband_key(peer_id_));
  ASSERT_TRUE(entry);
  // The name comes from the session's account, not from the node or its key.
  EXPECT_EQ(entry->updated_by, "root-1");
}

// This test never calls own(): reading the string needs neither an owner nor a session.
TEST_P(SidebandWrites, TheSasReadIsTheDerivationOfBothKeysAndIsSymmetric) {
  const json::Value data = sas_data();
  const edge::SasKey local = key_of(*node_.classical);
  const edge::SasKey peer = key_of(*peer_.classical);
  json::Array words;
  // The peer's key is passed first and the node's second. The route's answer must match either
  // way, since two nodes comparing their strings each see the other as the peer.
  for (const std::string& word : edge::sas_words(peer, local, 5))
    words.push_back(json::Value(word));
  EXPECT_EQ(json::write_compact(*data.find("words")), json::write_compact(json::Value(words)));
  EXPECT_EQ(data.find("digits")->as_string(), edge::sas_digits(peer, local, 6));
  // The digits are text, so a leading zero is kept and the length is always six.
  EXPECT_EQ(data.find("digits")->as_string().size(), 6u);
  EXPECT_EQ(data.find("key_id")->as_string(), peer_id_);
  // A second read answers the same.
  EXPECT_EQ(json::write_compact(sas_data()), json::write_compact(data));

  // A sideband holding only a trust word: both verification members null.
  PeerSideband trust_only;
  trust_only.trust = "trusted";
  {
    log::Capture quiet;
    // Written straight to the plane because the route would refuse an unowned node. A result that
    // tests false means the write succeeded.
    ASSERT_FALSE(write_peer_sideband(*plane_, peer_id_, trust_only, "owner-session"));
  }
  EXPECT_TRUE(sas_data().find("verified")->is_null());
  EXPECT_TRUE(sas_data().find("verified_at")->is_null());

  const http::Response missing = call("GET", "/v1/federation/peers/ghost-peer/sas");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body,
            R"({"detail":"peer key_id not found in federation directory: ghost-peer",)"
            R"("error":"PEER_SAS_UNAVAILABLE","key_id":"ghost-peer"})");
}

// Each name goes to the fixture as its parameter, so every test of the fixture runs once per
// store.
INSTANTIATE_TEST_SUITE_P(Stores, SidebandWrites,
                         ::testing::Values("sqlite_memory", "sqlite_file", "postgres"));

// ---- the SAS read's refusals, over a scripted directory ----

class ScriptedKeys : public test::OwnerDirectory {
 public:
  std::optional<std::string> stored_key;  // the peer's pubkey_ed25519_base64
  bool down = false;                      // every key lookup fails
  std::string down_for;                   // only this key's lookup fails

  // Failures are decided before the stored key is looked at, so a usable key does not hide a store
  // that is down. Keys other than peer-k fall through to the base class, which lets the owner
  // binding still be found. The emptiness test keeps an unset down_for from matching a lookup with
  // an empty id.
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    if (down || (!down_for.empty() && key_id == down_for)) {
      throw records::FederationError::backend("keys unreadable");
    }
    if (key_id == "peer-k" && stored_key) {
      records::KeyRecord record;
      record.key_id = "peer-k";
      record.pubkey_ed25519_base64 = *stored_key;
      record.identity_type = "agent";
      return record;
    }
    return OwnerDirectory::lookup_public_key(key_id);
  }
};

TEST(PeerSasRefusals, NameTheKeyThatCannotBeUsed) {
  const std::string good = base::base64_encode(std::vector<std::uint8_t>(32, 7));
  // The lambdas below hold this by reference, so it has to outlive the loop over the cases.
  const std::vector<std::uint8_t> local_good(32, 9);
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    bool down;
    // May be empty, as in the "no signer" case. Calling an empty std::function throws, and the
    // expected message shows that the route reports the absence in its own words.
    std::function<std::vector<std::uint8_t>()> local;
    int status;
    std::string error;  // empty: the 200 answer
  };
  // Keys one byte short and one byte long are both refused, so the length is compared for equality
  // and not just as a minimum. The local key is held to the same 32 bytes but gets its own
  // message, which tells the operator which side is at fault.
  const std::vector<Case> cases = {
      {"31 bytes", base::base64_encode(std::vector<std::uint8_t>(31, 7)), false,
       [&] { return local_good; }, 503, "peer pubkey is not a 32-byte Ed25519 key"},
      {"33 bytes", base::base64_encode(std::vector<std::uint8_t>(33, 7)), false,
       [&] { return local_good; }, 503, "peer pubkey is not a 32-byte Ed25519 key"},
      {"not base64", "pk-peer-k", false, [&] { return local_good; }, 503,
       "peer pubkey is not a 32-byte Ed25519 key"},
      {"url-safe alphabet", "_____________________________________________w==", false,
       [&] { return local_good; }, 503, "peer pubkey is not a 32-byte Ed25519 key"},
      {"store down", good, true, [&] { return local_good; }, 503,
       "store: backend: keys unreadable"},
      {"signer fails", good, false,
       []() -> std::vector<std::uint8_t> { throw std::runtime_error("token removed"); }, 503,
       "local signer public_key: token removed"},
      {"signer without an Ed25519 half", good, false,
       [] { return std::vector<std::uint8_t>(65, 4); }, 503,
       "local pubkey must be 32 bytes for SAS derivation"},
      {"no signer", good, false, nullptr, 503,
       "local signer public_key: this node has no Ed25519 signer"},
      {"usable", good, false, [&] { return local_good; }, 200, ""},
  };
  for (const Case& c : cases) {
    auto directory = std::make_shared<ScriptedKeys>();
    directory->stored_key = c.stored;
    directory->down = c.down;
    // The plane gets a directory but no signers. The local key reaches the handler only through
    // local_public_key, so each case controls it fully.
    auto plane = std::make_shared<node::config_plane::ConfigPlane>();
    plane->services.directory = directory;
    PeersState state;
    state.directory = directory;
    state.plane = plane;
    state.local_public_key = c.local;
    log::Capture quiet;
    // Calls the handler itself, without a router, so no request or path is needed.
    const http::Response response = get_peer_sas(state, "peer-k");
    EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
    if (!c.error.empty()) {
      EXPECT_EQ(response.body, error_body(c.error)) << c.name;
      continue;
    }
    // The scripted store has no configuration snapshot: the string stands, unverified.
    const json::Value data = *json::parse(response.body).find("data");
    EXPECT_TRUE(data.find("verified")->is_null()) << response.body;
    EXPECT_TRUE(data.find("verified_at")->is_null()) << response.body;
    edge::SasKey local{};
    edge::SasKey peer{};
    // The fill values repeat those of the two good keys above: 9 for the node, 7 for the peer.
    local.fill(9);
    peer.fill(7);
    EXPECT_EQ(data.find("digits")->as_string(), edge::sas_digits(local, peer, 6));
  }
}

// The gate's faults of the node and its stores, in step order: the node's identity, the session
// store, the directory. None is the caller's 401 or 403.
TEST(SidebandWriteGate, NodeAndStoreFaultsAnswer503InStepOrder) {
  const engine::test::Identity node = engine::test::make_identity("gatenode", 0x27);
  engine::EngineServices services;
  services.local_signer = node.local;
  services.classical_signer = node.classical;
  // Worked out from the signers alone, without registering the node. The owner binding below must
  // name this very id, or the gate would stop at "unowned" before reaching the stores.
  const std::string node_id = engine::federation_key_id_of(services);
  // One in-memory database serves all cases. The lambda limits the log capture to the opening.
  auto sqlite = [] {
    log::Capture quiet;
    return store::sqlite::open("sqlite::memory:", true);
  }();

  struct Case {
    const char* name;
    bool with_identity;
    bool certs_broken;
    bool peer_down;
    std::string error_start;
  };
  // Each case breaks one thing and leaves the steps before it working, so the start of the message
  // shows which step answered.
  const std::vector<Case> cases = {
      {"no identity", false, false, false,
       "This node cannot resolve the identity its own signer uses"},
      {"session store unreadable", true, true, false, "store: "},
      {"directory unreadable for the peer", true, false, true, "store: backend: keys unreadable"},
  };
  for (const Case& c : cases) {
    auto directory = std::make_shared<ScriptedKeys>();
    directory->stored_key = base::base64_encode(std::vector<std::uint8_t>(32, 7));
    // Only the peer's lookup fails. Taking the whole directory down could stop the gate earlier
    // and leave its last step untested.
    directory->down_for = c.peer_down ? "peer-k" : "";
    test::bind_owner(*directory, "federation", node_id);
    auto plane = std::make_shared<node::config_plane::ConfigPlane>();
    plane->services = c.with_identity ? services : engine::EngineServices{};
    // Set after the services are assigned, because that assignment replaces the whole struct and
    // would wipe the directory.
    plane->services.directory = directory;
    PeersState state;
    state.directory = directory;
    state.plane = plane;
    // A store built on null pointers stands for one that cannot be read; the expected answer is an
    // error of the store, not a refused session.
    state.certs = c.certs_broken ? std::make_shared<node::sign_in::WaCertStore>(nullptr, nullptr)
                                 : test::owner_cert_store(sqlite, directory);
    log::Capture quiet;
    // Body and bearer are both valid, so no refusal can be blamed on the caller.
    const http::Response response =
        put_peer_sas(state, "peer-k",
                     request_of("PUT", "/v1/federation/peers/peer-k/sas", R"({"verified":true})",
                                "Bearer " + node::sign_in::mint_session_token("root-1")));
    EXPECT_EQ(response.status, 503) << c.name << ": " << response.body;
    const std::string error = json::parse(response.body).find("error")->as_string();
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.name << ": " << error;
  }
}

TEST(TrustRefusal, QuotesTheValueAsALiteral) {
  EXPECT_EQ(quoted_literal("Trusted"), "\"Trusted\"");
  EXPECT_EQ(quoted_literal("a\"b\\c"), R"("a\"b\\c")");
  // The length is passed because the text contains a zero byte, which would otherwise end the
  // string after three characters. Escape has no short form and is written in hex without leading
  // zeros.
  EXPECT_EQ(quoted_literal(std::string("\n\r\t\0\x1b", 5)), R"("\n\r\t\0\u{1b}")");
  // Printable text outside ASCII is copied as it is, so the two bytes of the accented letter must
  // stay together.
  EXPECT_EQ(quoted_literal("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  // A C1 control is a control character too: escaped, not copied.
  EXPECT_EQ(quoted_literal("a\xc2\x85"), R"("a\u{85}")");
}

}  // namespace
}  // namespace fenra::server::routes::federation::peers
