/*
 * Builds synthetic trace event rows in memory and opens a throwaway SQLite database to write them
 * into. A benchmark constructs the database once, then asks for a batch under a new number and
 * inserts it through the connection. Rows depend only on the batch number, the row index and the
 * signature choice, so two stores can be given identical data. Signatures and hashes are filler
 * text of fixed length, meant to be stored and not verified.
 */
#pragma once

// What the trace insert benchmarks of both stores share: the batch of rows they write and a
// migrated SQLite file with the store writer's pragmas. Only for the benchmark binary.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/trace_event.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::bench {

namespace sqlite = fenra::store::sqlite;
using fenra::records::ReasoningEventType;
using fenra::records::TraceEventRow;

// With 8 rows to a thought and 4 thoughts to a trace, a batch holds 64 thoughts in 16 traces. Keep
// it a multiple of kComponentsPerThought, or the last thought is cut short.
inline constexpr std::size_t kBatchRows = 512;
inline constexpr int kComponentsPerThought = 8;

// A database file in the temporary folder, migrated and prepared as the store's writer is;
// removed (with its write-ahead log) at the end.
class ScratchSqlite {
 public:
  // The process id in the name keeps parallel runs apart, but two live instances in one process
  // need different tags.
  explicit ScratchSqlite(const std::string& tag)
      : path_(std::filesystem::temp_directory_path() /
              ("fenra-bench-" + tag + "-" + std::to_string(::getpid()) + ".db")) {
    std::filesystem::remove(path_);
    connection_.emplace(sqlite::Connection::open(path_.string(), sqlite::kWriterOpenFlags));
    // Set before the migrations run, outside a transaction, where SQLite would ignore the
    // foreign_keys change. WAL mode creates the -wal and -shm files that the destructor removes.
    connection_->execute_batch(
        "PRAGMA foreign_keys = ON;\nPRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\n"
        "PRAGMA busy_timeout = 30000;\nPRAGMA wal_autocheckpoint = 1000;\n"
        "PRAGMA journal_size_limit = 67108864;\n");
    fenra::base::log::Capture quiet;
    sqlite::run_sqlite_migrations(*connection_);
  }
  ~ScratchSqlite() {
    // Closes the database before its files are deleted; the optional exists so that this can
    // happen ahead of the member's own destruction. References from connection() end here.
    connection_.reset();
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(path_.string() + suffix, ignored);
    }
  }
  sqlite::Connection& connection() { return *connection_; }

 private:
  std::filesystem::path path_;
  std::optional<sqlite::Connection> connection_;
};

// Parses the samples once, on first use, and cycles through them afterwards, so building rows
// costs no repeated parsing. The index must not be negative: it is cast to an unsigned type before
// the modulo.
inline const fenra::base::json::Value& sample_payload_member(int i) {
  static const std::vector<fenra::base::json::Value> members = {
      fenra::base::json::parse(R"({"reasoning":"weighed the request against policy",)"
                               R"("alternatives":["defer","answer"],"score":0.8125})"),
      fenra::base::json::parse("0.4375"),
      fenra::base::json::parse(R"("ponder")"),
      fenra::base::json::parse("[1,2,3,5,8,13]"),
  };
  return members[static_cast<std::size_t>(i) % members.size()];
}

// Which rows carry an ML-DSA-65 thought signature.
enum class ThoughtSignatures { kEveryRow, kFirstOfEachThought };

// One batch of kBatchRows distinct rows: `batch` keeps each run's rows apart from earlier ones,
// so every row is a new insert and both sides grow their tables alike.
inline std::vector<TraceEventRow> make_trace_batch(std::uint64_t batch,
                                                   ThoughtSignatures signatures) {
  static constexpr ReasoningEventType kTypes[kComponentsPerThought] = {
      ReasoningEventType::ThoughtStart, ReasoningEventType::SnapshotAndContext,
      ReasoningEventType::DmaResults,   ReasoningEventType::IdmaResult,
      ReasoningEventType::AspdmaResult, ReasoningEventType::ConscienceResult,
      ReasoningEventType::ActionResult, ReasoningEventType::RoundComplete};
  std::vector<TraceEventRow> rows(kBatchRows);
  const fenra::base::Instant base = fenra::base::parse_rfc3339("2025-06-01T12:00:00.125Z");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    TraceEventRow& row = rows[i];
    // Row 37 belongs to thought 4 and trace 1, and has type index 5, ConscienceResult.
    const std::size_t thought = i / kComponentsPerThought;
    row.trace_id = "trace-" + std::to_string(batch) + "-" + std::to_string(thought / 4);
    row.thought_id = "thought-" + std::to_string(batch) + "-" + std::to_string(thought);
    // Task ids leave out the batch number, so the same seven recur in every batch.
    row.task_id = "task-" + std::to_string(thought % 7);
    row.event_type = kTypes[i % kComponentsPerThought];
    // Rows lie one second apart, and the batch shifts them by whole microseconds. The shift is at
    // most 999,000 ns, so the nanoseconds stay below one second; batch 1000 repeats the times of
    // batch 0 but not its ids.
    row.ts = fenra::base::Instant{base.seconds + static_cast<std::int64_t>(i),
                                  base.nanos + static_cast<std::uint32_t>(batch % 1000) * 1000};
    row.agent_name = "scout";
    row.agent_id_hash = "4f2a9c0d8e7b6a5f4e3d2c1b0a998877";
    row.cognitive_state = "work";
    row.trace_level = fenra::records::TraceLevel::Detailed;
    // Starting at the row index rotates the samples: row 1 gets samples 1, 2, 3, 0, 1, 2, so
    // neighbouring rows differ in content.
    for (int m = 0; m < 6; ++m) {
      row.payload.emplace("member_" + std::to_string(m),
                          sample_payload_member(m + static_cast<int>(i)));
    }
    if (row.event_type == ReasoningEventType::ActionResult) {
      row.payload.emplace("audit_sequence_number", fenra::base::json::Value(std::int64_t(i)));
      row.payload.emplace("audit_entry_hash", fenra::base::json::Value("ab12cd34"));
    }
    row.cost_tokens = 1200;
    row.cost_usd = 0.0031;
    row.signature = std::string(88, 'S');
    row.signing_key_id = "agent-scout-key";
    row.signature_verified = true;
    row.schema_version = "2.7.0";
    row.pii_scrubbed = true;
    row.original_content_hash = std::string(64, 'c');
    row.scrub_signature = std::string(88, 'Z');
    row.scrub_key_id = "node-scrub-key";
    row.scrub_timestamp = row.ts;
    row.deployment_domain = "research";
    row.deployment_type = "production";
    row.cohort_scope = "federation";
    row.pqc_key_id = "agent-scout-pqc";
    // The choice decides much of the batch's size: 512 signatures of 4412 characters come to about
    // 2.26 MB, while one per thought makes 64 of them, about 0.28 MB.
    if (signatures == ThoughtSignatures::kEveryRow || i % kComponentsPerThought == 0) {
      row.signature_ml_dsa_65 = std::string(4412, 'P');
    }
    row.scrub_ner_ran = true;
    row.scrub_applied_trace_level = "detailed";
  }
  return rows;
}

}  // namespace fenra::bench
