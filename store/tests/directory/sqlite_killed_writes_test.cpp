// Writers on a SQLite file store killed with SIGKILL mid-work, as a crash ends a node. Each
// batch they write is one transaction, so on reopen every batch is there whole or not at all,
// and the reopened store takes the next batch.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/llm_call_row.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/trace_insert.hpp"
#include "store/tests/process_race.hpp"

namespace fenra::store::test {
namespace {

using federation::BlobBytes;

// Writes the writers complete before the kill may come, and how long after the last of them.
constexpr int kMarks = 20;
constexpr std::chrono::microseconds kThen{1500};

std::shared_ptr<sqlite::SqliteBackend> open_file(const std::string& dsn) {
  base::log::Capture quiet;
  return sqlite::open(dsn, false);
}

// A file store of the test's own, removed with its log files at the end. The writer, a process
// of its own, opens the test's file: it makes no directory of its own.
class KilledStoreFile : public ::testing::Test {
 protected:
  KilledStoreFile() {
    if (race_child() != nullptr) return;
    dir_ = std::filesystem::temp_directory_path() /
           ("fenra_killed_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~KilledStoreFile() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dsn() const { return "sqlite:///" + (dir_ / "node.db").string(); }
  std::shared_ptr<sqlite::SqliteBackend> open() const { return open_file(dsn()); }

 private:
  std::filesystem::path dir_;
};

// ---- Chunk DAG batches ----

constexpr int kChunksPerDag = 16;

BlobBytes chunk_of(int dag, int chunk) {
  const std::string text = "dag " + std::to_string(dag) + " chunk " + std::to_string(chunk);
  return BlobBytes(text.begin(), text.end());
}

void put_dag(const federation::BlobStorage& blobs, int dag) {
  federation::ChunkManifest manifest;
  std::vector<federation::BlobBody> bodies;
  for (int c = 0; c < kChunksPerDag; ++c) {
    const BlobBytes bytes = chunk_of(dag, c);
    manifest.chunks.push_back({crypto::sha256(bytes), static_cast<std::uint32_t>(bytes.size()), {}, {}});
    manifest.total_size += bytes.size();
    bodies.emplace_back(federation::blob_body::Inline{bytes});
  }
  blobs.put_blob_chunks(manifest, bodies);
}

// How many chunks of `dag` the store holds.
int held_chunks(const federation::BlobStorage& blobs, int dag) {
  int held = 0;
  for (int c = 0; c < kChunksPerDag; ++c) {
    if (blobs.blob_head(crypto::sha256(chunk_of(dag, c)))) ++held;
  }
  return held;
}

TEST_F(KilledStoreFile, AKilledChunkBatchLeavesEveryDagWholeOrAbsent) {
  run_if_race_child("writer", [](const RaceChild& me) {
    const sqlite::SqliteBlobStorage blobs(open_file(me.store()));
    for (int dag = 0;; ++dag) {
      put_dag(blobs, dag);
      me.tell();
    }
  });
  ASSERT_TRUE(kill_while_writing("writer", dsn(), kMarks, kThen));
  const sqlite::SqliteBlobStorage blobs(open());
  // The DAGs were written in order: a run of whole ones, then none (the batch the kill cut
  // included).
  int whole = 0;
  while (held_chunks(blobs, whole) == kChunksPerDag) ++whole;
  EXPECT_GT(whole, 0) << "the writer stored nothing before the kill";
  for (int dag = whole; dag < whole + 3; ++dag) EXPECT_EQ(held_chunks(blobs, dag), 0) << dag;
  put_dag(blobs, whole);
  EXPECT_EQ(held_chunks(blobs, whole), kChunksPerDag);
}

// ---- LLM-call batches ----

constexpr int kCallsPerBatch = 24;

std::vector<records::LlmCallRow> call_batch(int batch) {
  std::vector<records::LlmCallRow> rows;
  for (int i = 0; i < kCallsPerBatch; ++i) {
    records::LlmCallRow row;
    row.trace_id = "trace-" + std::to_string(batch);
    row.thought_id = "thought-" + std::to_string(i);
    row.parent_event_type = records::ReasoningEventType{};
    row.attempt_index = static_cast<std::uint32_t>(i);
    row.ts = base::Instant{1'780'000'000 + batch, 0};
    row.duration_ms = 12.5;
    row.handler_name = "handler";
    row.service_name = "service";
    row.prompt = std::string(512, 'p');  // a body worth writing, so batches take real time
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST_F(KilledStoreFile, AKilledLlmCallBatchLeavesEveryBatchWholeOrAbsent) {
  run_if_race_child("writer", [](const RaceChild& me) {
    const auto backend = open_file(me.store());
    for (int batch = 0;; ++batch) {
      backend->run_writer_task([&](sqlite::Connection& writer) {
        sqlite::insert_trace_llm_calls(writer, call_batch(batch));
      });
      me.tell();
    }
  });
  ASSERT_TRUE(kill_while_writing("writer", dsn(), kMarks, kThen));
  const auto backend = open();
  // (batch, rows) in batch order: the batches were written in order, so they run from 0 with
  // no gap, and the one the kill cut is not there at all.
  const std::vector<std::pair<std::int64_t, std::int64_t>> per_batch =
      backend->run_reader_task([](sqlite::Connection& db) {
        std::vector<std::pair<std::int64_t, std::int64_t>> counts;
        sqlite::Statement select = db.prepare_uncached(
            "SELECT CAST(substr(trace_id, 7) AS INTEGER) AS batch, COUNT(*) FROM trace_llm_calls "
            "GROUP BY trace_id ORDER BY batch");
        while (select.step()) counts.emplace_back(select.column_int64(0), select.column_int64(1));
        return counts;
      });
  ASSERT_FALSE(per_batch.empty()) << "the writer stored nothing before the kill";
  for (std::size_t batch = 0; batch < per_batch.size(); ++batch) {
    EXPECT_EQ(per_batch[batch], std::make_pair(static_cast<std::int64_t>(batch),
                                               static_cast<std::int64_t>(kCallsPerBatch)));
  }
  const int next = static_cast<int>(per_batch.size());
  EXPECT_EQ(backend->run_writer_task([&](sqlite::Connection& writer) {
              return sqlite::insert_trace_llm_calls(writer, call_batch(next));
            }),
            static_cast<std::uint64_t>(kCallsPerBatch));
}

}  // namespace
}  // namespace fenra::store::test
