// A held key record offered again through apply_replicated_key_record on a SQLite file store
// (the settle answers before any planning or verification), against the physical limit of the
// same question: the bare serialization of the offered row, its SHA-256 and one primary-key
// point read of the stored row, stepped with bare sqlite3 calls on a connection of its own.
// `ratio` is the settle's throughput over the limit's, both measured on the same rows in the
// same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/replication_policy/settle.hpp"
#include "fenra/records/outcomes.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace {

namespace sqlite = fenra::store::sqlite;
namespace policy = fenra::federation::replication_policy;
using fenra::records::KeyRecord;
using fenra::records::SignedKeyRecord;

constexpr int kKeys = 2000;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

KeyRecord key_record(int i) {
  KeyRecord record;
  record.key_id = "node-" + std::to_string(i);
  std::string key(32, '\0');
  for (int b = 0; b < 4; ++b) key[b] = static_cast<char>((i >> (8 * b)) & 0xff);
  record.pubkey_ed25519_base64 = fenra::base::base64_encode(bytes_of(key));
  record.algorithm = "hybrid";
  record.identity_type = "agent";
  record.identity_ref = "ref-" + record.key_id;
  record.valid_from = fenra::base::parse_rfc3339("2026-01-02T03:04:05Z");
  record.registration_envelope = fenra::base::json::parse(
      R"({"key_id":")" + record.key_id + R"(","purpose":"federation-peering","n":1})");
  record.original_content_hash = std::string(64, 'a');
  record.scrub_signature_classical = std::string(88, 'A');
  record.scrub_signature_pqc = std::string(4412, 'B');
  record.scrub_key_id = record.key_id;
  record.scrub_timestamp = fenra::base::parse_rfc3339("2026-01-02T03:04:06.5Z");
  record.persist_row_hash = "the sender's";
  return record;
}

// The bare limit's own read-only connection on the store's file.
class BareRead {
 public:
  explicit BareRead(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_prepare_v2(db_,
                       "SELECT key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
                       "identity_type, identity_ref, valid_from, valid_until, "
                       "registration_envelope, original_content_hash, scrub_signature_classical, "
                       "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
                       "persist_row_hash, roles, attestation_evidence, consent_role, "
                       "additional_scrubs FROM federation_keys WHERE key_id = ?1",
                       -1, &probe_, nullptr);
  }
  ~BareRead() {
    sqlite3_finalize(probe_);
    sqlite3_close(db_);
  }
  BareRead(const BareRead&) = delete;
  BareRead& operator=(const BareRead&) = delete;

  // Serializes the row, hashes it and reads the stored row's columns; true when it is there.
  bool held(const SignedKeyRecord& row) {
    std::string bytes;
    bytes.reserve(128);
    fenra::codecs::write_signed_key_record(row, bytes);
    const std::string hash = fenra::base::hex_encode(fenra::crypto::sha256(bytes_of(bytes)));
    benchmark::DoNotOptimize(hash.data());
    const std::string& id = row.record.key_id;
    sqlite3_bind_text(probe_, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    bool found = false;
    if (sqlite3_step(probe_) == SQLITE_ROW) {
      found = true;
      std::size_t total = 0;
      for (int c = 0; c < sqlite3_column_count(probe_); ++c) {
        const void* blob = sqlite3_column_blob(probe_, c);
        benchmark::DoNotOptimize(blob);
        total += static_cast<std::size_t>(sqlite3_column_bytes(probe_, c));
      }
      benchmark::DoNotOptimize(total);
    }
    sqlite3_reset(probe_);
    return found;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* probe_ = nullptr;
};

void BM_HeldKeyReofferAgainstBareSerializeHashAndPointRead(benchmark::State& state) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("fenra-bench-settle-" + std::to_string(::getpid()) + ".db"))
                               .string();
  std::filesystem::remove(path);
  std::shared_ptr<sqlite::SqliteBackend> backend;
  {
    fenra::base::log::Capture quiet;
    backend = sqlite::open("sqlite:///" + path, false);
  }
  const auto directory = sqlite::SqliteDirectory::create(backend);
  std::vector<SignedKeyRecord> held;
  for (int i = 0; i < kKeys; ++i) {
    directory->put_public_key(SignedKeyRecord{key_record(i)});
    std::optional<KeyRecord> stored = directory->lookup_public_key("node-" + std::to_string(i));
    if (!stored) {
      state.SkipWithError("key not stored");
      return;
    }
    held.push_back(SignedKeyRecord{std::move(*stored)});
  }
  BareRead bare(path);
  const std::uint64_t settled_before = policy::already_held_total(policy::EnvelopeKind::Key);
  using Clock = std::chrono::steady_clock;
  Clock::duration settle_total{};
  Clock::duration bare_total{};
  std::size_t i = 0;
  // Whichever of the two runs first on a row finds its fields out of the CPU cache and leaves
  // them in it for the other (2000 rows of ~5 KB are more than the cache holds), so the two take
  // turns at going first: even iterations settle first, odd ones read bare first.
  for (auto _ : state) {
    const std::size_t at = i++;
    const SignedKeyRecord& row = held[at % held.size()];
    const bool settle_first = at % 2 == 0;
    bool bare_held = false;
    Clock::duration bare_time{};
    if (!settle_first) {
      const auto bare_started = Clock::now();
      bare_held = bare.held(row);
      bare_time = Clock::now() - bare_started;
    }
    const auto started = Clock::now();
    const fenra::records::ReplicatedKeyOutcome outcome =
        directory->apply_replicated_key_record(row);
    const auto settle_done = Clock::now();
    if (settle_first) {
      bare_held = bare.held(row);
      bare_time = Clock::now() - settle_done;
    }
    if (!std::holds_alternative<fenra::records::Unchanged>(outcome) || !bare_held) {
      state.SkipWithError("re-offer not held");
    }
    settle_total += settle_done - started;
    bare_total += bare_time;
    state.SetIterationTime(std::chrono::duration<double>(settle_done - started).count());
  }
  if (policy::already_held_total(policy::EnvelopeKind::Key) - settled_before !=
      state.iterations()) {
    state.SkipWithError("a re-offer was not settled");
  }
  const double settle_seconds = std::chrono::duration<double>(settle_total).count();
  const double bare_seconds = std::chrono::duration<double>(bare_total).count();
  const double n = static_cast<double>(state.iterations());
  state.counters["settle_per_s"] = n / settle_seconds;
  state.counters["bare_per_s"] = n / bare_seconds;
  state.counters["ratio"] = bare_seconds / settle_seconds;
  state.SetItemsProcessed(state.iterations());
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ignored);
}
BENCHMARK(BM_HeldKeyReofferAgainstBareSerializeHashAndPointRead)
    ->Iterations(20000)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
