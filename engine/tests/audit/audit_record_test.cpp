// Recording on both backends with the node's hybrid signer: the Merkle mirror and its signed
// tree heads, the trust-grant projection, concurrent writers of one tenant, and a process killed
// between the chain commit and its Merkle append.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/tests/audit/audit_backends.hpp"
#include "engine/tests/audit/audit_entries.hpp"
#include "engine/tests/test_signers.hpp"
#include "fenra/engine/audit/trust_grant.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/testing/eventually.hpp"

namespace fenra::engine::audit::test {
namespace {

using Record = AuditBackendTest;

const std::string kTenant = "tenant-r";

TEST_P(Record, MirrorsEachEntryWithAHybridSignedTreeHead) {
  const auto node = engine::test::make_identity("audit-node", 0x41);
  AuditService service(backend().rows());
  const Actor actor(7);
  actor.record_next(service, kTenant, 0);  // before the signer: chained, not mirrored
  service.install_signer(node.local);
  for (int n = 1; n <= 4; ++n) actor.record_next(service, kTenant, n);

  const TransparencyStore log = service.merkle_store(kTenant);
  EXPECT_EQ(log.tree_size(), 4u);
  EXPECT_EQ(backend().scalar("SELECT COUNT(*) FROM " + backend().table("merkle_sth_log")), "4");
  EXPECT_EQ(backend().scalar("SELECT MIN(tree_size) FROM " + backend().table("merkle_sth_log")),
            "1");
  EXPECT_EQ(log.get(0)->chain_event_id, 2);

  const auto head = log.latest_sth();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->log_id, "tenant:" + kTenant);
  EXPECT_EQ(head->tree_size, 4u);
  EXPECT_EQ(head->root_hash, log.root_hash());
  EXPECT_EQ(head->signature.crypto_kind, records::kCryptoKindFen1);
  EXPECT_EQ(head->signature.mode, records::HybridMode::HybridRequired);
  // Both halves verify over the tree-head signing bytes, under the strict policy.
  const auto message =
      sth_signing_bytes(head->log_id, head->tree_size, head->root_hash, head->timestamp);
  const auto b64 = [](const std::vector<std::uint8_t>& bytes) {
    return base::base64_encode(bytes);
  };
  EXPECT_EQ(records::verify_hybrid_signature(
                message, b64(head->signature.classical.signature),
                b64(head->signature.pqc.signature), b64(head->signature.classical.public_key),
                b64(head->signature.pqc.public_key), records::HybridPolicy::strict(), std::nullopt)
                .kind,
            records::VerifyOutcome::Kind::HybridVerified);
  // A head whose root was altered no longer verifies.
  Hash forged = head->root_hash;
  forged[0] ^= 1;
  EXPECT_THROW(records::verify_hybrid_signature(
                   sth_signing_bytes(head->log_id, 4, forged, head->timestamp),
                   b64(head->signature.classical.signature), b64(head->signature.pqc.signature),
                   b64(head->signature.classical.public_key), b64(head->signature.pqc.public_key),
                   records::HybridPolicy::strict(), std::nullopt),
               records::HybridVerifyError);

  // The entry recorded before the signer is reported as missing from the log.
  const auto report = service.merkle_mirror_report(kTenant);
  EXPECT_EQ(report.chain_tail, 5);
  EXPECT_EQ(report.tree_size, 4u);
  EXPECT_EQ(report.missing, std::vector<std::int64_t>{1});
}

// federation_keys rows for the keys a grant names.
void register_keys(const Backend& b, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    b.exec(
        "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
        "identity_ref, valid_from, registration_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at) "
        "VALUES ('" +
            id + "', '" + id +
            "', 'hybrid', 'agent', 'r', '2026-01-01T00:00:00Z', '{}', "
            "X'00', 's', '" +
            id + "', '2026-01-01T00:00:00Z', 'h', '2026-01-01T00:00:00Z')",
        "INSERT INTO fenralens.federation_keys (key_id, pubkey_ed25519_base64, algorithm, "
        "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at) "
        "VALUES ('" +
            id + "', '" + id +
            "', 'hybrid', 'agent', 'r', '2026-01-01T00:00:00Z', '{}', "
            "'\\x00'::bytea, 's', '" +
            id + "', '2026-01-01T00:00:00Z', 'h', '2026-01-01T00:00:00Z')");
  }
}

std::optional<TrustGrantRow> grant_row(const Backend& b) {
  const std::string columns =
      "grant_id, grantee_key, granter_key, purpose, scope, granted_at, expires_at, revoked_at, "
      "revoked_by, chain_event_id, chain_event_hash, tenant_id";
  if (b.kind() == Kind::kSqlite) {
    return b.sqlite()->run_writer_task([&](store::sqlite::Connection& db) {
      auto s = db.prepare("SELECT " + columns + " FROM federation_trust_grants");
      if (!s.step()) return std::optional<TrustGrantRow>();
      return std::optional<TrustGrantRow>(store::sqlite::read_trust_grant_row(s));
    });
  }
  auto result = b.postgres()->client()->exec(
      "SELECT grant_id::text AS grant_id, grantee_key, granter_key, purpose, scope, granted_at, "
      "expires_at, revoked_at, revoked_by, chain_event_id, chain_event_hash, tenant_id FROM "
      "fenralens.federation_trust_grants");
  if (result.rows() == 0) return std::nullopt;
  return store::postgres::trust_grant_from_row(result, 0);
}

TEST_P(Record, ProjectsTrustGrantEntriesIntoOneRowPerQuadruple) {
  const base::Instant now{1'790'000'000, 0};
  AuditService service(backend().rows(), [now] { return now; });
  const Actor granter(7);
  const Actor grantee(8);
  register_keys(backend(), {granter.id(), grantee.id()});

  auto grant = [&](int n, std::optional<base::Instant> expires,
                   std::string subject_kind = "trust_grant") {
    TrustGrantPayload payload{grantee.id(), TrustPurpose::Deferral, "scope/a", expires, "why"};
    AuditEntry entry = granter.entry_at(service.next_chain_position(kTenant), kTenant, n);
    entry.action_type = "trust_granted";
    entry.subject_kind = std::move(subject_kind);
    entry.payload = trust_grant_payload_value(payload);
    granter.seal(entry);
    service.record_entry(entry);
    return entry;
  };

  const AuditEntry first = grant(1, std::nullopt);
  auto row = grant_row(backend());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->granter_key, granter.id());
  EXPECT_EQ(row->grantee_key, grantee.id());
  EXPECT_EQ(row->purpose, TrustPurpose::Deferral);
  EXPECT_EQ(row->chain_event_id, 1);
  EXPECT_EQ(row->chain_event_hash, first.entry_hash);
  EXPECT_EQ(row->granted_at, first.recorded_at);
  EXPECT_FALSE(row->revoked_at);
  const std::string grant_id = row->grant_id;
  EXPECT_EQ(grant_id.size(), 36u);

  // Re-issue with an expiry of now: the same row, revoked by the granter, pointing at entry 2.
  const AuditEntry revocation = grant(2, now);
  row = grant_row(backend());
  EXPECT_EQ(row->grant_id, grant_id);
  EXPECT_EQ(row->chain_event_id, 2);
  EXPECT_EQ(row->chain_event_hash, revocation.entry_hash);
  EXPECT_EQ(row->revoked_at, now);
  EXPECT_EQ(row->revoked_by, granter.id());
  EXPECT_EQ(write_trust_grant_row(*row).substr(0, 13), "{\"grant_id\":\"");

  // A later expiry lifts the revocation.
  grant(3, base::Instant{now.seconds + 3600, 0});
  row = grant_row(backend());
  EXPECT_EQ(row->chain_event_id, 3);
  EXPECT_FALSE(row->revoked_at);
  EXPECT_FALSE(row->revoked_by);

  // Another letter case is not a trust grant: nothing projected.
  grant(4, now, "Trust_grant");
  EXPECT_EQ(grant_row(backend())->chain_event_id, 3);

  // A first grant of a quadruple whose expiry has passed is stored revoked, on both backends.
  backend().exec("DELETE FROM " + backend().table("federation_trust_grants"));
  grant(5, base::Instant{now.seconds - 60, 0});
  row = grant_row(backend());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->revoked_at, now);
  EXPECT_EQ(row->revoked_by, granter.id());
}

// The payload reader on its own: the object form with members in any order, the array form by
// position, and each fault by the reader's text.
TEST(TrustGrantPayloadReader, ReadsTheObjectAndArrayFormsAndNamesEachFault) {
  const auto at = base::parse_rfc3339("2026-06-01T00:00:00Z");
  const TrustGrantPayload full{"k", TrustPurpose::Service, "s", at, "r"};
  const TrustGrantPayload open{"k", TrustPurpose::Service, "s", std::nullopt, "r"};
  struct Case {
    const char* text;
    std::optional<TrustGrantPayload> read;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"rationale":"r","scope":"s","purpose":"service","grantee_key":"k"})", open, ""},
      {R"({"grantee_key":"k","purpose":"service","scope":"s","expires_at":null,"rationale":"r",
          "other":[1]})",
       open, ""},
      {R"(["k","service","s","2026-06-01T00:00:00Z","r"])", full, ""},
      {R"(["k","service","s",null,"r"])", open, ""},
      {R"(["k","service","s","r"])", std::nullopt,
       "invalid length 4, expected struct TrustGrantPayload with 5 elements"},
      {R"(["k","service","s",null,"r",1])", std::nullopt,
       "invalid length 6, expected fewer elements in array"},
      {R"(["k","other","s",null,"r"])", std::nullopt,
       "unknown variant `other`, expected one of `technical`, `deferral`, `contribution`, "
       "`service`"},
      {R"({"grantee_key":"k","purpose":"service","scope":"s"})", std::nullopt,
       "missing field `rationale`"},
      {R"("k")", std::nullopt, R"(invalid type: string "k", expected struct TrustGrantPayload)"},
      {"7", std::nullopt, "invalid type: integer `7`, expected struct TrustGrantPayload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const base::json::Value value = base::json::parse(c.text);
    if (c.read) {
      EXPECT_EQ(decode_trust_grant_payload(value), *c.read);
      continue;
    }
    try {
      decode_trust_grant_payload(value);
      ADD_FAILURE();
    } catch (const base::Error& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
}

TEST_P(Record, AProjectionFailureIsReportedWhileTheEntryStaysStored) {
  AuditService service(backend().rows());
  const Actor granter(7);
  const Actor stranger(9);
  register_keys(backend(), {granter.id()});
  struct Case {
    std::string name;
    std::string payload;
    std::string text;  // prefix
  };
  const std::vector<Case> cases = {
      {"no rationale",
       "{\"grantee_key\":\"" + stranger.id() + "\",\"purpose\":\"service\",\"scope\":\"*\"}",
       "trust_grant: payload deserialize: missing field `rationale`"},
      {"self grant",
       "{\"grantee_key\":\"" + granter.id() +
           "\",\"purpose\":\"service\",\"scope\":\"*\",\"rationale\":\"\"}",
       "trust_grant: self-grant rejected (granter == grantee)"},
      {"unknown purpose",
       "{\"grantee_key\":\"" + stranger.id() +
           "\",\"purpose\":\"other\",\"scope\":\"*\",\"rationale\":\"\"}",
       "trust_grant: payload deserialize: unknown variant `other`"},
      {"a grant table that refuses the row",
       "{\"grantee_key\":\"" + stranger.id() +
           "\",\"purpose\":\"service\",\"scope\":\"*\",\"rationale\":\"\"}",
       "trust_grant: UPSERT federation_trust_grants: "},
  };
  // The last case meets a table that refuses every insert.
  const auto refuse_inserts = [&] {
    backend().exec(
        "CREATE TRIGGER refuse_grants BEFORE INSERT ON federation_trust_grants BEGIN SELECT "
        "RAISE(ABORT, 'refused'); END",
        "CREATE FUNCTION fenralens.refuse_grants() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "RAISE EXCEPTION 'refused'; END $$; CREATE TRIGGER refuse_grants BEFORE INSERT ON "
        "fenralens.federation_trust_grants FOR EACH ROW EXECUTE FUNCTION "
        "fenralens.refuse_grants()");
  };
  std::int64_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c == &cases.back()) refuse_inserts();
    AuditEntry entry =
        granter.entry_at(service.next_chain_position(kTenant), kTenant, static_cast<int>(stored));
    entry.subject_kind = "trust_grant";
    entry.payload = base::json::parse(c.payload);
    granter.seal(entry);
    try {
      service.record_entry(entry);
      ADD_FAILURE();
    } catch (const AuditError& error) {
      EXPECT_EQ(error.kind(), AuditError::Kind::TrustGrant);
      EXPECT_EQ(std::string(error.what()).substr(0, c.text.size()), c.text) << error.what();
    }
    EXPECT_EQ(service.next_chain_position(kTenant).next_sequence_number, ++stored + 1);
    EXPECT_FALSE(grant_row(backend()));
  }
  EXPECT_FALSE(service.verify_chain(kTenant, 1, std::nullopt).broken);
}

// Writers racing on one tenant: each builds on the head it read, and whoever loses the race
// is refused (integrity or conflict) and builds again. The chain stays one line.
TEST_P(Record, ConcurrentWritersOfOneTenantKeepOneLine) {
  AuditService service(backend().rows());
  constexpr int kThreads = 6;
  constexpr int kEach = 8;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Actor actor(static_cast<std::uint8_t>(10 + t));
      for (int i = 0; i < kEach;) {
        AuditEntry entry =
            actor.entry_at(service.next_chain_position(kTenant), kTenant, t * 100 + i);
        try {
          service.record_entry(entry);
          ++i;
        } catch (const AuditError& error) {
          ASSERT_TRUE(error.kind() == AuditError::Kind::ChainIntegrity ||
                      error.kind() == AuditError::Kind::Conflict)
              << error.what();
          ++refused;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto walked = service.verify_chain(kTenant, 1, std::nullopt);
  EXPECT_FALSE(walked.broken);
  EXPECT_EQ(walked.entries_walked, static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(
      backend().scalar("SELECT COUNT(DISTINCT sequence_number) FROM " + backend().audit_log()),
      std::to_string(kThreads * kEach));
}

// PostgreSQL has no tail row to lock for a first entry. Two first entries that both passed the
// tail read are held at their inserts (a share lock on the table), then let go together: one is
// stored, the other is refused as a conflict by the unique position.
TEST_P(Record, TwoFirstEntriesOnPostgresOneStoredOneConflict) {
  if (GetParam() != Kind::kPostgres) GTEST_SKIP() << "SQLite serializes the whole transaction";
  auto gate = store::postgres::PgConnection::connect(backend().dsn());
  gate.exec_script("BEGIN; LOCK TABLE fenralens.audit_log IN SHARE MODE");
  AuditService service(backend().rows());
  std::vector<std::string> outcomes(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      const Actor actor(static_cast<std::uint8_t>(20 + t));
      try {
        service.record_entry(actor.entry_at(ChainHead{}, kTenant, t));
        outcomes[t] = "stored";
      } catch (const AuditError& error) {
        outcomes[t] = error.what();
      }
    });
  }
  // Both inserts wait on the gate's lock once they have read an empty tail. Scratch databases
  // are cloned from one template, so the table has the same oid in every other test's database:
  // only this database's waits count.
  auto watcher = store::postgres::PgConnection::connect(backend().dsn());
  test_support::eventually([&] {
    return watcher
               .exec(
                   "SELECT COUNT(*)::text FROM pg_locks WHERE NOT granted AND relation = "
                   "'fenralens.audit_log'::regclass AND database = (SELECT oid FROM pg_database "
                   "WHERE datname = current_database())")
               .text(0, 0) == "2";
  });
  gate.exec_script("COMMIT");
  for (auto& thread : threads) thread.join();
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes[1], "stored");
  EXPECT_EQ(outcomes[0].rfind("conflict: record_entry insert: ", 0), 0u) << outcomes[0];
  EXPECT_EQ(backend().scalar("SELECT COUNT(*) FROM fenralens.audit_log"), "1");
  EXPECT_FALSE(service.verify_chain(kTenant, 1, std::nullopt).broken);
}

// Forwards to the real rows; its first leaf append of `stop_at` announces itself on `pipe`
// and then waits to be killed.
class StopBeforeMirror final : public store::AuditRows {
 public:
  StopBeforeMirror(std::shared_ptr<store::AuditRows> inner, std::int64_t stop_at, int pipe)
      : inner_(std::move(inner)), stop_at_(stop_at), pipe_(pipe) {}
  std::optional<store::ChainTail> chain_tail(std::string_view t) override {
    return inner_->chain_tail(t);
  }
  void insert_extending(
      const AuditEntry& e,
      const std::function<void(const std::optional<store::ChainTail>&)>& check) override {
    inner_->insert_extending(e, check);
  }
  std::int64_t tail_sequence(std::string_view t) override { return inner_->tail_sequence(t); }
  void scan_range(std::string_view t, std::int64_t f, std::int64_t to,
                  const std::function<bool(const AuditEntry&)>& v) override {
    inner_->scan_range(t, f, to, v);
  }
  std::vector<std::string> chain_tenants() override { return inner_->chain_tenants(); }
  std::vector<AuditEntry> list_entries(const store::AuditFilter& f,
                                       const std::optional<store::AuditCursor>& c,
                                       std::int64_t limit) override {
    return inner_->list_entries(f, c, limit);
  }
  std::string_view log_target() const noexcept override { return inner_->log_target(); }
  std::int64_t append_leaf(std::string_view t, const store::LeafWrite& leaf) override {
    if (leaf.chain_event_id == stop_at_) {
      const char byte = 1;
      (void)!::write(pipe_, &byte, 1);
      for (;;) ::pause();
    }
    return inner_->append_leaf(t, leaf);
  }
  std::optional<std::string> leaf_serialized(std::string_view t, std::int64_t i) override {
    return inner_->leaf_serialized(t, i);
  }
  std::optional<store::Bytes> leaf_hash(std::string_view t, std::int64_t i) override {
    return inner_->leaf_hash(t, i);
  }
  std::int64_t leaf_count(std::string_view t) override { return inner_->leaf_count(t); }
  std::optional<store::SthRow> latest_sth(std::string_view t) override {
    return inner_->latest_sth(t);
  }
  void put_sth(std::string_view t, const store::SthRow& r) override { inner_->put_sth(t, r); }
  std::vector<store::Bytes> all_leaf_hashes(std::string_view t) override {
    return inner_->all_leaf_hashes(t);
  }
  std::vector<std::int64_t> leaf_chain_event_ids(std::string_view t) override {
    return inner_->leaf_chain_event_ids(t);
  }
  void upsert_trust_grant(const store::TrustGrantWrite& r) override {
    inner_->upsert_trust_grant(r);
  }
  std::optional<std::string> lookup_grant_id(std::string_view t, std::int64_t c) override {
    return inner_->lookup_grant_id(t, c);
  }
  std::vector<TrustGrantRow> lookup_trust_grant(std::string_view g, store::TrustPurpose p,
                                                std::string_view s, bool r, bool e,
                                                base::Instant now) override {
    return inner_->lookup_trust_grant(g, p, s, r, e, now);
  }
  std::optional<TrustGrantRow> get_trust_grant(std::string_view id) override {
    return inner_->get_trust_grant(id);
  }
  std::vector<store::V020TrustRow> read_v020_trust_rows(std::string_view by) override {
    return inner_->read_v020_trust_rows(by);
  }
  std::optional<std::int64_t> lookup_leaf_index(std::string_view t, std::int64_t c) override {
    return inner_->lookup_leaf_index(t, c);
  }
  std::optional<store::Bytes> lookup_leaf_canonical_bytes(std::string_view t,
                                                          std::int64_t c) override {
    return inner_->lookup_leaf_canonical_bytes(t, c);
  }
  std::optional<store::LineageStart> locate_subject(std::string_view s) override {
    return inner_->locate_subject(s);
  }
  std::vector<store::LineageRow> lineage_rows(std::string_view t, std::int64_t u) override {
    return inner_->lineage_rows(t, u);
  }

 private:
  std::shared_ptr<store::AuditRows> inner_;
  std::int64_t stop_at_;
  int pipe_;
};

// The child of the test below: this binary again, running that test alone, in a process image
// of its own rather than a fork of one whose store has started threads. This variable names the
// database it records to; its descriptor kCommittedFd is the parent's pipe.
constexpr const char* kKilledChildDsnVariable = "FENRA_AUDIT_KILLED_CHILD_DSN";
constexpr int kCommittedFd = 3;
// Time for the child to start and record four entries on a loaded machine under the memory
// checker; a passing run never waits it out.
constexpr int kChildCommitLimitMs = 60'000;

// Kills and reaps the child on every way out of the test, so that none is left waiting.
struct KilledChild {
  pid_t pid = -1;
  // Kills the child and returns its wait status.
  int kill_and_reap() {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return status;
  }
  ~KilledChild() {
    if (pid > 0) kill_and_reap();
  }
};

TEST_P(Record, AProcessKilledPastTheChainCommitLeavesAVerifyingChainAndAReportedGap) {
  const auto node = engine::test::make_identity("audit-killed", 0x51);
  const Actor actor(7);
  if (const char* dsn = std::getenv(kKilledChildDsnVariable)) {
    // In the child: the parent's database, opened on its own, recorded into until entry 4 has
    // committed; the fixture's own database is not used.
    backend_.reset();
    std::shared_ptr<store::AuditRows> rows =
        GetParam() == Kind::kSqlite
            ? store::sqlite::make_audit_rows(store::sqlite::open(dsn, false))
            : store::postgres::make_audit_rows(store::postgres::PostgresBackend::open(dsn));
    AuditService service(std::make_shared<StopBeforeMirror>(rows, 4, kCommittedFd));
    service.install_signer(node.local);
    for (int n = 1; n <= 4; ++n) actor.record_next(service, kTenant, n);
    FAIL() << "the fourth entry was mirrored";
  }

  // The parent's store has threads running by now, as a node's has when it is killed.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string exe = "/proc/self/exe";
  std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  char* argv[] = {exe.data(), filter.data(), nullptr};
  // The gtest variables of this run (output file, sharding, repeats) are not passed on.
  std::vector<std::string> env_text{std::string(kKilledChildDsnVariable) + "=" + backend().dsn()};
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("GTEST_")) env_text.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], kCommittedFd);
  KilledChild child;
  const int spawned = ::posix_spawn(&child.pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) child.pid = -1;
  ASSERT_EQ(spawned, 0) << "posix_spawn failed";

  pollfd committed{fds[0], POLLIN, 0};
  int ready = 0;
  while ((ready = ::poll(&committed, 1, kChildCommitLimitMs)) < 0 && errno == EINTR) {
  }
  char byte = 0;
  const bool announced = ready == 1 && ::read(fds[0], &byte, 1) == 1;
  ::close(fds[0]);
  ASSERT_TRUE(announced) << (ready == 0 ? "the child did not reach its fourth commit in time"
                                        : "the child ended before its fourth commit");
  const int status = child.kill_and_reap();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  AuditService service(backend().reopen());
  service.install_signer(node.local);
  const auto walked = service.verify_chain(kTenant, 1, std::nullopt);
  EXPECT_FALSE(walked.broken);
  EXPECT_EQ(walked.entries_walked, 4u);
  auto report = service.merkle_mirror_report(kTenant);
  EXPECT_EQ(report.chain_tail, 4);
  EXPECT_EQ(report.tree_size, 3u);
  EXPECT_EQ(report.missing, std::vector<std::int64_t>{4});

  // Recording goes on; the lost mirror stays reported, not silently absent.
  actor.record_next(service, kTenant, 5);
  report = service.merkle_mirror_report(kTenant);
  EXPECT_EQ(report.tree_size, 4u);
  EXPECT_EQ(report.missing, std::vector<std::int64_t>{4});
  EXPECT_EQ(service.merkle_store(kTenant).latest_sth()->tree_size, 4u);
}

INSTANTIATE_TEST_SUITE_P(Backends, Record, testing::Values(Kind::kSqlite, Kind::kPostgres),
                         kind_name);

}  // namespace
}  // namespace fenra::engine::audit::test
