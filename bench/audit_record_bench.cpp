// Recording one audit entry on SQLite with the node's hybrid signer installed (the chain row
// inserted after its hash, signature and link are checked, then its Merkle leaf appended and a
// freshly signed tree head stored) against its bare work: one Ed25519 verify, one SHA-256, one
// hybrid signature and two inserts on a plain SQLite file with the store's journal settings.
// Latency percentiles of both over the same number of entries, and the ratio of their means
// (bare over full: the share of the full record that is the bare work).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/audit/audit_entry.hpp"
#include "fenra/engine/audit/audit_service.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/sqlite/audit/audit_rows.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/testing/signers.hpp"

namespace {

namespace audit = fenra::engine::audit;
using fenra::store::AuditEntry;

// Both halves record this many entries, so their percentiles rest on equal sample counts.
constexpr int kEntries = 400;

// The process id in the directory name keeps concurrent runs apart. The directory is created on
// demand, but the named file is not.
std::filesystem::path scratch(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("fenra-audit-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir / name;
}

// The actor's chain, sealed in order before any timing: a caller's own work, not the record's.
std::vector<AuditEntry> sealed_chain(const fenra::crypto::Ed25519KeyPair& key, int count) {
  std::vector<AuditEntry> chain;
  // The first entry has no predecessor, so it links to 32 zero bytes.
  std::vector<std::uint8_t> prev(32, 0);
  for (int n = 0; n < count; ++n) {
    AuditEntry entry;
    // The fixed prefix is 24 characters and the padded number 12, so 36 plus the terminating NUL
    // fill the array exactly.
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    entry.entry_id = id;
    entry.sequence_number = n + 1;
    entry.tenant_id = "bench";
    entry.actor_id = fenra::base::base64_encode(key.public_key());
    entry.action_type = "config_change";
    entry.subject_kind = "setting";
    entry.subject_id = "s-" + std::to_string(n);
    entry.payload = fenra::base::json::parse(R"({"key":"retention","value":)" +
                                             std::to_string(n) + "}");
    entry.prev_hash = prev;
    entry.recorded_at = fenra::base::Instant{1'767'000'000 + n, 250'000'000};
    // The hash is taken once the descriptive fields and the link to the previous entry are set, so
    // changing one of those afterwards would leave a stale hash.
    const auto hash = audit::compute_entry_hash(entry);
    entry.entry_hash.assign(hash.begin(), hash.end());
    const std::string message = audit::entry_signing_bytes(entry);
    entry.signature = fenra::base::base64_encode(
        key.sign({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()}));
    // Copied before the entry is moved into the chain, because the next entry needs this hash as
    // its link.
    prev = entry.entry_hash;
    chain.push_back(std::move(entry));
  }
  return chain;
}

struct Percentiles {
  double p50, p95, p99, mean;
};

// Takes its samples by value so that sorting leaves the caller's order alone, and needs at least
// one. The rank is cut down to a whole index: with 400 samples, 0.50 * 399 = 199.5 reads index 199
// and 0.99 * 399 = 395.01 reads index 395.
Percentiles percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * (us.size() - 1))]; };
  double sum = 0;
  for (double v : us) sum += v;
  return {at(0.50), at(0.95), at(0.99), sum / us.size()};
}

// Accepts the three codes that mean success for open, prepare, exec or step. The message comes
// from the connection's latest error, so call this right after the call it judges.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// Times the same entries twice, first through the audit service and then as hand-written steps on
// plain SQLite. Each entry gives one sample in microseconds, and the results leave through the
// counters.
void BM_AuditRecordWithMerkleHead(benchmark::State& state) {
  const std::array<std::uint8_t, 32> seed = fenra::test_support::filled_seed(0x51);
  const auto actor = fenra::crypto::ed25519_keypair_from_seed(seed);
  const auto signer = fenra::test_support::local_signer("bench-node", 0x61);
  std::vector<double> full_us, bare_us;

  for (auto _ : state) {
    // Full: the store's own record with the Merkle hook.
    const auto full_path = scratch("full.db");
    // A database left by an earlier process with the same id would already hold rows, so both
    // halves start from no file.
    std::filesystem::remove(full_path);
    {
      // The enclosing block destroys the service and this function's backend handle before the
      // bare half begins.
      auto backend = fenra::store::sqlite::open("sqlite:///" + full_path.string(), false);
      audit::AuditService service(fenra::store::sqlite::make_audit_rows(backend));
      // Installed before the first record, so signing the tree head is part of the timed work from
      // the start.
      service.install_signer(signer);
      // The whole chain is sealed before the first pass of the loop, which keeps hashing and
      // signing by the actor out of the samples.
      for (AuditEntry& entry : sealed_chain(actor, kEntries)) {
        const auto t0 = std::chrono::steady_clock::now();
        service.record_entry(std::move(entry));
        full_us.push_back(std::chrono::duration<double, std::micro>(
                              std::chrono::steady_clock::now() - t0)
                              .count());
      }
    }

    // Bare: verify, hash, one hybrid signature and two inserts.
    const auto bare_path = scratch("bare.db");
    std::filesystem::remove(bare_path);
    sqlite3* db = nullptr;
    check(sqlite3_open(bare_path.c_str(), &db), db, "open");
    // These settings decide how often a commit waits for the disk, so a difference from the
    // store's settings would skew the ratio.
    check(sqlite3_exec(db,
                       "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; CREATE TABLE "
                       "entries (seq INTEGER PRIMARY KEY, body BLOB, hash BLOB); CREATE TABLE "
                       "heads (size INTEGER PRIMARY KEY, sig BLOB)",
                       nullptr, nullptr, nullptr),
          db, "schema");
    sqlite3_stmt* insert_entry = nullptr;
    sqlite3_stmt* insert_head = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO entries VALUES (?1, ?2, ?3)", -1, &insert_entry,
                             nullptr),
          db, "prepare");
    check(sqlite3_prepare_v2(db, "INSERT INTO heads VALUES (?1, ?2)", -1, &insert_head, nullptr),
          db, "prepare");
    // The first chain was moved into the service, so an equal one is built from the same seed and
    // counter values.
    const std::vector<AuditEntry> chain = sealed_chain(actor, kEntries);
    // Signing bytes and decoded signatures are prepared ahead, leaving just the verify, hash, sign
    // and insert steps inside the timer. These vectors also keep the bound message bytes alive.
    std::vector<std::string> signing(chain.size());
    std::vector<std::vector<std::uint8_t>> signatures(chain.size());
    for (std::size_t i = 0; i < chain.size(); ++i) {
      signing[i] = audit::entry_signing_bytes(chain[i]);
      signatures[i] = fenra::base::base64_decode(chain[i].signature);
    }
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const std::span<const std::uint8_t> message(
          reinterpret_cast<const std::uint8_t*>(signing[i].data()), signing[i].size());
      if (!fenra::crypto::ed25519_verify(actor.public_key(), message, signatures[i])) {
        throw std::runtime_error("bare verify failed");
      }
      const auto digest = fenra::crypto::sha256(message);
      const auto head = signer->sign_hybrid(digest);
      sqlite3_bind_int64(insert_entry, 1, static_cast<sqlite3_int64>(i + 1));
      // SQLITE_STATIC makes SQLite read the caller's buffer without copying it, so the buffer must
      // stay unchanged until the step is done. The message, digest and signature all live to the
      // end of this pass.
      sqlite3_bind_blob(insert_entry, 2, signing[i].data(), static_cast<int>(signing[i].size()),
                        SQLITE_STATIC);
      sqlite3_bind_blob(insert_entry, 3, digest.data(), 32, SQLITE_STATIC);
      // No transaction is opened, so this insert and the one for the head each commit on their
      // own.
      check(sqlite3_step(insert_entry), db, "insert entry");
      // A stepped statement must be reset before it can be bound again. Old bindings survive the
      // reset, but each parameter is bound anew before the next step.
      sqlite3_reset(insert_entry);
      sqlite3_bind_int64(insert_head, 1, static_cast<sqlite3_int64>(i + 1));
      // The full hybrid signature has been computed and timed by now, though just its classical
      // part is stored.
      sqlite3_bind_blob(insert_head, 2, head.classical.signature.data(),
                        static_cast<int>(head.classical.signature.size()), SQLITE_STATIC);
      check(sqlite3_step(insert_head), db, "insert head");
      sqlite3_reset(insert_head);
      bare_us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
              .count());
    }
    // Statements are finalized first because sqlite3_close refuses to close a connection that
    // still has some.
    sqlite3_finalize(insert_entry);
    sqlite3_finalize(insert_head);
    sqlite3_close(db);
  }
  // The name "x" merely yields the directory, whose removal takes both databases and any journal
  // files with them.
  std::filesystem::remove_all(scratch("x").parent_path());

  const Percentiles full = percentiles(full_us);
  const Percentiles bare = percentiles(bare_us);
  state.counters["full_p50_us"] = full.p50;
  state.counters["full_p95_us"] = full.p95;
  state.counters["full_p99_us"] = full.p99;
  state.counters["bare_p50_us"] = bare.p50;
  state.counters["bare_p95_us"] = bare.p95;
  state.counters["bare_p99_us"] = bare.p99;
  // A bare mean of 150 us against a full mean of 200 us gives 0.75, so a value nearer 1 means less
  // overhead.
  state.counters["ratio"] = bare.mean / full.mean;
}
// One iteration already yields 400 samples per half. The benchmark's own time also covers setup
// and sealing, so the counters are the figures to read.
BENCHMARK(BM_AuditRecordWithMerkleHead)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
