// Handing a member's community epochs to a new device: the refusals that come before any
// directory read of the device, the node key the request fills in, a device that is admitted and
// receives its member's epochs, the walk's own failures, and the placeholder minter that every
// such door resolves first.

#include "fenra/engine/device_rekey.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/tests/engine_data_dir_fixture.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/minter_sentinel.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/key_grants/key_grant_set.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "store/tests/at_rest_blob_fixture.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::engine {
namespace {

using records::FederationError;

class DeviceRekey : public EngineDataDirTest {
 protected:
  DeviceRekey() : EngineDataDirTest("device_rekey_") {}

  // The refusal's rule word; fails the test for any other outcome.
  static std::string rule_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const FederationError& error) {
      const auto* refused = error.get<records::federation_error::DeviceRekeyRefused>();
      if (refused == nullptr) return std::string("not a refusal: ") + error.what();
      EXPECT_EQ(error.kind_token(), "federation_device_rekey_refused");
      return refused->rule;
    }
    return "no refusal";
  }
  static std::string failure_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no failure";
  }
};

// A device nobody has bound is refused before the community is even looked up, the refusal
// naming community, member and device; an engine that cannot name itself refuses first.
TEST_F(DeviceRekey, RefusalsComeInTheirOrderAndNameTheRequest) {
  EngineHandle handle = EngineHandle::open(identity_config("sqlite::memory:", true));
  const EngineParts& parts = handle.parts();
  const store::sqlite::SqliteBlobStorage storage(store::sqlite::backend_of(parts.backend));
  const DeviceRekeyEngine engine = device_rekey_engine(parts, storage);

  try {
    rekey_community_member_device_add(engine, "no-such-community", "alice", "alice-phone", "alice");
    ADD_FAILURE() << "an unbound device was re-keyed";
  } catch (const FederationError& error) {
    const auto* refused = error.get<records::federation_error::DeviceRekeyRefused>();
    ASSERT_NE(refused, nullptr) << error.what();
    EXPECT_EQ(*refused, (records::federation_error::DeviceRekeyRefused{
                            "no-such-community", "alice", "alice-phone", "device_rekey_unbound"}));
  }

  // No cached key and none derivable: refused before the owner bindings are read, whatever
  // the device.
  EngineServices nameless = parts.services;
  nameless.classical_signer = nullptr;
  std::vector<std::string> cached;
  const DeviceRekeyEngine without_key{nameless,
                                      storage,
                                      {},
                                      [] { return std::optional<std::string>(); },
                                      [&](const std::string& key) { cached.push_back(key); },
                                      nullptr};
  EXPECT_EQ(rule_of([&] {
              rekey_community_member_device_add(without_key, "c", "alice", "alice-phone", "alice");
            }),
            "device_rekey_node_key_unknown");
  EXPECT_TRUE(cached.empty());
}

// With the device bound by an owner binding, the checks that read the binding and the
// member's occurrences, in their order; the community is looked up only after all of them.
TEST_F(DeviceRekey, TheOwnerAndOccurrenceChecksPrecedeTheCommunity) {
  EngineHandle handle = EngineHandle::open(identity_config("sqlite::memory:", true));
  const EngineParts& parts = handle.parts();
  const federation::FederationDirectory& dir = *parts.services.directory;
  const store::sqlite::SqliteBlobStorage storage(store::sqlite::backend_of(parts.backend));
  const DeviceRekeyEngine engine = device_rekey_engine(parts, storage);

  using store::test::admissible;
  store::test::put(dir, admissible("alice", "user"));
  store::test::put(dir, admissible("bob", "user"));
  for (const char* device : {"alice-phone", "alice-tablet", "bobs-phone"}) {
    store::test::put(dir, admissible(device, "agent"));
  }
  const auto bind = [&](const std::string& owner, const std::string& device) {
    records::LocalAttestationInput binding;
    binding.attestation_id = "bind-" + device;
    binding.attesting_key_id = owner;
    binding.attested_key_id = device;
    binding.attestation_type = "delegates_to";
    binding.attestation_envelope.dimension = "ownership:responsible_party:node:v1";
    dir.attestation_insert_local(binding);
    // A binding speaks at federation tier, as one admitted from its owner's signed row would.
    store::sqlite::backend_of(parts.backend)->run_writer_task([&](store::sqlite::Connection& db) {
      db.execute_batch(
          "UPDATE federation_attestations SET tier = 'federation', scrub_signature_classical = "
          "'c2ln' WHERE "
          "attestation_id = 'bind-" +
          device + "'");
    });
  };
  bind("alice", "alice-phone");
  bind("alice", "alice-tablet");
  bind("bob", "bobs-phone");
  records::IdentityOccurrence phone;
  phone.identity_key_id = "alice";
  phone.occurrence_key_id = "alice-phone";
  phone.device_class = "phone";
  phone.asserted_at = base::Instant::now();
  phone.persist_row_hash = "h";
  dir.put_identity_occurrence_local(phone);

  struct Case {
    const char* device;
    const char* authority;
    const char* rule;
  };
  for (const Case& c : {
           Case{"bobs-phone", "alice", "device_rekey_owner_mismatch"},
           Case{"alice-phone", "alice-phone", "device_rekey_authority_not_owner"},
           Case{"alice-phone", "bob", "device_rekey_authority_not_owner"},
           Case{"alice-tablet", "alice", "device_rekey_not_an_occurrence"},
       }) {
    EXPECT_EQ(rule_of([&] {
                rekey_community_member_device_add(engine, "no-such-community", "alice", c.device,
                                                  c.authority);
              }),
              c.rule)
        << c.device << " by " << c.authority;
  }
  EXPECT_EQ(failure_of([&] {
              rekey_community_member_device_add(engine, "no-such-community", "alice", "alice-phone",
                                                "alice");
            }),
            "invalid argument: rekey_community_member_device_add names unknown community_key_id "
            "no-such-community");

  // A community that does not seat the member: refused after the lookup succeeds.
  store::sqlite::backend_of(parts.backend)->run_writer_task([](store::sqlite::Connection& db) {
    db.execute_batch(
        "INSERT INTO federation_communities (community_key_id, community_name, members, "
        "founded_at, consensus_protocol, persist_row_hash, admitted_at) VALUES ('com', 'Com', "
        "'[]', '2026-01-01T00:00:00+00:00', 'founder_only', 'h', '2026-01-01T00:00:00+00:00')");
  });
  ASSERT_TRUE(dir.lookup_community("com").has_value());
  EXPECT_EQ(rule_of([&] {
              rekey_community_member_device_add(engine, "com", "alice", "alice-phone", "alice");
            }),
            "device_rekey_member_not_active");
}

// An empty cache is filled from the hybrid identity before the checks go on.
TEST_F(DeviceRekey, AnEmptyNodeKeyCacheIsFilledFromTheIdentity) {
  EngineHandle handle = EngineHandle::open(identity_config("sqlite::memory:", true));
  const EngineParts& parts = handle.parts();
  const store::sqlite::SqliteBlobStorage storage(store::sqlite::backend_of(parts.backend));
  std::optional<std::string> cache;
  const DeviceRekeyEngine engine{parts.services,
                                 storage,
                                 {},
                                 [&] { return cache; },
                                 [&](const std::string& key) { cache = key; },
                                 parts.local_signer.get()};
  EXPECT_EQ(rule_of([&] {
              rekey_community_member_device_add(engine, "c", "alice", "alice-phone", "alice");
            }),
            "device_rekey_unbound");
  EXPECT_EQ(cache, store::sqlite::backend_of(parts.backend)->node_key_id());
}

// A member's new phone, bound to the member and admitted by the member's replication consent
// for the community, receives every retained epoch the member holds: this node's own epochs
// (their sets emitted) and another minter's (kept local), with no epoch minted or bumped; the
// grant opens with the phone's keys to the epoch's DEK. A consent that names another community
// keeps the phone out until it is withdrawn; a repeat finds everything held. A device admitted
// alike but without a usable ML-KEM key is refused and leaves its exclusion behind.
TEST_F(DeviceRekey, AnAdmittedNewDeviceReceivesTheEpochsItsMemberHolds) {
  EngineHandle handle = EngineHandle::open(identity_config("sqlite::memory:", true));
  const EngineParts& parts = handle.parts();
  const federation::FederationDirectory& dir = *parts.services.directory;
  const store::sqlite::SqliteBlobStorage storage(store::sqlite::backend_of(parts.backend));
  const DeviceRekeyEngine engine = device_rekey_engine(parts, storage);
  namespace at_rest = federation::at_rest;
  // The node's own key row, so the sets it signs are admitted.
  const std::string node = register_self_federation_key(
      parts.services, [](const std::string&) {}, {.identity_type = "node", .identity_ref = "n"});
  ASSERT_EQ(node, derive_key_id(*parts.local_signer));

  using store::test::admissible;
  store::test::put(dir, admissible("alice", "user"));
  store::test::put(dir, admissible("alice-phone", "agent"));
  int rows = 0;
  // A row as admitted from its author's signed record: federation tier, with the given envelope.
  const auto attest = [&](const std::string& attester, const std::optional<std::string>& subject,
                          const std::string& type, const std::string& envelope_json) {
    records::LocalAttestationInput input;
    input.attestation_id = "att-" + std::to_string(++rows);
    input.attesting_key_id = attester;
    input.attested_key_id = subject;
    input.attestation_type = type;
    input.attestation_envelope.dimension = "placeholder";
    dir.attestation_insert_local(input);
    store::sqlite::backend_of(parts.backend)->run_writer_task([&](store::sqlite::Connection& db) {
      store::sqlite::Statement update = db.prepare_uncached(
          "UPDATE federation_attestations SET tier = 'federation', scrub_signature_classical = "
          "'c2ln', attestation_envelope = ?2 WHERE attestation_id = ?1");
      update.bind(1, *input.attestation_id).bind(2, envelope_json);
      update.step();
    });
    return *input.attestation_id;
  };
  attest("alice", "alice-phone", "delegates_to",
         R"({"dimension":"ownership:responsible_party:node:v1"})");
  const auto consent_for_phone = [&](const std::string& community) {
    return attest("alice", "alice-phone", "consent",
                  R"({"dimension":"consent:replication:v1","for_key_id":"alice-phone",)"
                  R"("payload":{"grants":"replication","attestation_prefixes":["a:"],)"
                  R"("for_key_id":"alice-phone","cohorts":[{"scope":"community","target":")" +
                      community + R"("}]}})");
  };

  // The epochs' grants are held under the member's own key, wrapped to the keys of another of
  // her devices; the phone publishes keys of its own.
  const store::test::DeviceKeys laptop_keys;
  const store::test::DeviceKeys phone_keys;
  records::IdentityOccurrence phone;
  phone.identity_key_id = "alice";
  phone.occurrence_key_id = "alice-phone";
  phone.device_class = "phone";
  phone.asserted_at = base::Instant::now();
  phone.persist_row_hash = "h";
  phone.encryption_pubkeys = phone_keys.published();
  dir.put_identity_occurrence_local(phone);

  records::Community community;
  community.community_key_id = "com";
  community.community_name = "Com";
  community.founded_at = base::Instant::now();
  community.consensus_protocol = "founder_only";
  // The node founded it: a set is emitted only into a community its emitter belongs to.
  community.members = {{node, base::Instant::now(), std::string("founder")},
                       {"alice", base::Instant::now(), std::nullopt}};
  store::sqlite::backend_of(parts.backend)->run_writer_task([&](store::sqlite::Connection& db) {
    store::sqlite::Statement insert = db.prepare_uncached(
        "INSERT INTO federation_communities (community_key_id, community_name, members, "
        "founded_at, consensus_protocol, persist_row_hash, admitted_at) VALUES ('com', 'Com', "
        "?1, '2026-01-01T00:00:00+00:00', 'founder_only', 'h', '2026-01-01T00:00:00+00:00')");
    insert.bind(1, store::test::members_text(community));
    insert.step();
  });

  // Epochs whose DEK this node retains, each granted to the member.
  const federation::ContentMasterKey master = storage.resolve_content_master_key();
  std::vector<at_rest::Dek> deks;
  const auto put_epoch = [&](const std::string& minter, std::int64_t epoch) {
    deks.push_back(store::test::fresh_dek());
    storage.community_dek_put_self_retention(
        "com", minter, static_cast<std::uint64_t>(epoch),
        at_rest::wrap_dek_for_persist(master, deks.back().bytes()), base::Instant::now());
    storage.community_dek_put_member_grant(
        "com", minter, epoch, "alice", at_rest::kKeyGrantWrapV2Algorithm,
        at_rest::wrap_key_grant_v2(laptop_keys.published().x25519_base64,
                                   laptop_keys.published().ml_kem_768_base64, deks.back().bytes()));
  };
  put_epoch(node, 0);
  put_epoch(node, 1);
  put_epoch("peer-minter", 3);

  const std::string elsewhere = consent_for_phone("another-community");
  EXPECT_EQ(rule_of([&] {
              rekey_community_member_device_add(engine, "com", "alice", "alice-phone", "alice");
            }),
            "device_rekey_not_in_audience");
  EXPECT_FALSE(storage.community_dek_has_member_grant("com", node, 0, "alice-phone"));
  // Grants only narrow each other, so the other community's grant is withdrawn first. The
  // withdrawal names the grant, not the phone: a retraction that names the phone would end
  // the owner binding too.
  attest("alice", std::nullopt, "withdraws",
         R"({"dimension":"consent:replication:v1","references_attestation_id":")" + elsewhere +
             R"("})");
  consent_for_phone("com");

  const at_rest::DeviceRewrapReport report =
      rekey_community_member_device_add(engine, "com", "alice", "alice-phone", "alice");
  EXPECT_EQ(report.epochs_scanned, 3u);
  EXPECT_EQ(report.granted, (std::vector<federation::MinterEpoch>{{node, 0}, {node, 1}}));
  EXPECT_EQ(report.local_only, (std::vector<federation::MinterEpoch>{{"peer-minter", 3}}));
  EXPECT_TRUE(report.already_held.empty());
  EXPECT_TRUE(report.content_miss.empty());
  struct Held {
    std::string minter;
    std::int64_t epoch;
    const at_rest::Dek* dek;
  };
  for (const Held& held :
       {Held{node, 0, &deks[0]}, Held{node, 1, &deks[1]}, Held{"peer-minter", 3, &deks[2]}}) {
    const auto wrap =
        storage.community_dek_member_grant_wrap("com", held.minter, held.epoch, "alice-phone");
    ASSERT_TRUE(wrap.has_value()) << held.minter << " " << held.epoch;
    EXPECT_EQ(wrap->wrap_algorithm, at_rest::kKeyGrantWrapV2Algorithm);
    const at_rest::Dek opened =
        at_rest::unwrap_key_grant_v2(phone_keys.halves(), wrap->wrapped_dek);
    const auto got = opened.bytes();
    const auto want = held.dek->bytes();
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()))
        << held.minter << " " << held.epoch;
  }
  // This node's two epochs had their sets emitted, each carrying the phone's wrap; the other
  // minter's epoch had none.
  namespace kg = federation::key_grants;
  const auto emitted_axes = [&] {
    std::vector<kg::KeyGrantAxis> axes;
    for (const records::Attestation& row : dir.list_attestations_by(node)) {
      if (row.attestation_type != "key_grant:epoch:v1") continue;
      const kg::KeyGrant set = kg::parse_key_grant_envelope(row);
      EXPECT_TRUE(std::any_of(set.wraps.begin(), set.wraps.end(), [](const auto& wrap) {
        return wrap.recipient_occurrence_key_id == "alice-phone";
      }));
      axes.push_back(set.axis);
    }
    std::sort(axes.begin(), axes.end(), [](const kg::KeyGrantAxis& a, const kg::KeyGrantAxis& b) {
      return std::get<kg::key_grant_axis::Epoch>(a).epoch <
             std::get<kg::key_grant_axis::Epoch>(b).epoch;
    });
    return axes;
  };
  EXPECT_EQ(emitted_axes(),
            (std::vector<kg::KeyGrantAxis>{kg::key_grant_axis::Epoch{"com", node, 0},
                                           kg::key_grant_axis::Epoch{"com", node, 1}}));
  // The re-wrap minted nothing: the member's epochs are the ones there were.
  EXPECT_EQ(storage.community_dek_member_grant_epochs("com", {"alice-phone"}),
            (std::vector<federation::MinterEpoch>{{node, 0}, {node, 1}, {"peer-minter", 3}}));

  const at_rest::DeviceRewrapReport again =
      rekey_community_member_device_add(engine, "com", "alice", "alice-phone", "alice");
  EXPECT_TRUE(again.granted.empty());
  EXPECT_TRUE(again.local_only.empty());
  EXPECT_EQ(again.already_held,
            (std::vector<federation::MinterEpoch>{{node, 0}, {node, 1}, {"peer-minter", 3}}));
  // The minter's walk finds nothing left to hand out either, and nothing more was emitted.
  EXPECT_TRUE(
      rewrap_own_epochs_to_member_devices(engine, std::nullopt, std::nullopt).changed.empty());
  EXPECT_EQ(emitted_axes().size(), 2u);

  // A watch bound to her and admitted like the phone, whose ML-KEM key is empty: refused, and
  // the exclusion is left as one hard case against the community.
  store::test::put(dir, admissible("alice-watch", "agent"));
  attest("alice", "alice-watch", "delegates_to",
         R"({"dimension":"ownership:responsible_party:node:v1"})");
  records::IdentityOccurrence watch = phone;
  watch.occurrence_key_id = "alice-watch";
  const store::test::DeviceKeys watch_keys;
  watch.encryption_pubkeys = watch_keys.published();
  dir.put_identity_occurrence_local(watch);
  // The directory refuses to store an empty key; an older row may still carry one.
  store::sqlite::backend_of(parts.backend)->run_writer_task([](store::sqlite::Connection& db) {
    db.execute_batch(
        "UPDATE federation_identity_occurrences SET pubkey_ml_kem_768_base64 = '' WHERE "
        "occurrence_key_id = 'alice-watch'");
  });
  EXPECT_EQ(rule_of([&] {
              rekey_community_member_device_add(engine, "com", "alice", "alice-watch", "alice");
            }),
            "device_rekey_no_encryption_pubkeys");
  const std::vector<records::HardCaseEvent> excluded =
      dir.list_hard_case_events(std::string_view("recipient_excluded"), std::nullopt);
  ASSERT_EQ(excluded.size(), 1u);
  EXPECT_EQ(excluded[0].event_id, "recipient_excluded:community:alice-watch:" +
                                      std::to_string(excluded[0].emitted_at.seconds));
  EXPECT_EQ(excluded[0].target_key_id, "com");
  EXPECT_EQ(excluded[0].subject_key_id, "alice-watch");
  EXPECT_EQ(
      base::json::write_compact(excluded[0].detail),
      R"({"cohort_scope":"community","member_key_id":"alice","reason":"no_valid_encryption_pubkeys"})");
  EXPECT_FALSE(storage.community_dek_has_member_grant("com", node, 0, "alice-watch"));
}

// The minter's walk: nothing minted, nothing changed; its sentinel and key failures carry
// their step's name; a half narrowing is no request at all.
TEST_F(DeviceRekey, TheMintersWalkAndItsFailures) {
  EngineHandle handle = EngineHandle::open(identity_config("sqlite::memory:", true));
  const EngineParts& parts = handle.parts();
  const store::sqlite::SqliteBlobStorage storage(store::sqlite::backend_of(parts.backend));
  const DeviceRekeyEngine engine = device_rekey_engine(parts, storage);

  const federation::at_rest::MinterRewrapReport nothing =
      rewrap_own_epochs_to_member_devices(engine, std::nullopt, std::nullopt);
  EXPECT_TRUE(nothing.changed.empty());
  EXPECT_TRUE(nothing.keyless.empty());
  EXPECT_TRUE(rewrap_own_epochs_to_member_devices(engine, "alice", "alice-phone").changed.empty());

  DeviceRekeyEngine stuck = engine;
  stuck.resolve_minter_sentinel = [] { throw base::Error("2 rows left"); };
  EXPECT_EQ(failure_of([&] { rewrap_own_epochs_to_member_devices(stuck, {}, {}); }),
            "backend: V145 minter sentinel (#848): 2 rows left");
  EXPECT_EQ(failure_of([&] { rekey_community_member_device_add(stuck, "c", "a", "d", "a"); }),
            "backend: V145 minter sentinel (#848): 2 rows left");

  EngineServices nameless = parts.services;
  nameless.classical_signer = nullptr;
  const DeviceRekeyEngine without_key{nameless, storage, {}, {}, {}, nullptr};
  EXPECT_TRUE(failure_of([&] {
                rewrap_own_epochs_to_member_devices(without_key, {}, {});
              }).starts_with("backend: local derived key id: "));

  const std::string half = failure_of(
      [&] { rewrap_own_epochs_to_member_devices(engine, std::string("alice"), std::nullopt); });
  EXPECT_TRUE(half.starts_with("invalid argument: ")) << half;
}

// The door form of the resolution: rows left without a key id fail it and leave the backend
// unresolved; once the key is known it rewrites them, says how many, and after that never
// touches the database again.
TEST_F(DeviceRekey, TheDoorResolutionRetriesUntilItSucceedsThenCostsNothing) {
  EngineParts parts;
  parts.backend = store::sqlite::open("sqlite::memory:", true);
  store::sqlite::backend_of(parts.backend)->run_writer_task([](store::sqlite::Connection& db) {
    db.execute_batch(
        "INSERT INTO federation_community_dek (community_key_id, minter_key_id, epoch, "
        "wrap_algorithm, wrapped_dek) VALUES ('c1', '__this_node__', 0, "
        "'aes256_gcm_content_master', 'w');"
        "INSERT INTO federation_community_dek_member_grants (community_key_id, minter_key_id, "
        "epoch, member_key_id, wrap_algorithm, wrapped_dek) VALUES ('c1', '__this_node__', 0, "
        "'m1', 'x25519_mlkem768_aes256_gcm_hkdf_sha256', 'g');");
  });
  const auto sentinel_rows = [&] {
    return store::sqlite::backend_of(parts.backend)->run_writer_task([](store::sqlite::Connection& db) {
      store::sqlite::Statement s = db.prepare_uncached(
          "SELECT (SELECT COUNT(*) FROM federation_community_dek WHERE minter_key_id = "
          "'__this_node__') + (SELECT COUNT(*) FROM federation_community_dek_member_grants "
          "WHERE minter_key_id = '__this_node__')");
      s.step();
      return s.column_int64(0);
    });
  };

  const std::string failure = failure_of([&] { resolve_minter_sentinel(parts); });
  EXPECT_TRUE(failure.starts_with("store: migration: sqlite minter-sentinel resolution (#848): "))
      << failure;
  EXPECT_NE(failure.find("2 community-DEK row(s) still carry the V145 minter sentinel after "
                         "resolution to None"),
            std::string::npos)
      << failure;
  EXPECT_FALSE(store::sqlite::backend_of(parts.backend)->minter_sentinel_resolved());
  EXPECT_EQ(sentinel_rows(), 2);

  store::sqlite::backend_of(parts.backend)->set_node_key_id("node-k");
  base::log::Capture capture;
  resolve_minter_sentinel(parts);
  EXPECT_TRUE(store::sqlite::backend_of(parts.backend)->minter_sentinel_resolved());
  EXPECT_EQ(sentinel_rows(), 0);
  std::vector<std::string> resolved;
  for (const auto& e : capture.events()) {
    if (e.message != "V145 minter sentinel resolved (#848)") continue;
    std::string line;
    for (const auto& f : e.fields) line += f.name + "=" + f.value.value_or("") + " ";
    resolved.push_back(line);
  }
  EXPECT_EQ(resolved, std::vector<std::string>{"rows=2 node=node-k "});

  // Resolved once: a placeholder written afterwards is not looked for again in this process.
  store::sqlite::backend_of(parts.backend)->run_writer_task([](store::sqlite::Connection& db) {
    db.execute_batch(
        "UPDATE federation_community_dek SET minter_key_id = '__this_node__' WHERE "
        "community_key_id = 'c1'");
  });
  EXPECT_NO_THROW(resolve_minter_sentinel(parts));
  EXPECT_EQ(sentinel_rows(), 1);
}

// The same door on PostgreSQL, whose refusal has no parenthesis explaining None.
TEST_F(DeviceRekey, TheDoorResolutionOnPostgres) {
  REQUIRE_SERVER();
  store::postgres::test::ScratchDatabase db("fenra_door_sentinel");
  EngineParts parts;
  parts.backend = store::postgres::PostgresBackend::open(db.url());
  store::postgres::run_migrations(*store::postgres::backend_of(parts.backend));
  db.connect().exec_script(
      "INSERT INTO fenralens.federation_community_dek_epoch (community_key_id, minter_key_id) "
      "VALUES ('c1', '__this_node__')");

  EXPECT_EQ(failure_of([&] { resolve_minter_sentinel(parts); }),
            "store: migration: 1 community-DEK row(s) still carry the V145 minter sentinel after "
            "resolution to None; a minter of nobody cannot be served (FenraPersist#848, "
            "BLOB_REPLICATION.md \u00a716)");
  EXPECT_FALSE(store::postgres::backend_of(parts.backend)->minter_sentinel_resolved());

  store::postgres::backend_of(parts.backend)->set_node_key_id("node-k");
  resolve_minter_sentinel(parts);
  EXPECT_TRUE(store::postgres::backend_of(parts.backend)->minter_sentinel_resolved());
  EXPECT_EQ(db.connect()
                .exec("SELECT minter_key_id FROM fenralens.federation_community_dek_epoch")
                .text(0, "minter_key_id"),
            "node-k");
}

}  // namespace
}  // namespace fenra::engine
