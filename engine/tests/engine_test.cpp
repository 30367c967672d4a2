/*
 * Opens real engines through `EngineHandle::open` and checks what each open builds, logs, refuses
 * and leaves behind. The tests fill an `EngineConfig`, start a log capture before the open where
 * log lines matter, then read the result through the handle's `parts()` or by opening the store
 * separately. Open engines share one process-wide slot, so tests that expect a refusal often open
 * a plain config afterwards to show the slot is free. A few tests need no engine at all and check
 * config parsing, keyring descriptors and seed loading directly. The PostgreSQL tests repeat the
 * construction against a scratch database or a server address that cannot be used.
 */
#include "fenra/engine/engine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>

#include "engine/tests/engine_data_dir_fixture.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/engine/hybrid_signing.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/records/hybrid_signature.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/common/connection_string.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/keyring/p256_software_signer.hpp"
#include "fenra/keyring/storage_descriptor.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "signer_setup.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EngineTest : public EngineDataDirTest {
 protected:
  EngineTest() : EngineDataDirTest("engine_test_") {}
  // The smallest config that opens: an in-memory store, so nothing carries over from an earlier
  // open, and no local identity, so a test that needs a node key must add `local_key_id` and
  // `local_key_path` itself. Zeroed delays keep the retry count but remove the waiting, which lets
  // the four-attempt test finish at once.
  EngineConfig config() const {
    EngineConfig c;
    c.dsn = "sqlite::memory:";
    c.signing_key_id = "node-key";
    for (auto& d : c.retry_delays) d = 0ms;
    return c;
  }
  // The size is a parameter so that a test can make seeds of a wrong length, such as 31 or 33
  // bytes. The stream is a temporary, closed at the end of its statement, so the file is complete
  // on disk before its path is handed out. A second call with the same name replaces the file.
  std::string write_seed(const std::string& name, std::size_t size) const {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << std::string(size, '\x07');
    return path.string();
  }
};

// A platform signer that fails `failures` times, then opens a software key in the data dir.
auto flaky_signer(int failures, int* attempts) {
  // The counter is captured as a pointer, so the test's own variable must outlive each config that
  // holds this callable. It counts successful calls too: with `failures` at 2, the calls see 0, 1
  // and 2, the first two throw, the third returns a signer, and the counter ends at 3.
  return [failures, attempts](std::string_view alias) -> std::unique_ptr<keyring::HardwareSigner> {
    if ((*attempts)++ < failures) throw keyring::KeyringError::platform_error("device busy");
    // The fixture's `SetUp` sets this variable before the test body runs. Outside such a fixture
    // `getenv` could return null here.
    return std::make_unique<keyring::SoftwareSigner>(std::string(alias),
                                                     std::getenv("FENRA_DATA_DIR"));
  };
}

// Keeps only the engine's own target, so log lines from the store or keyring cannot disturb exact
// comparisons. The attempt number is joined to the text because the retry warnings share one
// message and differ only in that field. Results stay in capture order, which the tests index
// into.
std::vector<std::string> messages(const base::log::Capture& capture, base::log::Level level) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.level != level || e.target != "fenra_persist::engine") continue;
    std::string line = e.message;
    for (const auto& f : e.fields) {
      if (f.name == "attempt") line += " attempt=" + f.value.value_or("");
    }
    out.push_back(line);
  }
  return out;
}

// Two failures mean three calls. Each warning carries the number of the attempt that failed, 1 and
// then 2, while the recovery line carries the attempt that succeeded, 3. The warnings are compared
// as a whole list, so one extra would fail the test, but only the first three info lines are fixed
// and later ones may follow.
TEST_F(EngineTest, PlatformSignerRetriesTransientFailures) {
  int attempts = 0;
  EngineConfig c = config();
  c.open_platform_signer = flaky_signer(2, &attempts);
  base::log::Capture capture;
  EngineHandle handle = EngineHandle::open(c);
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(messages(capture, base::log::Level::kWarn),
            (std::vector<std::string>{
                "fenra-persist: signer init transient failure, retrying attempt=1",
                "fenra-persist: signer init transient failure, retrying attempt=2"}));
  const auto infos = messages(capture, base::log::Level::kInfo);
  ASSERT_GE(infos.size(), 3u);
  EXPECT_EQ(infos[0], "fenra-persist: signer recovered after retry attempt=3");
  EXPECT_EQ(infos[1], "fenra-persist: signer initialised");
  EXPECT_EQ(infos[2], "fenra-persist: signer storage = software_file");
}

// The value of the field `name` of the first event whose message is `message`.
std::string field_of(const base::log::Capture& capture, std::string_view message,
                     std::string_view name) {
  // An event with the right message but without the field does not end the search: a later event
  // with the same message can still supply it. A field that is present without a value gives an
  // empty string, which stays distinct from the `<absent>` result.
  for (const auto& e : capture.events()) {
    if (e.message != message) continue;
    for (const auto& f : e.fields) {
      if (f.name == name) return f.value.value_or("");
    }
  }
  return "<absent>";
}

TEST_F(EngineTest, AGivenKeyDirectoryHoldsTheKeyAndTheLockAndTheLogSaysSoftware) {
  // FENRA_DATA_DIR points at the test folder; the key directory given wins over it.
  const fs::path key_dir = dir_ / "node-home" / "identity";
  // Nothing has created `node-home/identity` at this point, so the open has to make both levels.
  // The lock path is asked for before the open, which shows that it follows from the config alone.
  // The two negative checks below matter as much as the positive ones, since a key written to both
  // places would pass without them.
  EngineConfig c = config();
  c.key_dir = key_dir.string();
  EXPECT_EQ(bootstrap_lock_path(c), (key_dir / ".persist-bootstrap.lock").string());
  base::log::Capture capture;
  EngineHandle handle = EngineHandle::open(c);
  EXPECT_TRUE(fs::exists(key_dir / "node-key.p256.key"));
  EXPECT_TRUE(fs::exists(key_dir / ".persist-bootstrap.lock"));
  EXPECT_FALSE(fs::exists(dir_ / "node-key.p256.key"));
  EXPECT_FALSE(fs::exists(dir_ / ".persist-bootstrap.lock"));
  EXPECT_EQ(field_of(capture, "fenra-persist: signer initialised", "hardware_backed"), "false");
  EXPECT_EQ(field_of(capture, "fenra-persist: signer initialised", "variant"), "software");
}

// The signer would fail 100 times, so the limit comes from the engine: one first try plus three
// retries. Only a failure that is followed by a retry is logged as a warning, hence three warnings
// for four attempts. The last keyring error then surfaces as an environment error with its text
// kept.
TEST_F(EngineTest, PlatformSignerGivesUpAfterFourAttempts) {
  int attempts = 0;
  EngineConfig c = config();
  c.open_platform_signer = flaky_signer(100, &attempts);
  base::log::Capture capture;
  try {
    EngineHandle::open(c);
    FAIL() << "constructed";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineError::Kind::kEnvironment);
    EXPECT_EQ(std::string(e.what()), "fenra-keyring: Platform error: device busy");
  }
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(messages(capture, base::log::Level::kWarn).size(), 3u);
  // The failure handed its runtime to teardown and left the slot free.
  EXPECT_TRUE(wait_for_teardowns(10s));
  // This config has no signer hook, so the open no longer meets the failing one. The returned
  // handle is a temporary and is gone by the end of the statement.
  EXPECT_NO_THROW(EngineHandle::open(config()));
}

TEST_F(EngineTest, RetiredRuntimeIsAnInternalFailure) {
  EngineHandle handle = EngineHandle::open(config());
  EXPECT_EQ(handle.run([] { return 3; }), 3);
  // The second share must be taken before the close. While it is held, the close cannot finish the
  // teardown and reports `kDeferred`, yet the closing handle has already given up its own runtime.
  EngineHandle other = handle.share();
  EXPECT_EQ(handle.close_blocking(1s, false), CloseResult::kDeferred);
  EXPECT_FALSE(handle.has_runtime());
  try {
    handle.run([] { return 0; });
    FAIL() << "ran";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineError::Kind::kInternal);
    EXPECT_STREQ(e.what(), kRuntimeRetiredMessage);
  }
  // The other handle's share keeps the runtime alive: a call already past its check finishes.
  EXPECT_EQ(other.run([] { return 4; }), 4);
  // `run` on the surviving share does not check whether the engine was closed, as the line above
  // shows. `ensure_usable` is the separate check that refuses, so a new call has to make it first.
  EXPECT_THROW(other.ensure_usable(), EngineError);
}

// Separates two answers that could be confused: a live engine with no key id set returns
// `nullopt`, while a handle whose engine was reset throws `kClosed`. The reset is deferred because
// `handle` still holds a share, and the handle is refused all the same.
TEST_F(EngineTest, SelfKeyIdNeedsTheLiveCell) {
  EngineHandle handle = EngineHandle::open(config());
  EXPECT_EQ(handle.self_key_id(), std::nullopt);
  EXPECT_EQ(reset_engine(0s), CloseResult::kDeferred);
  try {
    handle.self_key_id();
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineError::Kind::kClosed);
  }
}

// Both setters act on the live engine: another handle of it sees the value, and a threshold is
// clamped into 0..1 with the rest of the replication configuration left as it was.
TEST_F(EngineTest, SelfKeyIdAndTrustThresholdAreSetOnTheLiveEngine) {
  EngineHandle handle = EngineHandle::open(config());
  EngineHandle other = handle.share();
  handle.set_self_key_id("node-self");
  EXPECT_EQ(other.self_key_id(), std::optional<std::string>("node-self"));
  handle.set_self_key_id(std::nullopt);
  EXPECT_EQ(other.self_key_id(), std::nullopt);

  // Held by value, so the setter calls below cannot change it and it stays a true baseline for the
  // storage budget.
  const ReplicationConfig before = handle.parts().replication->config;
  const struct {
    double given;
    double stored;
  } thresholds[] = {{1.5, 1.0}, {-0.2, 0.0}, {1.0, 1.0}, {0.25, 0.25}};
  // The value is set through one handle and read through the other, which proves both reach the
  // same engine. Exact equality on doubles is sound here because 0.0, 0.25 and 1.0 have exact
  // binary forms.
  for (const auto& t : thresholds) {
    other.set_trust_threshold(t.given);
    const ReplicationConfig now = handle.parts().replication->config;
    EXPECT_EQ(now.trust_threshold, t.stored) << t.given;
    EXPECT_EQ(now.storage_budget_bytes, before.storage_budget_bytes);
  }
}

// The signer in `parts()` and the one in `services` must be the same object, not two built from
// one seed. The node key id is more than the configured name: it extends `node` with a dash and a
// suffix, of which only the prefix is checked.
TEST_F(EngineTest, LocalIdentityGivesTheBackendItsNodeKeyId) {
  EngineConfig c = config();
  c.local_key_id = "node";
  c.local_key_path = write_seed("ed.seed", 32);
  EngineHandle handle = EngineHandle::open(c);
  ASSERT_NE(handle.parts().local_signer, nullptr);
  EXPECT_EQ(handle.parts().services.local_signer, handle.parts().local_signer);
  EXPECT_TRUE(node_key_id_of(*handle.parts().local_signer).starts_with("node-"));
}

TEST_F(EngineTest, ALocalSignerThatCannotBeBuiltIsTheOpensLocalSignerError) {
  struct Case {
    std::string key_path;
    std::optional<std::string> pqc_key_id;
    records::LocalSignerError::Kind kind;
    std::string signer_text;  // a prefix
  };
  const std::string absent = (dir_ / "absent.seed").string();
  // One byte under the required 32, so the file reads fine and only the length check can refuse
  // it. The absent path fails a step earlier, at the read. The third case uses a valid seed, so
  // its failure can only come from a PQC key id given without a path.
  const std::string short_seed = write_seed("short.seed", 31);
  const std::vector<Case> cases = {
      {absent, std::nullopt, records::LocalSignerError::Kind::SeedRead,
       "seed read (" + absent + "): "},
      {short_seed, std::nullopt, records::LocalSignerError::Kind::SeedLength,
       "seed wrong length: got 31 bytes from " + short_seed + ", expected 32"},
      {write_seed("ed.seed", 32), "q", records::LocalSignerError::Kind::PqcConfigInconsistent,
       "pqc_key_id and pqc_key_path must both be provided or both omitted"},
  };
  for (const Case& c : cases) {
    EngineConfig config_with = config();
    config_with.local_key_id = "node";
    config_with.local_key_path = c.key_path;
    config_with.local_pqc_key_id = c.pqc_key_id;
    // The outer error must carry the original signer error as an exception pointer, so a caller
    // can rethrow it and branch on its kind. Its text has to be exactly the inner text behind
    // `local signer: `. A wrongly successful open uses `ADD_FAILURE`, which lets the remaining
    // cases run.
    try {
      EngineHandle::open(config_with);
      ADD_FAILURE() << "opened over " << c.key_path;
    } catch (const store::EngineOpenError& e) {
      EXPECT_EQ(e.kind(), store::EngineOpenError::Kind::kLocalSigner);
      EXPECT_TRUE(std::string(e.what()).starts_with("local signer: " + c.signer_text)) << e.what();
      try {
        std::rethrow_exception(e.signer_error());
      } catch (const records::LocalSignerError& inner) {
        EXPECT_EQ(inner.kind(), c.kind);
        EXPECT_EQ("local signer: " + std::string(inner.what()), std::string(e.what()));
      }
    }
  }
  // The slot stays free: an engine opens after the refusals.
  EXPECT_NO_THROW(EngineHandle::open(config()));
}

TEST(EngineConfigTest, FingerprintAndSchemes) {
  EngineConfig c;
  c.dsn = "sqlite://x";
  c.signing_key_id = "k";
  c.local_pqc_key_id = "q";
  c.local_key_path = "/ignored";
  // The explicit length is needed because the fields are separated by NUL bytes, at which a plain
  // C string would end. It adds up as 14 + 1 + 4 + 1 + 3 + 1 + 5 = 29. The `lk` field is empty
  // although a key path is set, so configs that differ only in that path share a fingerprint.
  EXPECT_EQ(config_fingerprint(c), std::string("dsn=sqlite://x\0sk=k\0lk=\0lpk=q", 29));

  struct Case {
    const char* dsn;
    StoreScheme scheme;
    bool memory;
  };
  for (const Case& t : {Case{"postgresql://h/db", StoreScheme::kPostgres, false},
                        Case{"postgres://h", StoreScheme::kPostgres, false},
                        Case{"sqlite://", StoreScheme::kSqlite, false},
                        Case{"sqlite:///var/db", StoreScheme::kSqlite, false},
                        Case{"sqlite::memory:", StoreScheme::kSqlite, true},
                        Case{"sqlite://:memory:", StoreScheme::kSqlite, true},
                        Case{"sqlite:///:memory:", StoreScheme::kSqlite, true}}) {
    const StoreTarget target = store_target(t.dsn);
    EXPECT_EQ(target.scheme, t.scheme) << t.dsn;
    EXPECT_EQ(target.in_memory, t.memory) << t.dsn;
  }
  for (const char* bad : {"Sqlite://x", "sqlite::memory", "pg://x", "file.db"}) {
    EXPECT_THROW(store_target(bad), EngineError) << bad;
  }
}

TEST(KeyringStorageKind, EveryDescriptor) {
  using D = keyring::StorageDescriptor;
  struct Case {
    D descriptor;
    std::string_view kind;
    std::optional<std::string> path;
  };
  // For hardware keys the blob path decides the kind: the same chip is `hardware_hsm_only` without
  // one and `hardware_wrapped_blob` with one. For the OS keyring only the scope counts, and no
  // path is reported. A relative path comes back as given, not resolved.
  const Case cases[] = {
      {{D::Hardware{keyring::HardwareType::TpmDiscrete, std::nullopt}}, "hardware_hsm_only", {}},
      {{D::Hardware{keyring::HardwareType::TpmDiscrete, "/k/blob"}},
       "hardware_wrapped_blob",
       "/k/blob"},
      {{D::SoftwareFile{"rel/seed"}}, "software_file", "rel/seed"},
      {{D::SoftwareOsKeyring{"secret-service", keyring::KeyringScope::User}},
       "software_os_keyring_user",
       {}},
      {{D::SoftwareOsKeyring{"secret-service", keyring::KeyringScope::System}},
       "software_os_keyring_system",
       {}},
      {{D::SoftwareOsKeyring{"x", keyring::KeyringScope::Unknown}},
       "software_os_keyring_unknown",
       {}},
      {{D::InMemory{}}, "in_memory", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keyring_storage_kind(c.descriptor), c.kind);
    EXPECT_EQ(keyring_path(c.descriptor), c.path);
  }
}

TEST_F(EngineTest, PqcSeedLoader) {
  // One byte short and one byte long, so the loader must compare for equality and neither pad nor
  // truncate. A wrong length is an invalid key, whereas the missing file below is a failed
  // operation.
  for (std::size_t size : {31u, 33u}) {
    try {
      load_pqc_seed_signer(write_seed("bad.seed", size), "node-pqc");
      FAIL() << size;
    } catch (const keyring::KeyringError& e) {
      EXPECT_EQ(e.kind(), keyring::KeyringError::Kind::InvalidKey);
      EXPECT_EQ(e.field(), "ML-DSA-65 seed must be 32 bytes, got " + std::to_string(size));
    }
  }
  const std::string missing = (dir_ / "absent.seed").string();
  try {
    load_pqc_seed_signer(missing, "node-pqc");
    FAIL();
  } catch (const keyring::KeyringError& e) {
    EXPECT_EQ(e.kind(), keyring::KeyringError::Kind::OperationFailed);
    EXPECT_TRUE(e.field().starts_with("reading ML-DSA-65 seed from " + missing + ": "))
        << e.field();
  }

  write_seed("ml_dsa_65.seed", 32);
  // The working directory moves to the test folder so that a bare file name can be opened, which
  // then shows that the loader and the signer's storage descriptor keep the path as given. It
  // belongs to the whole process, so it is put back before the checks.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  PqcSeedSigner loaded = load_pqc_seed_signer("ml_dsa_65.seed", "node-pqc");
  fs::current_path(cwd);
  EXPECT_EQ(loaded.path, "ml_dsa_65.seed");
  EXPECT_EQ(loaded.signer->key_id(), "node-pqc");
  EXPECT_EQ(loaded.signer->hardware_type(), keyring::HardwareType::SoftwareOnly);
  EXPECT_EQ(loaded.signer->algorithm(), keyring::PqcAlgorithm::MlDsa65);
  EXPECT_EQ(loaded.signer->storage_descriptor(),
            keyring::StorageDescriptor{keyring::StorageDescriptor::SoftwareFile{"ml_dsa_65.seed"}});
}

// A store file whose four community key-state tables carry rows an older release stamped with
// the minter sentinel; one blob binding already names its author.
class MinterSentinelTest : public EngineTest {
 protected:
  // Writes through the store layer directly, since an engine open would try to resolve the
  // sentinels. Each of the four tables gets one sentinel row, and the blob table a second row with
  // a real author. The backend is local, so it is released before a test opens an engine on the
  // returned DSN. A file is used because the rows must survive several opens.
  std::string seeded_store() {
    const std::string path = (dir_ / "store.db").string();
    auto backend = store::sqlite::open("sqlite:///" + path, false);
    backend->run_writer_task([](store::sqlite::Connection& db) {
      db.execute_batch(
          "INSERT INTO federation_community_dek_epoch (community_key_id, minter_key_id) "
          "VALUES ('c1', '__this_node__');"
          "INSERT INTO federation_community_dek (community_key_id, minter_key_id, epoch, "
          "wrap_algorithm, wrapped_dek) VALUES ('c1', '__this_node__', 0, "
          "'aes256_gcm_content_master', 'w');"
          "INSERT INTO federation_community_dek_member_grants (community_key_id, minter_key_id, "
          "epoch, member_key_id, wrap_algorithm, wrapped_dek) VALUES ('c1', '__this_node__', 0, "
          "'m1', 'x25519_mlkem768_aes256_gcm_hkdf_sha256', 'g');"
          "INSERT INTO federation_community_blob_epoch (at_rest_sha256, community_key_id, "
          "minter_key_id, epoch) VALUES (zeroblob(32), 'c1', '__this_node__', 0),"
          "(randomblob(32), 'c1', 'author-key', 0);");
    });
    return "sqlite:///" + path;
  }
  // Adds up the matches over the four tables, with one bound value serving all four subqueries. An
  // aggregate query yields exactly one row, so a single step is enough. It opens its own backend,
  // so it sees what was stored in the file rather than what an engine holds in memory.
  std::int64_t count(const std::string& dsn, const std::string& minter) {
    auto backend = store::sqlite::open(dsn, false);
    return backend->run_writer_task([&](store::sqlite::Connection& db) {
      auto statement = db.prepare(
          "SELECT (SELECT COUNT(*) FROM federation_community_dek_epoch WHERE minter_key_id = ?1)"
          " + (SELECT COUNT(*) FROM federation_community_dek WHERE minter_key_id = ?1)"
          " + (SELECT COUNT(*) FROM federation_community_dek_member_grants WHERE minter_key_id = "
          "?1)"
          " + (SELECT COUNT(*) FROM federation_community_blob_epoch WHERE minter_key_id = ?1)");
      statement.bind(1, minter);
      statement.step();
      return statement.column_int64(0);
    });
  }
};

TEST_F(MinterSentinelTest, WithoutAnIdentityTheSentinelStopsTheOpenAndNothingChanges) {
  EngineConfig c = config();
  c.dsn = seeded_store();
  try {
    EngineHandle::open(c);
    FAIL() << "the engine must not open over sentinel rows it cannot resolve";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "store: migration: sqlite minter-sentinel resolution (#848): 4 community-DEK "
              "row(s) still carry the V145 minter sentinel after resolution to None (None = no "
              "Ed25519 identity to resolve to); a minter of nobody cannot be served "
              "(FenraPersist#848, BLOB_REPLICATION.md §16)");
  }
  // All four rows must still carry the sentinel, so the refused open left no partial rewrite and a
  // later open with an identity can still resolve them.
  EXPECT_EQ(count(c.dsn, "__this_node__"), 4);
}

TEST_F(MinterSentinelTest, TheNodeKeyReplacesEverySentinelOnceAndTheAuthorStays) {
  EngineConfig c = config();
  c.dsn = seeded_store();
  c.local_key_id = "node";
  c.local_key_path = write_seed("ed.seed", 32);
  base::log::Capture capture;
  {
    EngineHandle handle = EngineHandle::open(c);
    EXPECT_TRUE(store::sqlite::backend_of(handle.parts().backend)->minter_sentinel_resolved());
    const std::string node = *store::sqlite::backend_of(handle.parts().backend)->node_key_id();
    // Counted with the node key id that the backend itself reports, so the rows must hold that
    // exact id, not just any value other than the sentinel. The four matches are the former
    // sentinel rows; the author's row is checked separately after the engine is gone.
    EXPECT_EQ(count(c.dsn, node), 4);
  }
  EXPECT_EQ(count(c.dsn, "__this_node__"), 0);
  EXPECT_EQ(count(c.dsn, "author-key"), 1);
  std::vector<std::string> resolved;
  for (const auto& e : capture.events()) {
    if (e.message != "V145 minter sentinel resolved (#848)") continue;
    for (const auto& f : e.fields) {
      if (f.name == "rows") resolved.push_back(f.value.value_or(""));
    }
  }
  // A single entry means the resolution was logged once with the total over all tables, not once
  // per table.
  EXPECT_EQ(resolved, std::vector<std::string>{"4"});
}

// The same construction on PostgreSQL: the pool, the migration phase, the node key id and the
// sentinel resolution, whose refusal there has no parenthesis explaining None.
TEST_F(EngineTest, PostgresStoreOpensMigratedAndResolvesTheSentinel) {
  REQUIRE_SERVER();
  store::postgres::test::ScratchDatabase db("fenra_engine_pg");
  {
    // The migrations have to run first because they create the table that the insert fills. The
    // first open below must fail and leave this row as it was, since the second open, now with an
    // identity, is expected to turn the same row into the node key id.
    auto backend = store::postgres::PostgresBackend::open(db.url());
    store::postgres::run_migrations(*backend);
    db.connect().exec_script(
        "INSERT INTO fenralens.federation_community_dek_epoch (community_key_id, minter_key_id) "
        "VALUES ('c1', '__this_node__')");
  }
  EngineConfig c = config();
  c.dsn = db.url();
  try {
    EngineHandle::open(c);
    FAIL() << "a sentinel without a node key must stop the open";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "store: migration: 1 community-DEK row(s) still carry the V145 minter sentinel "
              "after resolution to None; a minter of nobody cannot be served "
              "(FenraPersist#848, BLOB_REPLICATION.md §16)");
  }
  c.local_key_id = "node";
  c.local_key_path = write_seed("ed.seed", 32);
  EngineHandle handle = EngineHandle::open(c);
  ASSERT_NE(store::postgres::backend_of(handle.parts().backend), nullptr);
  // `backend_of` gives null when the backend belongs to the other store, so this pair of checks
  // proves which store was built.
  EXPECT_EQ(store::sqlite::backend_of(handle.parts().backend), nullptr);
  EXPECT_TRUE(store::postgres::backend_of(handle.parts().backend)->minter_sentinel_resolved());
  const std::string node = *store::postgres::backend_of(handle.parts().backend)->node_key_id();
  EXPECT_EQ(db.connect()
                .exec("SELECT minter_key_id FROM fenralens.federation_community_dek_epoch")
                .text(0, "minter_key_id"),
            node);
}

TEST_F(EngineTest, PostgresConnectionFailuresNameTheirStep) {
  EngineConfig c = config();
  // The three addresses fail at successive steps, each named by its prefix. This one parses but
  // lacks a database name, so the pool is refused before any connection. The malformed host fails
  // in parsing. The last is complete, so the pool is created and the unreachable port shows only
  // when the migrations need a connection.
  c.dsn = "postgresql://127.0.0.1:1/";
  try {
    EngineHandle::open(c);
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()), "pool create: configuration property \"dbname\" not found");
  }
  c.dsn = "postgresql://[bad";
  try {
    EngineHandle::open(c);
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("dsn parse: ", 0), 0u) << e.what();
  }
  c.dsn = "postgresql://127.0.0.1:1/nowhere";
  try {
    EngineHandle::open(c);
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("migrations: ", 0), 0u) << e.what();
  }
}

// The hybrid signer's ML-DSA-65 half runs on the blocking pool: key derivation and signing both
// fit the stack of a runtime thread, from the method frame and from a detached task alike.
TEST_F(EngineTest, HybridSigningRunsOnTheRuntimesThreads) {
  EngineHandle handle = EngineHandle::open(identity_config("sqlite::memory:", true));
  const std::vector<std::uint8_t> message{'h', 'y', 'b'};
  auto sign = [&] {
    // Builds a new signer from raw seed bytes on each call, so the key derivation itself runs on
    // the calling thread. Using only the engine's signer would exercise signing but not derivation
    // there.
    const auto signer = keyring::MlDsa65SoftwareSigner::from_bytes(
        std::vector<std::uint8_t>(32, 0x09), "fresh-pqc");
    EXPECT_EQ(signer.sign(message).size(), crypto::kMlDsa65SignatureBytes);
    return sign_hybrid(handle.parts().services, message);
  };
  const records::HybridSignature inline_signature = handle.run(sign);
  EXPECT_FALSE(inline_signature.pqc.signature.empty());
  std::promise<bool> detached;
  // The task holds references to `handle`, `message` and the promise, all locals of this test.
  // Waiting on the future below keeps them alive until the task has delivered its result.
  handle.spawn_detached([&] { detached.set_value(!sign().pqc.signature.empty()); });
  EXPECT_TRUE(detached.get_future().get());
}

// A built engine carries the one directory over its backend: what a procedure writes through
// the engine's services is read back through them, and the hybrid signer signs with them.
TEST_F(EngineTest, TheEngineCarriesTheDirectoryOverItsBackend) {
  EngineHandle handle = EngineHandle::open(identity_config("sqlite::memory:", true));
  const EngineServices& services = handle.parts().services;
  ASSERT_TRUE(services.directory);
  SelfKeyRegistration registration;
  registration.identity_type = "node";
  registration.identity_ref = "node";
  const std::string key_id = handle.run([&] {
    return register_self_federation_key(services, [](const std::string&) {}, registration);
  });
  EXPECT_TRUE(handle.run([&] { return services.directory->lookup_public_key(key_id); }));
  // A second directory built on the same backend finds the key too, so the registration reached
  // the store and not just state inside the engine's directory. It must share the backend object,
  // because opening `sqlite::memory:` again would give a separate, empty database.
  const auto over_backend = store::sqlite::SqliteDirectory::create(store::sqlite::backend_of(handle.parts().backend));
  EXPECT_TRUE(handle.run([&] { return over_backend->lookup_public_key(key_id); }));
}

}  // namespace
}  // namespace fenra::engine
