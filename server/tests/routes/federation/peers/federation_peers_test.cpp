// The federation peers surface: the sideband's JSON forms and its round trip through the
// configuration plane, the peer row and its canonical verdict, the allegiance facts as the
// carry reads them, and the three read routes through the router over every store kind (and
// over a scripted directory where a store fault or a bound has to be shown).

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "node/identity_pins.hpp"
#include "server/tests/auth_backends.hpp"
#include "node/config_plane/config_plane.hpp"
#include "engine/tests/test_signers.hpp"
#include "node/federation/allegiance_facts.hpp"
#include "routes/federation/peers/peer_row.hpp"
#include "routes/federation/peers/peers_routes.hpp"
#include "routes/federation/peers/sideband.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/admission/principal.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/withdrawal.hpp"
#include "fenra/store/memory/backend.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "server/tests/owner_node_fixture.hpp"
#include "node/trust_root/acceptance.hpp"

namespace fenra::server::routes::federation::peers {
namespace {

namespace json = base::json;
namespace log = base::log;

// Checks the peers surface from its parts outward: sidebands are written and read, rows are built
// from key records, allegiance facts are parsed, and then the routes are called through the router
// and their JSON compared. PeersRoutes repeats its tests for each store kind with keys registered
// by the engine, so data passes through the same plane and directory the routes use. PeersFaults
// puts ScriptedPeers in their place, whose fields decide what is held and what fails. Both
// fixtures clear the configuration snapshots before and after a test, so that one test's entries
// do not reach the next.
json::Value parsed(const std::string& text) { return json::parse(text); }

std::string compact(const json::Value& value) { return json::write_compact(value); }

// Returns the message of a thrown std::exception. An empty result stands for no throw, which is
// how the table of allegiance cases tells a read from a refusal.
std::string read_error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Matches by prefix, so a message that ends in a varying error text can still be found by its
// fixed start. The events are copies and outlast the capture.
std::vector<log::Event> events_of(const log::Capture& capture, std::string_view message) {
  std::vector<log::Event> out;
  for (const log::Event& e : capture.events()) {
    if (e.message.starts_with(message)) out.push_back(e);
  }
  return out;
}

// A field without a value and a field that is not there give two different markers, so a failed
// comparison says which of them happened.
std::string field(const log::Event& e, std::string_view name) {
  for (const log::EventField& f : e.fields) {
    if (f.name == name) return f.value.value_or("<null>");
  }
  return "<no field>";
}

http::Response get(const http::Router& router, std::string path) {
  http::Request request;
  request.method = "GET";
  // The assignment runs from the right: path is moved into request.path, and target is then copied
  // from that. Both hold the same text.
  request.target = request.path = std::move(path);
  request.peer_address = "192.0.2.9";  // the read routes answer any caller
  return router.handle(std::move(request));
}

// ---- the sideband's JSON forms ----

TEST(PeerSidebandForms, WrittenWithOnlyPresentMembersInByteOrder) {
  PeerSideband sideband;
  EXPECT_EQ(compact(sideband_value(sideband)), "{}");
  sideband.trust = "blocked";
  sideband.sas_verified = true;
  sideband.sas_verified_at = "2025-03-01T10:20:30.250+00:00";
  // The unset fg_color is left out of the written form altogether. A peer row differs here: it
  // writes an absent appearance as null.
  sideband.appearance =
      PeerAppearance{.icon = "star", .fg_color = std::nullopt, .bg_color = "#000"};
  EXPECT_EQ(compact(sideband_value(sideband)),
            R"({"appearance":{"bg_color":"#000","icon":"star"},"sas_verified":true,)"
            R"("sas_verified_at":"2025-03-01T10:20:30.250+00:00","trust":"blocked"})");
  // An appearance that is present but empty is written as an empty object, so it can be told from
  // an absent one.
  EXPECT_EQ(compact(appearance_value(PeerAppearance{})), "{}");
  // The key id follows the prefix unescaped, with its dots, colon and capital letter kept. Whether
  // such a key can be stored is for the plane to decide on writing.
  EXPECT_EQ(sideband_key("a.b:c-D"), "federation.peer_sideband.a.b:c-D");
}

TEST(PeerSidebandForms, ReadingTakesNullAsAbsentAndRefusesForeignAppearanceMembers) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<PeerSideband> read;  // none: refused
  };
  PeerSideband trusted;
  trusted.trust = "trusted";
  PeerSideband styled;
  styled.appearance = PeerAppearance{.icon = std::nullopt, .fg_color = "red", .bg_color = "x"};
  // A false sas_verified is a value in its own right and not the same as none. In the array form
  // it stands third, after trust and appearance and before sas_verified_at.
  PeerSideband verified;
  verified.sas_verified = false;
  // Unknown members are skipped at the top level but refused inside appearance. The array form
  // needs exactly four elements, with null for an absent one: three or five are refused.
  const std::vector<Case> cases = {
      {"extra top-level member ignored", R"({"trust":"trusted","later":[1]})", trusted},
      {"null reads as absent", R"({"trust":"trusted","sas_verified":null,"appearance":null})",
       trusted},
      {"appearance members", R"({"appearance":{"fg_color":"red","bg_color":"x","icon":null}})",
       styled},
      {"array form", R"([null,null,false,null])", verified},
      {"trust of another type", R"({"trust":5})", std::nullopt},
      {"sas_verified as text", R"({"sas_verified":"yes"})", std::nullopt},
      {"foreign appearance member", R"({"trust":"trusted","appearance":{"shape":"round"}})",
       std::nullopt},
      {"foreign member in the array form's appearance", R"([null,{"shape":1},null,null])",
       std::nullopt},
      {"short array", R"(["trusted",null,null])", std::nullopt},
      {"long array", R"(["trusted",null,null,null,null])", std::nullopt},
      {"not a record", R"("trusted")", std::nullopt},
  };
  for (const Case& c : cases) {
    // Stays empty when read_sideband throws, so one comparison covers both kinds of case: an
    // expected value that is refused fails, and so does an expected refusal that is read.
    std::optional<PeerSideband> read;
    try {
      read = read_sideband(parsed(c.json));
    } catch (const std::exception&) {
    }
    EXPECT_EQ(read, c.read) << c.name;
  }
  // The message names the members in the order PeerAppearance declares them, not in the byte order
  // used for writing.
  EXPECT_EQ(read_error([] { read_appearance(parsed(R"({"icon":"i","shape":"round"})")); }),
            "unknown field `shape`, expected one of `icon`, `fg_color`, `bg_color`");
}

// ---- the peer row ----

records::KeyRecord key_record(std::string key_id, std::string identity_type) {
  // Fills what the row, the verdict and the codec tests look at. The ML-DSA key is left unset, so
  // a row built from this record has no member for it until a test sets one.
  records::KeyRecord record;
  record.key_id = std::move(key_id);
  record.pubkey_ed25519_base64 = "ZWQ=";
  record.identity_type = std::move(identity_type);
  record.valid_from = base::parse_rfc3339("2025-01-02T03:04:05Z");
  return record;
}

// Answers the tombstone lookup from a set of withdrawn key ids, or fails it; counts the asks.
class TombstoneDirectory : public node::sign_in::test::GateDirectory {
 public:
  std::set<std::string> withdrawn;
  bool tombstones_down = false;
  // Mutable because the lookup is const in the interface. Tests compare it before and after a
  // call, as it keeps growing over the life of the object.
  mutable int asked = 0;

  std::optional<records::CanonicalWithdrawal> lookup_canonical_withdrawal(
      std::string_view key_id) const override {
    // Counted before the failure switch is looked at, so an ask that throws is counted too.
    ++asked;
    if (tombstones_down) throw records::FederationError::backend("tombstones unreadable");
    if (!withdrawn.contains(std::string(key_id))) return std::nullopt;
    // Just the key id is filled in: in these cases the presence of a tombstone decides, not what
    // it says.
    records::CanonicalWithdrawal tombstone;
    tombstone.key_id = std::string(key_id);
    return tombstone;
  }
};

TEST(PeerRowCanonical, OnlyTheExactTokenWithoutATombstoneIsCanonical) {
  TombstoneDirectory directory;
  directory.withdrawn = {"gone"};
  struct Case {
    const char* key_id;
    const char* identity_type;
    bool canonical;
    bool asks;
  };
  // The type is a comma-separated list whose parts are trimmed and compared whole and by case: "
  // node , canonical " holds the token, while "canonicals" and "Canonical" do not. The tombstone
  // is asked for when the token is there, so "n" costs no lookup and "gone" costs one, which turns
  // its verdict to false.
  const Case cases[] = {
      {"n", "node", false, false},
      {"c", " node , canonical ", true, true},
      {"c2", "canonical", true, true},
      {"plural", "node,canonicals", false, false},
      {"capital", "Canonical", false, false},
      {"gone", "node,canonical", false, true},
  };
  for (const Case& c : cases) {
    const int before = directory.asked;
    EXPECT_EQ(effective_canonical(directory, key_record(c.key_id, c.identity_type)), c.canonical)
        << c.identity_type;
    EXPECT_EQ(directory.asked - before, c.asks ? 1 : 0) << c.identity_type;
  }

  // A store that cannot say reports what the record carries, once per row, with a warning.
  directory.tombstones_down = true;
  log::Capture capture;
  // This key and type gave false in the table above, where its tombstone could be read. The
  // failing lookup is what changes the verdict.
  EXPECT_TRUE(effective_canonical(directory, key_record("gone", "node,canonical")));
  const auto warned = events_of(capture, "could not read the canonical-withdrawal tombstone");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, kLogTarget);
  EXPECT_EQ(field(warned[0], "key_id"), "gone");
  EXPECT_NE(field(warned[0], "error").find("tombstones unreadable"), std::string::npos);
}

TEST(PeerRowBuild, TrustAppearanceAndTimesFromRecordAndSideband) {
  TombstoneDirectory directory;
  records::KeyRecord record = key_record("peer-1", "node");
  const PeerRow bare = build_peer_row(directory, record, nullptr);
  // Absent alias, appearance, last_seen and notes are written as null, but an unset ML-DSA key
  // leaves no member at all. With no sideband, trust falls back to "trusted".
  EXPECT_EQ(compact(peer_row_value(bare)),
            R"({"alias_override":null,"appearance":null,"canonical":false,)"
            R"("first_seen":"2025-01-02T03:04:05+00:00","key_id":"peer-1","last_seen":null,)"
            R"("notes":null,"pubkey_ed25519_base64":"ZWQ=","trust":"trusted"})");

  // Only the SAS facts: nothing of them shows and the trust stays the default.
  PeerSideband verified;
  verified.sas_verified = true;
  verified.sas_verified_at = "2025-01-01T00:00:00+00:00";
  EXPECT_EQ(build_peer_row(directory, record, &verified), bare);

  record.valid_from = base::parse_rfc3339("2025-01-02T03:04:05.000120Z");
  record.pubkey_ml_dsa_65_base64 = "bWw=";
  PeerSideband styled;
  styled.trust = "untrusted";
  styled.appearance = PeerAppearance{};
  const json::Value row = peer_row_value(build_peer_row(directory, record, &styled));
  // The fraction takes the shortest of the forms seen here that holds it: none for a whole second,
  // three digits for .25 as .250, six for .000120.
  EXPECT_EQ(row.find("first_seen")->as_string(), "2025-01-02T03:04:05.000120+00:00");
  EXPECT_EQ(row.find("pubkey_ml_dsa_65_base64")->as_string(), "bWw=");
  EXPECT_EQ(row.find("trust")->as_string(), "untrusted");
  // A sideband with an empty appearance shows as an empty object, where a sideband without one
  // shows as null.
  EXPECT_EQ(compact(*row.find("appearance")), "{}");
  EXPECT_EQ(row_time_text(base::parse_rfc3339("2025-03-01T10:20:30.25Z")),
            "2025-03-01T10:20:30.250+00:00");
}

TEST(PeerRowIdentityGuard, ASignerlessNodeIsRefusedAndTheSurfaceLogged) {
  engine::EngineServices services;  // no signer at all
  log::Capture capture;
  // The answer is a variant: the node's key id, or a response that the route can return as it
  // stands.
  auto refused = require_node_identity(services);
  ASSERT_TRUE(std::holds_alternative<http::Response>(refused));
  const http::Response& response = std::get<http::Response>(refused);
  EXPECT_EQ(response.status, 503);
  const std::string error = parsed(response.body).find("error")->as_string();
  EXPECT_TRUE(error.starts_with(
      "This node cannot resolve the identity its own signer uses, so it will not act or sign "
      "under a guessed one. This is a node-configuration fault, not a fault of the request. ("))
      << error;
  // Start and end are checked but not the cause between the brackets, which comes from the
  // identity lookup and can be worded differently.
  EXPECT_TRUE(error.ends_with(")"));
  const auto logged = events_of(capture, "cannot resolve this node's own signing identity");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "fenra_server::self_identity");
  // The event is logged under the shared self_identity target, so this field is what tells the
  // peers surface from others.
  EXPECT_EQ(field(logged[0], "surface"), "federation_peers");

  // The classical signer alone is enough to resolve an identity; local_signer is still null here.
  // A test that wants a node without identity has to clear both.
  services.classical_signer = engine::test::make_identity("guard", 0x31).classical;
  auto resolved = require_node_identity(services);
  ASSERT_TRUE(std::holds_alternative<std::string>(resolved));
  EXPECT_FALSE(std::get<std::string>(resolved).empty());
}

// ---- the allegiance facts as the carry reads them ----

TEST(AllegianceFactsReading, MissingListsAreEmptyRepeatsAndBadElementsAreRefused) {
  // Text written by the codec, so the cases that embed it follow the record format without a
  // hand-kept copy.
  const std::string record = codecs::write_key_record(key_record("k1", "node"));
  struct Case {
    std::string name;
    std::string json;
    std::size_t records;
    std::string error;  // the start of the refusal; empty: read
  };
  // A key record is read bare or inside an object with a record member, and both give the same key
  // id. The array form holds rows first and key records second, so its empty first list is the
  // rows. A missing list is empty in the object form, but the array form refuses to be short.
  const std::vector<Case> cases = {
      {"empty object", "{}", 0, ""},
      {"other members skipped", R"({"x":{"rows":1},"key_records":[)" + record + "]}", 1, ""},
      {"signed wrapper", R"({"key_records":[{"record":)" + record + "}]}", 1, ""},
      {"array form", "[[]," + ("[" + record + "]") + "]", 1, ""},
      {"rows twice", R"({"rows":[],"rows":[]})", 0, "duplicate field `rows`"},
      {"key_records twice", R"({"key_records":[],"key_records":[]})", 0,
       "duplicate field `key_records`"},
      {"short array", "[[]]", 0, "invalid length 1, expected struct AllegianceFacts"},
      {"not a list", R"({"rows":{}})", 0, "invalid type: map, expected a sequence"},
      {"bad element", R"({"key_records":[{"key_id":1}]})", 0, "invalid type"},
      {"not an object", "5", 0, "invalid type: integer `5`, expected struct AllegianceFacts"},
  };
  for (const Case& c : cases) {
    std::optional<AllegianceFacts> facts;
    const std::string error = read_error([&] {
      json::Reader reader(c.json);
      facts = read_allegiance_facts(reader);
      // Run after the facts are read, so that text left over behind them is refused as well.
      reader.finish();
    });
    if (c.error.empty()) {
      ASSERT_TRUE(facts) << c.name << ": " << error;
      EXPECT_EQ(facts->key_records.size(), c.records) << c.name;
      EXPECT_TRUE(facts->rows.empty()) << c.name;
      if (c.records) {
        EXPECT_EQ(facts->key_records[0].record.key_id, "k1") << c.name;
      }
    } else {
      EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
    }
  }
}

// ---- the routes over every store ----

std::vector<std::string> store_kinds() {
  // The in-memory store is no part of the shared backend list and needs a set-up of its own, so it
  // is added here under a name SetUp checks for.
  std::vector<std::string> kinds = node::sign_in::test::backend_names();
  kinds.push_back("memory");
  return kinds;
}

// A node over one store: its own key registered as a node, its configuration plane, the routes.
class PeersRoutes : public ::testing::TestWithParam<std::string> {
 protected:
  // Chooses the store first, then gives the plane its identity and signers, and registers the
  // node's key last, since registering needs the directory, the signers and the slot in place. The
  // state and the router are built on the finished plane.
  void SetUp() override {
    node::config_plane::clear_config_snapshots();
    auto plane = std::make_shared<node::config_plane::ConfigPlane>();
    if (GetParam() == "memory") {
      auto backend = std::make_shared<store::memory::MemoryBackend>();
      plane->services.directory = store::memory::MemoryDirectory::create(backend);
      // The callback holds a shared pointer to the backend, so the store lives as long as the
      // plane that may call it.
      plane->set_node_key_id = [backend](const std::string& k) { backend->set_node_key_id(k); };
      memory_ = backend;
    } else {
      opened_ = std::make_unique<node::sign_in::test::OpenedBackend>(GetParam());
      // Leaves SetUp at once, with router_ and state_ unfilled. That is harmless because the test
      // body does not run after a skip, while TearDown still does.
      if (!opened_->available()) GTEST_SKIP() << "no PostgreSQL test server in this run";
      plane->services.directory = opened_->store().directory();
      if (opened_->postgres()) {
        // The handle belongs to opened_, a member of the fixture, so it stays usable while the
        // test runs.
        plane->set_node_key_id = [pg = opened_->postgres()](const std::string& k) {
          pg->set_node_key_id(k);
        };
      } else {
        plane->set_node_key_id = [db = opened_->sqlite()](const std::string& k) {
          db->set_node_key_id(k);
        };
      }
    }
    // The address stays right after the std::move below, which moves the shared pointer and not
    // the plane it points to.
    plane->identity = plane.get();
    plane->services.local_signer = node_.local;
    plane->services.classical_signer = node_.classical;
    // The node's own key goes through the store's slot. admit passes a callback that does nothing,
    // so registering a peer does not replace the node's id.
    node_id_ = register_as(plane->services, plane->set_node_key_id, node_, "node");
    state_ = std::make_shared<PeersState>();
    state_->directory = plane->services.directory;
    // Copied before plane is moved from. The routes and the helpers of this fixture then work on
    // one and the same plane.
    state_->plane = plane;
    plane_ = std::move(plane);
    router_ = federation_peers_router(state_);
  }
  void TearDown() override { node::config_plane::clear_config_snapshots(); }

  static std::string register_as(const engine::EngineServices& base,
                                 const engine::SetNodeKeyId& slot,
                                 const engine::test::Identity& identity, std::string type) {
    // A copy again, so registering a peer leaves the plane's own signers alone.
    engine::EngineServices services = base;
    services.local_signer = identity.local;
    services.classical_signer = identity.classical;
    engine::SelfKeyRegistration registration;
    registration.identity_type = std::move(type);
    registration.identity_ref = identity.local->key_id();
    log::Capture quiet;
    return engine::register_self_federation_key(services, slot, registration);
  }
  // Registers a peer under signers of its own, made from the alias and seed. The id it returns is
  // what the directory and the rows use, so tests must keep it and not look a peer up by alias.
  std::string admit(std::string alias, std::uint8_t seed, std::string type) {
    return register_as(
        plane_->services, [](const std::string&) {},
        engine::test::make_identity(std::move(alias), seed), std::move(type));
  }
  const fenra::federation::FederationDirectory& directory() const { return *plane_->services.directory; }
  void write_sideband(const std::string& key_id, const PeerSideband& sideband) {
    log::Capture quiet;
    // A write that succeeds returns no response. A failed ASSERT leaves this helper but not the
    // calling test, which goes on.
    ASSERT_FALSE(write_peer_sideband(*plane_, key_id, sideband, "owner-session"));
  }
  // Goes past the typed sideband writer straight to the plane, which lets a test store JSON that
  // read_sideband refuses.
  void write_raw(const std::string& key, const char* value) {
    log::Capture quiet;
    node::config_plane::write_config_entry(*plane_, key, node::config_plane::ConfigValue::read(parsed(value)),
                                     "owner-session", node::config_plane::ConfigScope::Local);
  }
  // Checks the status but parses the body either way, so a wrong status is reported together with
  // the body.
  json::Value answer(const std::string& path, int status = 200) {
    log::Capture quiet;
    const http::Response response = get(router_, path);
    EXPECT_EQ(response.status, status) << path << ": " << response.body;
    return parsed(response.body);
  }

  engine::test::Identity node_ = engine::test::make_identity("peersnode", 0x11);
  // Set for the SQL stores, with memory_ left null; for the in-memory store it is the other way
  // round.
  std::unique_ptr<node::sign_in::test::OpenedBackend> opened_;
  std::shared_ptr<store::memory::MemoryBackend> memory_;
  std::shared_ptr<const node::config_plane::ConfigPlane> plane_;
  std::shared_ptr<PeersState> state_;
  http::Router router_;
  std::string node_id_;
};

TEST_P(PeersRoutes, ASidebandWriteIsReadBackAndAnUndecodableOneIsNone) {
  // The answer has two layers: a response when the store cannot be read, otherwise an optional
  // that is empty when the key has no usable sideband. The lambda expects the second layer.
  auto read = [&](const std::string& key_id) {
    auto answer = read_peer_sideband(*plane_, key_id);
    EXPECT_TRUE(std::holds_alternative<std::optional<PeerSideband>>(answer));
    return std::get<std::optional<PeerSideband>>(answer);
  };
  EXPECT_EQ(read("peer.with.dots"), std::nullopt);
  PeerSideband sideband;
  sideband.trust = "blocked";
  sideband.appearance =
      PeerAppearance{.icon = "i", .fg_color = std::nullopt, .bg_color = std::nullopt};
  write_sideband("peer.with.dots", sideband);
  EXPECT_EQ(read("peer.with.dots"), sideband);
  const auto stored =
      node::config_plane::read_config_value(*plane_, "federation.peer_sideband.peer.with.dots");
  ASSERT_TRUE(stored);
  // Absent members are not stored as null: the entry holds just what was set, in byte order.
  EXPECT_EQ(stored->value.compact(), R"({"appearance":{"icon":"i"},"trust":"blocked"})");
  EXPECT_EQ(stored->updated_by, "owner-session");

  // Replaces the good entry under the same key. Text that does not decode counts as no sideband,
  // whereas a store that cannot be read is answered with a response.
  write_raw("federation.peer_sideband.peer.with.dots", R"({"trust":7})");
  EXPECT_EQ(read("peer.with.dots"), std::nullopt);

  // The plane refuses a key it cannot name a leaf by; the refusal carries its text.
  log::Capture quiet;
  const auto refused = write_peer_sideband(*plane_, "Upper:Case", sideband, "owner-session");
  ASSERT_TRUE(refused);
  // A refused write answers 500, while a sideband that cannot be read makes the detail route
  // answer 503.
  EXPECT_EQ(refused->status, 500);
  EXPECT_TRUE(parsed(refused->body).find("error")->as_string().starts_with("sideband: "));
}

TEST_P(PeersRoutes, TheListingOrdersTypesThenKeysThenAnnouncesAndJoinsSidebands) {
  // The store already holds one key of type node, the node's own, and the listing leaves it out.
  EXPECT_EQ(get(router_, "/v1/federation/peers").body, R"({"peers":[],"total":0})");

  const std::string agent = admit("peer-agent", 0x21, "agent");
  const std::string node_b = admit("peer-node-b", 0x23, "node");
  const std::string node_a = admit("peer-node-a", 0x25, "node");
  const std::string user = admit("peer-user", 0x27, "user");  // not a listed type
  const std::string early = "announced-early";
  const std::string late = "announced-late";
  // The announced type "node" does not lift this peer into the group of admitted nodes: it is
  // still listed among the announced ones.
  directory().record_announced_peer(early, "ZWFybHk=", std::nullopt, "node",
                                    base::parse_rfc3339("2025-01-01T00:00:00Z"));
  directory().record_announced_peer(late, "bGF0ZQ==", "bWw=", std::nullopt,
                                    base::parse_rfc3339("2025-02-01T00:00:00.250Z"));

  PeerSideband styled;
  styled.trust = "untrusted";
  styled.appearance =
      PeerAppearance{.icon = "star", .fg_color = std::nullopt, .bg_color = std::nullopt};
  write_sideband(agent, styled);
  PeerSideband blocked;
  blocked.trust = "blocked";
  blocked.appearance =
      PeerAppearance{.icon = std::nullopt, .fg_color = "#fff", .bg_color = std::nullopt};
  write_sideband(early, blocked);
  // This entry matches the sideband prefix but belongs to no peer. It must neither add a row nor
  // change one.
  write_raw("federation.peer_sideband.", R"({"trust":"blocked"})");  // the empty key id
  // One entry that does not decode must not spoil the scan: the agent's sideband is still applied.
  write_raw("federation.peer_sideband." + node_a, R"({"trust":["not","text"]})");

  const json::Value listing = answer("/v1/federation/peers");
  const json::Array& peers = listing.find("peers")->as_array();
  std::vector<std::string> order;
  for (const json::Value& row : peers) order.push_back(row.find("key_id")->as_string());
  // The ids come out of registration, so the test sorts the two itself and does not rely on the
  // aliases or on the order of admission.
  const std::string first_node = std::min(node_a, node_b);
  const std::string second_node = std::max(node_a, node_b);
  // Type order comes first, nodes before agents, although "agent" sorts lower and was admitted
  // first. The announced peers follow with the latest first: February before January.
  EXPECT_EQ(order, (std::vector<std::string>{first_node, second_node, agent, late, early}));
  // Two nodes, one agent and two announced peers. The user and the node itself are not counted.
  EXPECT_EQ(compact(*listing.find("total")), "5");
  EXPECT_EQ(compact(listing).find(user), std::string::npos);
  EXPECT_EQ(compact(listing).find(node_id_), std::string::npos);

  // Gives back a copy of the row, or a JSON null when the key is not listed. A pointer found in a
  // returned temporary is good until the end of that statement, so a row read several times is
  // kept in a variable.
  auto row_of = [&](const std::string& key_id) {
    for (const json::Value& row : peers) {
      if (row.find("key_id")->as_string() == key_id) return row;
    }
    return json::Value(nullptr);
  };
  const json::Value admitted = row_of(node_a);  // its sideband does not decode: shown bare
  EXPECT_EQ(admitted.find("trust")->as_string(), "trusted");
  EXPECT_TRUE(admitted.find("appearance")->is_null());
  EXPECT_TRUE(admitted.find("last_seen")->is_null());
  EXPECT_FALSE(admitted.find("canonical")->as_bool());
  EXPECT_EQ(admitted.find("pubkey_ml_dsa_65_base64")->as_string(),
            directory().lookup_public_key(node_a)->pubkey_ml_dsa_65_base64.value());
  EXPECT_EQ(compact(*row_of(agent).find("appearance")), R"({"icon":"star"})");
  EXPECT_EQ(row_of(agent).find("trust")->as_string(), "untrusted");
  // A peer that has just announced itself gets trust "unknown" and a last_seen, where an admitted
  // row says "trusted" and null. After a single announce first_seen and last_seen are the same.
  EXPECT_EQ(compact(row_of(late)),
            R"({"alias_override":null,"appearance":null,"canonical":false,)"
            R"("first_seen":"2025-02-01T00:00:00.250+00:00","key_id":"announced-late",)"
            R"("last_seen":"2025-02-01T00:00:00.250+00:00","notes":null,)"
            R"("pubkey_ed25519_base64":"bGF0ZQ==","pubkey_ml_dsa_65_base64":"bWw=",)"
            R"("trust":"unknown"})");
  // The sideband's trust takes the place of the "unknown" an announced peer starts with.
  EXPECT_EQ(row_of(early).find("trust")->as_string(), "blocked");
  EXPECT_EQ(compact(*row_of(early).find("appearance")), R"({"fg_color":"#fff"})");
  // A null pointer means the member is not there at all, which differs from a member holding null.
  // This peer announced no ML-DSA key.
  EXPECT_EQ(row_of(early).find("pubkey_ml_dsa_65_base64"), nullptr);

  // An admitted key that also announced itself is listed once, at its admitted place.
  directory().record_announced_peer(agent, "ZHVw", std::nullopt, std::nullopt,
                                    base::parse_rfc3339("2025-03-01T00:00:00Z"));
  const json::Value again = answer("/v1/federation/peers");
  EXPECT_EQ(compact(*again.find("total")), "5");
  // Index 2 is the place after the two nodes. Had the announce won, the agent would be found among
  // the last rows.
  EXPECT_EQ(again.find("peers")->as_array()[2].find("key_id")->as_string(), agent);
}

TEST_P(PeersRoutes, TheDetailAnswersEveryHeldKeyAndOnlyThose) {
  const std::string user = admit("detail-user", 0x41, "user");
  // An announce alone makes no key record, so the detail answers 404 for a peer that the listing
  // would show.
  directory().record_announced_peer("heard-only", "aGVhcmQ=", std::nullopt, std::nullopt,
                                    base::parse_rfc3339("2025-01-01T00:00:00Z"));
  PeerSideband sideband;
  sideband.trust = "blocked";
  write_sideband(user, sideband);

  struct Case {
    std::string key_id;
    int status;
    std::string trust;
  };
  const std::vector<Case> cases = {
      {node_id_, 200, "trusted"},  // the node's own key is answered like any other
      {user, 200, "blocked"},      // a type the listing leaves out
      {"heard-only", 404, ""},
      {"nobody", 404, ""},
  };
  for (const Case& c : cases) {
    const json::Value body = answer("/v1/federation/peers/" + c.key_id, c.status);
    if (c.status != 200) {
      EXPECT_EQ(compact(body), R"({"error":"peer not found"})") << c.key_id;
      continue;
    }
    // The member is present and null, not left out.
    EXPECT_TRUE(body.find("reachability")->is_null()) << c.key_id;
    const json::Value& row = *body.find("peer");
    EXPECT_EQ(row.find("key_id")->as_string(), c.key_id);
    EXPECT_EQ(row.find("trust")->as_string(), c.trust) << c.key_id;
    EXPECT_FALSE(row.find("canonical")->as_bool()) << c.key_id;
    // Registration sets the time, so the expected text is made from the stored record and not from
    // a fixed date.
    EXPECT_EQ(row.find("first_seen")->as_string(),
              row_time_text(directory().lookup_public_key(c.key_id)->valid_from));
  }

  // The canonical verdict asks this store for the withdrawal tombstone of the key.
  directory().record_canonical_withdrawal("withdrawn-canon", std::nullopt, "decision-digest");
  // No key of this name was registered: the verdict needs just the record it is handed and the
  // tombstone under its id. The second record has the same type and no tombstone, and stays
  // canonical.
  EXPECT_FALSE(effective_canonical(directory(), key_record("withdrawn-canon", "node,canonical")));
  EXPECT_TRUE(effective_canonical(directory(), key_record("live-canon", "node,canonical")));
}

TEST_P(PeersRoutes, TheAllegianceCarriesTheNodesRecordAndItsRootAcceptanceOnly) {
  const engine::test::Identity root = engine::test::make_identity("allegiance-root", 0x51);
  // Registered with an empty callback, so the root does not become the node's own key.
  const std::string root_id = register_as(
      plane_->services, [](const std::string&) {}, root, "user");
  records::EmitAttestationInput input =
      engine::emit_input("delegates_to",
                         codecs::read_envelope_core(routes::trust_root::trust_acceptance_envelope(
                             plane_->services, node_id_, root_id)),
                         "federation");
  // Names the root as the key the row is about; the node's signer issues it, which makes it the
  // node's own delegation.
  input.attested_key_id = root_id;
  log::Capture quiet;
  const std::string acceptance =
      engine::emit_attestation(plane_->services, *node_.local, std::move(input), {});
  // A configuration row is the node's own attestation too, but no delegation.
  PeerSideband sideband;
  sideband.trust = "trusted";
  write_sideband(root_id, sideband);

  // Calls the router directly instead of using answer, because the raw body is needed to check its
  // byte order below.
  const http::Response response = get(router_, "/v1/federation/allegiance");
  ASSERT_EQ(response.status, 200) << response.body;
  const json::Value body = parsed(response.body);
  EXPECT_EQ(json::write_compact_sorted(body), response.body);  // sorted at every depth
  const std::string facts_text = compact(*body.find("allegiance"));
  json::Reader reader(facts_text);
  const AllegianceFacts facts = read_allegiance_facts(reader);
  ASSERT_EQ(facts.key_records.size(), 1u);
  // Compares the whole record, so the facts have to survive being written and read again without
  // loss.
  EXPECT_EQ(facts.key_records[0].record, *directory().lookup_public_key(node_id_));
  // The root acceptance is the one row: the configuration entry written above is left out by its
  // type.
  ASSERT_EQ(facts.rows.size(), 1u);
  EXPECT_EQ(facts.rows[0].attestation.attestation_id, acceptance);
  EXPECT_EQ(facts.rows[0].attestation.attested_key_id, root_id);
}

// store_kinds is evaluated when the suite is set up, so a new backend name brings the whole set of
// tests with it.
INSTANTIATE_TEST_SUITE_P(Stores, PeersRoutes, ::testing::ValuesIn(store_kinds()));

// ---- store faults and bounds, over a scripted directory ----

// The owner-bound node of the owner-route tests, with key records, announces and the by-key
// reads scripted, each able to fail on its own.
class ScriptedPeers : public test::OwnerDirectory {
 public:
  // The listing reads these by type and the by-key lookup reads them by id, so one entry serves
  // both kinds of route.
  std::vector<records::KeyRecord> keys;
  std::vector<records::AnnouncedPeer> announced;
  bool keys_down = false;
  bool announced_down = false;
  bool lookup_down = false;
  std::string attestations_down_for;  // the key whose list_attestations_by fails

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    if (lookup_down) throw records::FederationError::backend("keys unreadable");
    for (const auto& record : keys) {
      if (record.key_id == key_id) return record;
    }
    // Falls back to the owner fixture's own keys, which is how the owner's record can be found
    // without being in keys.
    return OwnerDirectory::lookup_public_key(key_id);
  }
  std::vector<records::KeyRecord> list_keys_by_identity_type(std::string_view type) const override {
    if (keys_down) throw records::FederationError::backend("key list unreadable");
    std::vector<records::KeyRecord> out;
    for (const auto& record : keys) {
      // Compares the whole type text, so a record of type "node,canonical" would not be found
      // under "node".
      if (record.identity_type == type) out.push_back(record);
    }
    return out;
  }
  std::vector<records::AnnouncedPeer> list_announced_peers() const override {
    if (announced_down) throw records::FederationError::backend("bookmarks unreadable");
    return announced;
  }
  std::vector<records::Attestation> list_attestations_by(std::string_view key) const override {
    // An empty setting means no failure. Without that check a read for an empty key would fail by
    // accident.
    if (!attestations_down_for.empty() && key == attestations_down_for) {
      throw records::FederationError::backend("rows unreadable");
    }
    return OwnerDirectory::list_attestations_by(key);
  }
  std::optional<records::CanonicalWithdrawal> lookup_canonical_withdrawal(
      std::string_view) const override {
    // No key is withdrawn here, so the canonical verdict rests on the record's type alone.
    return std::nullopt;
  }
};

class PeersFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    node::config_plane::clear_config_snapshots();
    // Worked out from the signers, since nothing is registered in the scripted store.
    node_id_ = engine::federation_key_id_of(services_of(node_));
    directory_->owner = test::kOwner;
    auto plane = std::make_shared<node::config_plane::ConfigPlane>();
    plane->identity = plane.get();
    plane->services = services_of(node_);
    // The plane's own store is the scripted one: its snapshot cannot be taken.
    plane->services.directory = directory_;
    state_->directory = directory_;
    state_->plane = plane;
    router_ = federation_peers_router(state_);
  }
  void TearDown() override { node::config_plane::clear_config_snapshots(); }

  // Gives the signers without a directory; a caller that needs one sets it afterwards.
  static engine::EngineServices services_of(const engine::test::Identity& identity) {
    engine::EngineServices services;
    services.local_signer = identity.local;
    services.classical_signer = identity.classical;
    return services;
  }
  http::Response call(const std::string& path) {
    log::Capture quiet;
    return get(router_, path);
  }

  engine::test::Identity node_ = engine::test::make_identity("faultnode", 0x61);
  std::shared_ptr<ScriptedPeers> directory_ = std::make_shared<ScriptedPeers>();
  // The router is built on this shared state, so a field replaced later, such as the plane, is
  // seen by the next call.
  std::shared_ptr<PeersState> state_ = std::make_shared<PeersState>();
  http::Router router_;
  std::string node_id_;
};

TEST_F(PeersFaults, TheListingSurvivesSidebandAndAnnounceFaultsButNotAKeyFault) {
  // The node's own key is in the list as well, so the totals below also show that it is left out.
  directory_->keys = {key_record(node_id_, "node"), key_record("peer-1", "node")};
  records::AnnouncedPeer heard;
  heard.key_id = "heard";
  heard.pubkey_ed25519_base64 = "aA==";
  heard.first_seen_at = heard.last_seen_at = base::Instant{1'700'000'000, 0};
  heard.announce_count = 1;
  directory_->announced = {heard};
  {
    log::Capture capture;
    // Uses get and not call, so that the events land in the capture this block reads.
    const http::Response response = get(router_, "/v1/federation/peers");
    EXPECT_EQ(response.status, 200);
    const json::Value body = parsed(response.body);
    // The two rows are peer-1 and the announced peer. Neither has a sideband to apply, so each
    // shows the trust its kind starts with.
    EXPECT_EQ(compact(*body.find("total")), "2");
    EXPECT_EQ(body.find("peers")->as_array()[0].find("trust")->as_string(), "trusted");
    EXPECT_EQ(body.find("peers")->as_array()[1].find("trust")->as_string(), "unknown");
    const auto warned =
        events_of(capture, "peer sideband prefix-scan failed (serving bare rows): ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].target, kLogTarget);
  }
  directory_->announced_down = true;
  {
    log::Capture capture;
    const http::Response response = get(router_, "/v1/federation/peers");
    EXPECT_EQ(response.status, 200);
    // peer-1 alone remains: the announced peers drop out and the admitted rows are still served.
    EXPECT_EQ(compact(*parsed(response.body).find("total")), "1");
    const auto warned = events_of(capture, "announced-peer bookmarks unavailable");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(field(warned[0], "error").find("bookmarks unreadable"), std::string::npos);
  }
  // The announced read is still failing at this point, but the answer is now a 503 that names the
  // key list: admitted keys are what the listing cannot do without.
  directory_->keys_down = true;
  const http::Response failed = call("/v1/federation/peers");
  EXPECT_EQ(failed.status, 503);
  EXPECT_TRUE(parsed(failed.body).find("error")->as_string().starts_with("store: "));
  EXPECT_NE(failed.body.find("key list unreadable"), std::string::npos);
}

TEST_F(PeersFaults, TheDetailRefusesOnAStoreOrSidebandFault) {
  // The key has to be found, or the route would answer 404 before the sideband mattered.
  directory_->keys = {key_record("peer-1", "node")};
  // The sideband cannot be read (the scripted store has no configuration rows to scan).
  const http::Response sideband = call("/v1/federation/peers/peer-1");
  EXPECT_EQ(sideband.status, 503);
  EXPECT_TRUE(parsed(sideband.body).find("error")->as_string().starts_with("sideband: "));
  // The sideband is still unreadable, so the "store: " prefix below shows that the failed key
  // lookup is reported ahead of it.
  directory_->lookup_down = true;
  const http::Response store = call("/v1/federation/peers/peer-1");
  EXPECT_EQ(store.status, 503);
  EXPECT_TRUE(parsed(store.body).find("error")->as_string().starts_with("store: "));
}

TEST_F(PeersFaults, WithoutASignerEveryRouteRefusesWithItsOwnText) {
  // Works on a copy of the plane, so the signers are taken from the new one and the routes are
  // switched over by replacing state_->plane.
  auto plane = std::make_shared<node::config_plane::ConfigPlane>(*state_->plane);
  // Both signers have to go, because the classical one alone would still give the node an
  // identity.
  plane->services.local_signer = nullptr;
  plane->services.classical_signer = nullptr;
  state_->plane = plane;
  const http::Response listing = call("/v1/federation/peers");
  EXPECT_EQ(listing.status, 503);
  EXPECT_TRUE(parsed(listing.body)
                  .find("error")
                  ->as_string()
                  .starts_with("This node cannot resolve the identity its own signer uses"));
  const http::Response allegiance = call("/v1/federation/allegiance");
  EXPECT_EQ(allegiance.status, 503);
  EXPECT_TRUE(parsed(allegiance.body)
                  .find("error")
                  ->as_string()
                  .starts_with("allegiance: directory: resolve node identity: "))
      << allegiance.body;
}

TEST_F(PeersFaults, TheAllegianceTakesTheOwnerBoundsItsRowsAndFailsOnAnyRowFault) {
  // The owner binds the node; the node's own rows: 40 delegations to its owner, one to a
  // stranger, one of another type and one of the local tier.
  test::bind_owner(*directory_, "federation", node_id_);
  // A second key this process acts as, which holds no record and issued no row.
  ASSERT_TRUE(node::pin_actor_identity("actor-k"));
  // Checks the set-up before the route is called: without this binding the owner's record would
  // have no reason to appear in the answer.
  ASSERT_EQ(fenra::federation::admission::owner_of(*directory_, node_id_), test::kOwner);
  directory_->keys = {key_record(node_id_, "node")};
  // The loop has to make at least kAllegianceRowCap delegations; if the cap is raised above 40,
  // this number must follow.
  for (int i = 0; i < 40; ++i) {
    // The returned reference is used before delegate is called again, so it need not stay valid
    // while the directory's list of rows grows.
    records::Attestation& row = directory_->delegate(node_id_, test::kOwner, "federation");
    row.attestation_id = "delegation-" + std::to_string(i);
  }
  directory_->delegate(node_id_, "stranger", "federation").attestation_id = "to-stranger";
  records::Attestation& vouch = directory_->delegate(node_id_, test::kOwner, "federation");
  // Differs from a row that counts in its type alone, as the next one does in its tier, so each
  // stands for one rule.
  vouch.attestation_type = "vouches";
  vouch.attestation_id = "vouch";
  records::Attestation& local = directory_->delegate(node_id_, test::kOwner, "federation");
  local.tier = "local";
  local.attestation_id = "local-tier";

  const http::Response response = call("/v1/federation/allegiance");
  ASSERT_EQ(response.status, 200) << response.body;
  const std::string facts_text = compact(*parsed(response.body).find("allegiance"));
  json::Reader reader(facts_text);
  const AllegianceFacts facts = read_allegiance_facts(reader);
  std::vector<std::string> records;
  for (const auto& record : facts.key_records) records.push_back(record.record.key_id);
  // The node's record comes first and the owner's second. The owner is not in keys, so its record
  // comes from the base directory, and actor-k adds nothing because it has no record.
  EXPECT_EQ(records, (std::vector<std::string>{node_id_, test::kOwner}));
  ASSERT_EQ(facts.rows.size(), kAllegianceRowCap);
  for (std::size_t i = 0; i < facts.rows.size(); ++i) {
    // The cap keeps the rows in stored order from the start: delegation-0 comes first, with no gap
    // up to the cap.
    EXPECT_EQ(facts.rows[i].attestation.attestation_id, "delegation-" + std::to_string(i));
  }

  // The actor's rows are read after the cap was reached: their failure fails the answer.
  directory_->attestations_down_for = "actor-k";
  const http::Response failed = call("/v1/federation/allegiance");
  ASSERT_EQ(failed.status, 503);
  EXPECT_TRUE(parsed(failed.body)
                  .find("error")
                  ->as_string()
                  .starts_with("allegiance: directory: list_attestations_by(actor-k): "))
      << failed.body;
}

}  // namespace
}  // namespace fenra::server::routes::federation::peers
