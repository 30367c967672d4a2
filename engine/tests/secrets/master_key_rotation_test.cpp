// Moving the secrets store to another master key, over SQLite and PostgreSQL: re-encryption
// under a staged, the operative or a retired key, rows whose key is gone, a write that fails
// part-way (the chunks before it stay), a row changed after it was read, the hardware-derived master, and
// the two records callers exchange.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "engine/tests/secrets/secrets_backends_fixture.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/testing/eventually.hpp"

namespace fenra::engine::secrets::test {
namespace {

namespace sec = store::secrets;
using sec::SecretsError;

SecretsError error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const SecretsError& error) {
    return error;
  }
  ADD_FAILURE() << "no SecretsError";
  return SecretsError::internal("none");
}

// A hardware master that mints on request and counts nothing else.
class FixedHardware final : public HardwareMasterSource {
 public:
  // Migration asks with create set; a lookup that derives a key again asks without it and would
  // fail the expectation here. Tests using this source must therefore keep the migrated key held
  // in the process.
  Derived derive(std::string_view context, bool create) const override {
    EXPECT_TRUE(create);  // the migration may mint the seed on its first use
    Derived out;
    out.key.fill(0x77);
    out.descriptor = "test-seed context=" + std::string(context);
    return out;
  }
};

// The table helpers read with plain SQL, past the service, so the checks see what was stored and
// not what the service reports. Each helper hides the differences between the two databases by
// turning the columns into text.
class Rotation_ : public SecretsBackendTest {
 protected:
  // SQLite's hex() gives upper case and PostgreSQL's encode() lower case, so lower() makes the two
  // agree.
  std::string hex(const std::string& column) const {
    return sqlite_ ? "lower(hex(" + column + "))" : "encode(" + column + ", 'hex')";
  }
  // secret_uuid -> (key ref, salt, nonce, content hmac), all as text.
  std::map<std::string, Cells> secrets() {
    // The map sorts by uuid, whatever order the query returns, so two snapshots can be compared
    // with ==.
    std::map<std::string, Cells> out;
    for (auto& row : rows("SELECT " + std::string(sqlite_ ? "secret_uuid" : "secret_uuid::text") +
                              ", encryption_key_ref, " + hex("salt") + ", " + hex("nonce") + ", " +
                              hex("content_hmac") + " FROM " + table("secrets"),
                          5)) {
      // The uuid becomes the map key, which shifts the rest: cell 0 is the key ref, 1 the salt, 2
      // the nonce, 3 the content HMAC.
      out[*row[0]] = Cells(row.begin() + 1, row.end());
    }
    return out;
  }
  // key_ref -> (kind, descriptor, activated?, retired?, rotated_to).
  std::map<std::string, Cells> keys() {
    std::map<std::string, Cells> out;
    // deactivated_at is tested first, so a staged key that was retired without ever being active
    // reads as 'retired' and not 'staged'.
    for (auto& row :
         rows("SELECT key_ref, key_kind, descriptor, CASE WHEN deactivated_at IS NOT NULL THEN "
              "'retired' WHEN activated_at IS NULL THEN 'staged' ELSE 'active' END, rotated_to "
              "FROM " +
                  table("master_key_meta"),
              5)) {
      // Cells after the shift: 0 kind, 1 descriptor, 2 state, 3 rotated_to, which is empty for a
      // key that has no successor.
      out[*row[0]] = Cells(row.begin() + 1, row.end());
    }
    return out;
  }
  // at() throws for a key that has no row, so a wrong ref fails the test rather than reading as
  // some state.
  std::string state_of(const std::string& key_ref) { return *keys().at(key_ref)[2]; }
  // The time as the database prints it, good for comparing for equality only. It is empty for a
  // key that was never activated.
  std::optional<std::string> activated_at(const std::string& key_ref) {
    return rows("SELECT activated_at" + std::string(sqlite_ ? "" : "::text") + " FROM " +
                    table("master_key_meta") + " WHERE key_ref = '" + key_ref + "'",
                1)
        .at(0)
        .at(0);
  }
  // Asks for a single entry without naming a secret, because a re-encryption is logged for the
  // store as a whole and carries no secret uuid.
  sec::AccessLogEntry last_log() { return store_->get_access_logs(std::nullopt, 1).at(0); }
  // Seals under whichever key is active at the time of the call, so the order of claims and key
  // changes in a test decides which key each row names.
  std::string claim(const std::string& plaintext) {
    return service_->try_claim_secret(plaintext, "test", sec::Sensitivity::High, {}, "agent")
        .reference.uuid;
  }
  // Needs an active key to be in place already. A rotation that finds none activates its new key
  // at once instead of staging it.
  std::string staged_key() { return service_->rotate_master_key(std::nullopt, "operator"); }
};

TEST_P(Rotation_, ReencryptionMovesEveryRowAndSwitchesKeysOnce) {
  const std::string old_ref = crypto::random_uuid_v4();
  install_software_key(old_ref, 0x11);
  const std::string a = claim("alpha-secret");
  const std::string b = claim("beta-secret");
  const std::string abandoned = staged_key();  // an earlier rotation never carried through
  const std::string target = staged_key();
  ASSERT_EQ(state_of(target), "staged");
  // Taken after both stagings and before the run, so any difference found later was made by
  // reencrypt_all.
  const auto before = secrets();

  const RotationResult result = service_->reencrypt_all(MasterKeyRef::software(target), "operator");
  EXPECT_TRUE(result.success());
  EXPECT_EQ(result.secrets_reencrypted, 2u);
  EXPECT_TRUE(result.failures.empty());

  const auto after = secrets();
  for (const std::string& uuid : {a, b}) {
    EXPECT_EQ(after.at(uuid)[0], target) << uuid;
    // A new salt and nonce show that the plaintext was sealed afresh, and that the row was not
    // just relabelled with the new key ref.
    EXPECT_NE(after.at(uuid)[1], before.at(uuid)[1]) << "salt " << uuid;
    EXPECT_NE(after.at(uuid)[2], before.at(uuid)[2]) << "nonce " << uuid;
    // The content HMAC stays the one computed under the key the secret was first sealed with.
    EXPECT_EQ(after.at(uuid)[3], before.at(uuid)[3]) << "hmac " << uuid;
  }
  const auto k = keys();
  EXPECT_EQ(*k.at(target)[2], "active");
  // The abandoned key never sealed anything, but it too is retired and points to the target, so no
  // staged key is left behind.
  for (const std::string& ref : {old_ref, abandoned}) {
    EXPECT_EQ(*k.at(ref)[2], "retired") << ref;
    EXPECT_EQ(k.at(ref)[3], target) << ref;
  }
  const sec::AccessLogEntry log = last_log();
  EXPECT_EQ(log.operation, sec::AccessOperation::Reencrypt);
  EXPECT_EQ(log.accessor, "operator");
  EXPECT_TRUE(log.success);
  EXPECT_FALSE(log.error.has_value());
  // One entry stands for the whole run, so it names no secret.
  EXPECT_FALSE(log.secret_uuid.has_value());

  EXPECT_EQ(service_->active_master_key().key_ref, target);
  // Opening the secret shows that the new ciphertext, salt, nonce and key ref belong together,
  // which the column checks alone cannot.
  EXPECT_EQ(service_->recall_secret(a, "check", "agent", true).value, "alpha-secret");
}

TEST_P(Rotation_, RowsWhoseKeyIsGoneAreListedAndNoKeySwitches) {
  const std::string lost = crypto::random_uuid_v4();
  install_software_key(lost, 0x21);
  const std::string orphan = claim("sealed-before-restart");
  const std::string current = crypto::random_uuid_v4();
  // This changes the active key without re-encrypting: the first secret still names the lost key,
  // while the next claim is sealed under the new one.
  rotate_to(lost, current, 0x22);
  const std::string kept = claim("sealed-under-current");
  forget_software_key(lost);  // as a restart would
  const std::string target = staged_key();

  const RotationResult result = service_->reencrypt_all(MasterKeyRef::software(target), "operator");
  EXPECT_FALSE(result.success());
  // The row that cannot be opened is listed by uuid and the run goes on with the others, so one
  // failure and one rewritten row are reported together.
  EXPECT_EQ(result.failures, std::vector<std::string>{orphan});
  EXPECT_EQ(result.secrets_reencrypted, 1u);
  const auto rows = secrets();
  EXPECT_EQ(rows.at(orphan)[0], lost);
  EXPECT_EQ(rows.at(kept)[0], target);  // written, and readable while the target is held
  // One failure is enough to hold back the key switch. The store now has rows under two keys,
  // neither of them the active one.
  EXPECT_EQ(state_of(current), "active");
  EXPECT_EQ(state_of(target), "staged");
  const sec::AccessLogEntry log = last_log();
  EXPECT_EQ(log.operation, sec::AccessOperation::Reencrypt);
  EXPECT_FALSE(log.success);
  EXPECT_EQ(log.error, "1 failures");
  // A secret is opened with the key its own row names, here a key that is still only staged.
  EXPECT_EQ(service_->recall_secret(kept, "check", "agent", true).value, "sealed-under-current");
}

TEST_P(Rotation_, TargetsOutsideTheStagedPath) {
  // The operative key itself: fresh salts and nonces, its activation time kept, staged keys
  // retired.
  const std::string current = crypto::random_uuid_v4();
  install_software_key(current, 0x31);
  const std::string uuid = claim("same-key-again");
  const std::string staged = staged_key();
  // Read before the run, because re-encrypting to the active key must not activate it a second
  // time and move this time.
  const auto activated = activated_at(current);
  const auto before = secrets();
  const RotationResult same = service_->reencrypt_all(MasterKeyRef::software(current), "operator");
  EXPECT_TRUE(same.success());
  EXPECT_EQ(same.secrets_reencrypted, 1u);
  // The key ref is the same before and after, so the changed nonce is what shows that the row was
  // rewritten.
  EXPECT_NE(secrets().at(uuid)[2], before.at(uuid)[2]);
  EXPECT_EQ(activated_at(current), activated);
  EXPECT_EQ(state_of(current), "active");
  EXPECT_EQ(state_of(staged), "retired");

  // A retired key still held: the rows move to it and no key is active afterwards.
  const RotationResult retired =
      service_->reencrypt_all(MasterKeyRef::software(staged), "operator");
  EXPECT_TRUE(retired.success());
  EXPECT_EQ(secrets().at(uuid)[0], staged);
  EXPECT_EQ(state_of(current), "retired");
  EXPECT_EQ(state_of(staged), "retired");
  // Moving rows to a retired key does not revive it, while the former active key is retired as
  // usual. Sealing anything new then has no key to use until another rotation.
  const SecretsError none = error_of([&] { service_->direct_encrypt("x"); });
  EXPECT_STREQ(none.what(),
               "crypto: no active master key. Initialize via rotate_master_key first.");
}

TEST_P(Rotation_, EmptyStoreStillSwitchesKeys) {
  const std::string current = crypto::random_uuid_v4();
  install_software_key(current, 0x41);
  const std::string target = staged_key();
  // With no rows there is no chunk whose commit could carry the key switch along, so the switch
  // must not depend on there being one.
  const RotationResult result = service_->reencrypt_all(MasterKeyRef::software(target), "operator");
  EXPECT_TRUE(result.success());
  EXPECT_EQ(result.secrets_reencrypted, 0u);
  EXPECT_EQ(state_of(target), "active");
  EXPECT_EQ(state_of(current), "retired");
}

TEST_P(Rotation_, RefusalsAndFailedWritesChangeNothing) {
  const std::string current = crypto::random_uuid_v4();
  install_software_key(current, 0x51);
  claim("first-of-two");
  claim("second-of-two");
  // The row written last in the transaction is the one the database will refuse.
  const std::string second = store_->load_all_sealed().back().secret_uuid;
  // Staged before the snapshots, so that the new key row is part of keys_before. It also makes a
  // Rotate entry the newest in the log, which the last check relies on.
  const std::string target = staged_key();
  const auto rows_before = secrets();
  const auto keys_before = keys();

  const std::string unknown = crypto::random_uuid_v4();
  // The ref has the form of a hardware key, but this process holds no bytes for it, so the call is
  // refused. The snapshots compared at the end cover this refusal as well.
  const SecretsError not_loaded =
      error_of([&] { service_->reencrypt_all(MasterKeyRef::hardware(unknown, "d"), "operator"); });
  EXPECT_EQ(not_loaded.code(), "secrets_crypto");
  EXPECT_EQ(not_loaded.what(), "crypto: new master key " + unknown +
                                   ", not loaded \u2014 call rotate_master_key first");

  // The database refuses the second row's rewrite: the first row's rewrite, made in the same
  // transaction, must not survive, and the keys stay as they were.
  if (sqlite_) {
    // RAISE(ABORT) undoes only the failing statement and leaves the transaction open. The first
    // row's rewrite therefore goes away only if the store itself rolls back.
    exec("CREATE TRIGGER refuse_rewrite BEFORE UPDATE OF encrypted_value ON " + table("secrets") +
         " WHEN NEW.secret_uuid = '" + second + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  } else {
    // In PostgreSQL the exception puts the whole transaction into a failed state, so nothing
    // written in it can be committed.
    exec(
        "CREATE FUNCTION fenralens_secrets.refuse_rewrite() RETURNS trigger AS $$ BEGIN IF "
        "NEW.secret_uuid = '" +
        second +
        "' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql; "
        "CREATE TRIGGER refuse_rewrite BEFORE UPDATE ON fenralens_secrets.secrets FOR EACH ROW "
        "EXECUTE FUNCTION fenralens_secrets.refuse_rewrite();");
  }
  const SecretsError refused =
      error_of([&] { service_->reencrypt_all(MasterKeyRef::software(target), "operator"); });
  EXPECT_EQ(refused.code(), "secrets_backend");
  // Only the start of the text is the same for both databases; the rest comes from the driver, so
  // the trigger's own word is searched for separately.
  EXPECT_TRUE(std::string_view(refused.what()).starts_with("backend: reencrypt update: "))
      << refused.what();
  EXPECT_NE(std::string_view(refused.what()).find("refused"), std::string_view::npos);
  EXPECT_EQ(secrets(), rows_before);
  EXPECT_EQ(keys(), keys_before);
  // The newest entry is still the one from staging the target: a run that throws leaves no entry
  // of its own, unlike a run that ends with listed failures.
  EXPECT_EQ(last_log().operation, sec::AccessOperation::Rotate);  // no reencrypt row
}

TEST_P(Rotation_, AFailureInAMiddleChunkKeepsTheChunksBeforeItAndSwitchesNoKey) {
  const std::string old_ref = crypto::random_uuid_v4();
  install_software_key(old_ref, 0x61);
  // Maps each uuid to its plaintext, so that every secret can be opened and compared after the
  // failed run and again after the retry.
  std::map<std::string, std::string> plain;
  for (int n = 0; n < 5; ++n) {
    const std::string text = "chunked-secret-" + std::to_string(n);
    plain[claim(text)] = text;
  }
  const std::string target = staged_key();
  // Chunks of two rows: [0, 1], [2, 3], [4]. The database refuses the first row of the middle
  // chunk.
  const SecretsService chunked(store_, nullptr, 2);
  // Chunks are cut from this order, so it is read before the run and used to tell which chunk each
  // row belongs to.
  const std::vector<sec::SealedRow> order = store_->load_all_sealed();
  ASSERT_EQ(order.size(), 5u);
  const std::string refused_row = order[2].secret_uuid;
  if (sqlite_) {
    exec("CREATE TRIGGER refuse_rewrite BEFORE UPDATE OF encrypted_value ON " + table("secrets") +
         " WHEN NEW.secret_uuid = '" + refused_row +
         "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  } else {
    exec(
        "CREATE FUNCTION fenralens_secrets.refuse_rewrite() RETURNS trigger AS $$ BEGIN IF "
        "NEW.secret_uuid = '" +
        refused_row +
        "' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql; "
        "CREATE TRIGGER refuse_rewrite BEFORE UPDATE ON fenralens_secrets.secrets FOR EACH ROW "
        "EXECUTE FUNCTION fenralens_secrets.refuse_rewrite();");
  }
  const SecretsError refused =
      error_of([&] { chunked.reencrypt_all(MasterKeyRef::software(target), "operator"); });
  EXPECT_TRUE(std::string_view(refused.what()).starts_with("backend: reencrypt update: "))
      << refused.what();

  const auto rows = secrets();
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(i);
    // Rows 0 and 1 were committed with their chunk. Row 2 is refused, row 3 shares its chunk, and
    // row 4 is never reached, so these three keep the old key.
    EXPECT_EQ(rows.at(order[i].secret_uuid)[0], i < 2 ? target : old_ref);
  }
  EXPECT_EQ(state_of(old_ref), "active");
  EXPECT_EQ(state_of(target), "staged");
  // New secrets go on being sealed under the old key, although two rows already name the target.
  EXPECT_EQ(service_->active_master_key().key_ref, old_ref);
  // Every row opens under the key it names.
  for (const auto& [uuid, text] : plain) {
    EXPECT_EQ(service_->recall_secret(uuid, "check", "agent", true).value, text) << uuid;
  }

  // Once the database lets the rows through, a second run carries all of them and the keys.
  exec(sqlite_ ? "DROP TRIGGER refuse_rewrite"
               : "DROP TRIGGER refuse_rewrite ON fenralens_secrets.secrets");
  const RotationResult retried = chunked.reencrypt_all(MasterKeyRef::software(target), "operator");
  EXPECT_TRUE(retried.success());
  // All five are counted: the two rows that already name the target are opened with it and sealed
  // again, so a retry needs no record of where the last run stopped.
  EXPECT_EQ(retried.secrets_reencrypted, 5u);
  for (const auto& [uuid, cells] : secrets()) EXPECT_EQ(cells[0], target) << uuid;
  EXPECT_EQ(state_of(target), "active");
  EXPECT_EQ(state_of(old_ref), "retired");
  for (const auto& [uuid, text] : plain) {
    EXPECT_EQ(service_->recall_secret(uuid, "check", "agent", true).value, text) << uuid;
  }
}

TEST_P(Rotation_, TwoFirstUseRotationsConvergeOnOneKey) {
  if (sqlite_) {
    GTEST_SKIP() << "SQLite serialises the staging insert before the count, so a second "
                    "rotation always sees the first one's key and stages";
  }
  // The first rotation, held open by the test after its activation: the same rows a rotation
  // writes, on a session of the test's own.
  const std::string winner = crypto::random_uuid_v4();
  MasterKeyBytes bytes;
  bytes.fill(0x3c);
  // The winner's bytes must be held in this process, as the service later reports that key as its
  // active one.
  store_software_key(winner, bytes);
  store::postgres::PgConnection first = scratch_->connect();
  // The script stops before COMMIT: the row is invisible to other sessions, but it already
  // occupies the one-active index.
  first.exec_script("BEGIN; INSERT INTO fenralens_secrets.master_key_meta (key_ref, key_kind, "
                    "created_at, activated_at) VALUES ('" +
                    winner + "', 'software', NOW(), NOW())");

  // The second sees no other active key (the first has not committed), activates, and waits on
  // the one-active index until the first commits.
  std::string answered;
  // Runs on its own thread because the call blocks until the first session commits. The answer is
  // read only after the join.
  std::thread second([&] { answered = service_->rotate_master_key(std::nullopt, "operator"); });
  store::postgres::PgConnection watch = scratch_->connect();
  // Polls on a third session, because the first must stay inside its transaction and the second is
  // blocked. The first is idle, so a session waiting for a lock can only be the second rotation.
  const bool waiting = test_support::eventually([&] {
    return watch
               .exec("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND wait_event_type = 'Lock'")
               .int64(0, 0) > 0;
  });
  // Commit and join come before the assertion on waiting. A failed ASSERT returns from the test,
  // and destroying a thread that was not joined would end the whole process.
  first.exec_script("COMMIT");
  second.join();
  ASSERT_TRUE(waiting);

  // The second rotation does not fail on the conflict: it gives up its own key and answers with
  // the one that was committed first.
  EXPECT_EQ(answered, winner);
  const auto k = keys();
  ASSERT_EQ(k.size(), 1u);  // the loser's staged row went with its transaction
  EXPECT_EQ(*k.at(winner)[2], "active");
  EXPECT_EQ(service_->active_master_key().key_ref, winner);
  // The test's own SQL writes no log row, so this entry comes from the rotation that lost.
  EXPECT_EQ(last_log().operation, sec::AccessOperation::Rotate);
}

TEST_P(Rotation_, RowRewrittenAfterLoadIsLeftAlone) {
  const std::string current = crypto::random_uuid_v4();
  install_software_key(current, 0x61);
  const std::string uuid = claim("read-then-changed");
  const std::vector<sec::SealedRow> loaded = store_->load_all_sealed();
  ASSERT_EQ(loaded.size(), 1u);
  sec::ResealedRow stale;
  stale.secret_uuid = uuid;
  // These bytes are not a real ciphertext. The test only counts and compares rows and never opens
  // this secret.
  stale.encrypted_value = {1, 2, 3};
  stale.salt = std::vector<std::uint8_t>(32, 9);
  stale.nonce = std::vector<std::uint8_t>(12, 9);
  // loaded_nonce says which version of the row the new values were made from. The row is written
  // only while it still holds that nonce, so a change made in between is not overwritten.
  stale.loaded_nonce = std::vector<std::uint8_t>(12, 0);  // not what the row holds
  const auto before = secrets();
  // A row that has changed is no error: it is left out of the count of rows written, here 0 of 1.
  EXPECT_EQ(store_->commit_resealed(current, std::span(&stale, 1), false), 0u);
  EXPECT_EQ(secrets(), before);
  // With the nonce the row really holds, the same update goes through and counts as 1.
  stale.loaded_nonce = loaded[0].nonce;
  EXPECT_EQ(store_->commit_resealed(current, std::span(&stale, 1), false), 1u);
  EXPECT_NE(secrets(), before);
}

TEST_P(Rotation_, HardwareMigration) {
  const std::string current = crypto::random_uuid_v4();
  install_software_key(current, 0x71);
  const std::string uuid = claim("moves-to-hardware");
  const auto keys_before = keys();

  // No hardware-backed storage: refused before anything is written.
  const SecretsError unavailable = error_of([&] { service_->migrate_to_hardware_key("op"); });
  EXPECT_EQ(unavailable.code(), "secrets_hw_unavailable");
  EXPECT_TRUE(
      std::string_view(unavailable.what()).ends_with(" \u2014 keeping the software master key"));
  EXPECT_EQ(keys(), keys_before);

  // Shares the store with service_ and differs only in having a hardware source.
  SecretsService hardware(store_, std::make_shared<FixedHardware>());
  const MasterKeyRef moved = hardware.migrate_to_hardware_key("op");
  EXPECT_EQ(moved.kind, MasterKeyRef::Kind::Hardware);
  // 36 characters is the length of a UUID in text form.
  EXPECT_EQ(moved.key_ref.size(), 36u);
  const auto k = keys();
  // The whole row is compared: the descriptor is the one returned to the caller, and there is no
  // successor yet.
  EXPECT_EQ(k.at(moved.key_ref), (Cells{"hardware", moved.descriptor, "active", std::nullopt}));
  EXPECT_EQ(k.at(current)[3], moved.key_ref);
  EXPECT_EQ(secrets().at(uuid)[0], moved.key_ref);
  EXPECT_EQ(hardware.active_master_key().key_kind, "hardware");

  // A row whose key is gone: the store is reported partially migrated, the former key stays.
  const std::string gone = crypto::random_uuid_v4();
  // Three keys are now in play. The first secret stays under the hardware key, which is still
  // held; the next is sealed under a key that is then forgotten; a third key is active.
  rotate_to(moved.key_ref, gone, 0x72);
  const std::string orphan = claim("orphaned-row");
  const std::string current2 = crypto::random_uuid_v4();
  rotate_to(gone, current2, 0x73);
  forget_software_key(gone);
  const std::size_t key_count = keys().size();
  // One secret can be opened and moves, the other cannot. Unlike reencrypt_all, which returns such
  // failures in its result, the migration throws.
  const SecretsError partial = error_of([&] { hardware.migrate_to_hardware_key("op"); });
  EXPECT_EQ(partial.code(), "secrets_crypto");
  // The text gives both counts and lists the failed uuids as a JSON array, so the caller learns
  // which rows to deal with.
  EXPECT_EQ(partial.what(),
            "crypto: hardware migration re-encrypted 1 secret(s) but 1 failed ([\"" + orphan +
                "\"]) \u2014 the secrets store is partially migrated; resolve the failed rows "
                "and retry");
  // As with any run that lists failures, the former key stays active and the new one stays staged.
  EXPECT_EQ(state_of(current2), "active");
  EXPECT_EQ(keys().size(), key_count + 1);  // one more staged hardware row
  // The key store belongs to the process and outlives the test, so the key is removed by hand.
  forget_software_key(moved.key_ref);
}

// A hardware master that answers the same bytes for every call, as one sealed seed does, and
// counts the calls that did not allow minting (the re-derivations after a restart).
class SameSeedHardware final : public HardwareMasterSource {
 public:
  Derived derive(std::string_view context, bool create) const override {
    // Calls that allow minting are not counted, so the migrations leave this at 0 and only later
    // lookups raise it.
    if (!create) ++rederived;
    Derived out;
    out.key.fill(0x7a);
    out.descriptor = "test-seed context=" + std::string(context);
    return out;
  }
  // Mutable because derive is const; the test reads it through the shared pointer it keeps.
  mutable std::atomic<int> rederived{0};
};

TEST_P(Rotation_, HardwareMigrationTwiceThenAfterARestart) {
  auto seed = std::make_shared<SameSeedHardware>();
  SecretsService hardware(store_, seed);
  // No secret and no key yet: the hardware key becomes the only active row.
  const MasterKeyRef first = hardware.migrate_to_hardware_key("op");
  // Comparing the whole map shows that there is exactly one key row and that it was activated
  // without a software key before it.
  EXPECT_EQ(keys(), (std::map<std::string, Cells>{
                        {first.key_ref, {"hardware", first.descriptor, "active", std::nullopt}}}));
  // Claimed through service_, which was not given this hardware source. It can seal because the
  // key bytes are held for the whole process, not by one service.
  const std::string uuid = claim("sealed-under-hardware");

  // Again: a new row with the same bytes takes every secret over and retires the first.
  const MasterKeyRef second = hardware.migrate_to_hardware_key("op");
  // The bytes are the same but the ref is new, so rows, retirement and successor are tracked by
  // ref and never by comparing key bytes.
  EXPECT_NE(second.key_ref, first.key_ref);
  const auto k = keys();
  EXPECT_EQ(k.at(first.key_ref)[2], "retired");
  EXPECT_EQ(k.at(first.key_ref)[3], second.key_ref);
  EXPECT_EQ(k.at(second.key_ref)[2], "active");
  EXPECT_EQ(secrets().at(uuid)[0], second.key_ref);
  EXPECT_EQ(last_log().operation, sec::AccessOperation::Reencrypt);

  // A restart empties the key store: the row does not open until the key lookup derives the
  // key again, once.
  forget_software_key(first.key_ref);
  // Both refs have to go: they hold the same bytes, but each has its own entry.
  forget_software_key(second.key_ref);
  // Recall looks only among the keys already held. It does not derive a missing one, even though
  // this service has the source to do so.
  EXPECT_EQ(error_of([&] { hardware.recall_secret(uuid, "check", "agent", true); }).what(),
            "crypto: master key " + second.key_ref + " unavailable in-process");
  EXPECT_EQ(hardware.active_master_key().key_ref, second.key_ref);
  // The first call derives the key and puts it back among the held keys; this second call finds it
  // there, which is why the counter ends at 1 and not 2.
  EXPECT_EQ(hardware.active_master_key().key_ref, second.key_ref);
  EXPECT_EQ(seed->rederived.load(), 1);
  // The same recall that failed above now succeeds, with nothing changed in the store.
  EXPECT_EQ(hardware.recall_secret(uuid, "check", "agent", true).value, "sealed-under-hardware");
  forget_software_key(second.key_ref);
}

// Runs each TEST_P above once per database, with the backend's name in the test name.
INSTANTIATE_TEST_SUITE_P(Backends, Rotation_, testing::Values(Backend::kSqlite, Backend::kPostgres),
                         backend_name);

// The kind and its value stand side by side in one object. The writer has a single form with a
// fixed member order, while the reader accepts several, so the two directions are checked apart.
TEST(MasterKeyRefCodec, WritesAdjacentlyTaggedAndReadsEveryForm) {
  EXPECT_EQ(base::json::write_compact(master_key_ref_json(MasterKeyRef::software("r1"))),
            R"({"kind":"Software","value":{"handle":"r1"}})");
  EXPECT_EQ(base::json::write_compact(master_key_ref_json(MasterKeyRef::hardware("r2", "d"))),
            R"({"kind":"Hardware","value":{"key_id":"r2","descriptor":"d"}})");

  struct Good {
    const char* text;
    MasterKeyRef::Kind kind;
    const char* ref;
    const char* descriptor;
  };
  // Members may come in any order and unknown ones are ignored at both levels. Arrays are read by
  // position: kind then value, and for hardware the key id before the descriptor. A software key
  // leaves the descriptor empty.
  const Good good[] = {
      {R"({"kind":"Software","value":{"handle":"a"}})", MasterKeyRef::Kind::Software, "a", ""},
      {R"({"value":{"x":1,"handle":"a"},"other":[],"kind":"Software"})",
       MasterKeyRef::Kind::Software, "a", ""},
      {R"(["Software",["a"]])", MasterKeyRef::Kind::Software, "a", ""},
      {R"({"kind":"Hardware","value":{"descriptor":"d","key_id":"h"}})",
       MasterKeyRef::Kind::Hardware, "h", "d"},
      {R"({"kind":"Hardware","value":["h","d"]})", MasterKeyRef::Kind::Hardware, "h", "d"},
  };
  for (const Good& g : good) {
    const MasterKeyRef ref = decode_master_key_ref(g.text);
    EXPECT_EQ(ref.kind, g.kind) << g.text;
    EXPECT_EQ(ref.key_ref, g.ref) << g.text;
    EXPECT_EQ(ref.descriptor, g.descriptor) << g.text;
  }

  struct Bad {
    const char* text;
    const char* reason;  // contained in the refusal
  };
  // A repeated member is refused even when both copies agree, as with the two equal kinds. An
  // array must have its full length, and text after a complete value is refused as well.
  const Bad bad[] = {
      {R"({"value":{"handle":"a"}})", "missing field `kind`"},
      {R"({"kind":"Software"})", "missing field `value`"},
      {R"({"kind":"Software","kind":"Software","value":{"handle":"a"}})", "duplicate field `kind`"},
      {R"({"kind":"Software","value":{"handle":"a"},"value":{}})", "duplicate field `value`"},
      {R"({"kind":"Cloud","value":{}})",
       "unknown variant `Cloud`, expected `Software` or `Hardware`"},
      {R"({"kind":"Software","value":{"handle":"a","handle":"b"}})", "duplicate field `handle`"},
      {R"({"kind":"Hardware","value":{"key_id":"h"}})", "missing field `descriptor`"},
      {R"({"kind":"Software","value":"a"})", "expected struct variant MasterKeyRef::Software"},
      {R"({"kind":"Software","value":{"handle":7}})", "expected a string"},
      {R"({"kind":"Hardware","value":["h"]})", "invalid length 1"},
      {R"(["Software"])", "invalid length 1"},
      {R"(7)", "expected adjacently tagged enum MasterKeyRef"},
      {R"({"kind":"Software","value":{"handle":"a"}} x)", ""},
  };
  for (const Bad& b : bad) {
    const SecretsError error = error_of([&] { decode_master_key_ref(b.text); });
    EXPECT_EQ(error.kind(), SecretsError::Kind::InvalidArgument) << b.text;
    // The reason is searched for within the detail, so the words around it may change. The kind
    // must be InvalidArgument in each case.
    EXPECT_NE(error.detail().find(b.reason), std::string::npos)
        << b.text << " -> " << error.detail();
  }
}

TEST(RotationResultJson, MembersInOrder) {
  RotationResult result;
  result.secrets_reencrypted = 3;
  result.failures = {"u1", "u2"};
  result.duration_ms = 12;
  // Nothing above sets success: it is worked out from the failures, so two listed uuids give false
  // even with three secrets re-encrypted.
  EXPECT_EQ(base::json::write_compact(rotation_result_json(result)),
            R"({"success":false,"secrets_reencrypted":3,"failures":["u1","u2"],"duration_ms":12})");
  // A default result counts as a success because its failure list is empty.
  EXPECT_EQ(base::json::write_compact(rotation_result_json(RotationResult{})),
            R"({"success":true,"secrets_reencrypted":0,"failures":[],"duration_ms":0})");
}

}  // namespace
}  // namespace fenra::engine::secrets::test
