// The drive listing of a page of 100 sealed files, on SQLite and on PostgreSQL in the same run:
// the owner's self room on a real engine, its files published as an upload publishes them, and
// the page listed as GET /v1/drive lists it once the caller is known to be the owner (every
// file's withdrawal re-derived, its sealed descriptor opened, its stored row and receipts read).
// Each side reports its rate (listings per second), the p50, p95 and p99 of one listing and the
// statements one listing runs; the ratio benchmark reports PostgreSQL's rate over SQLite's
// (the target is at least 0.5). PostgreSQL comes from FENRA_TEST_POSTGRES_URL
// (scripts/with-postgres); without it that side and the ratio are skipped.
//
//   scripts/with-postgres build/bench/fenra_bench --benchmark_filter=DriveListing

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/store/common/statement_tally.hpp"
#include "server/tests/routes/drive/listing_node.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace {

namespace drive = fenra::server::routes::drive;

constexpr int kFiles = 100;
constexpr std::string_view kPage = "cohort=self&limit=100";

// Each side's listings per second, kept for the ratio.
std::map<std::string, double>& rates() {
  static std::map<std::string, double> kept;
  return kept;
}

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const std::size_t at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[at];
}

void list_page(benchmark::State& state, const std::string& side) {
  fenra::base::log::Capture quiet;
  std::optional<fenra::store::postgres::test::ScratchDatabase> scratch;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("fenra-drive-listing-bench-" + std::to_string(::getpid()) +
                                     "-" + side);
  std::filesystem::remove_all(dir);
  std::string dsn = "sqlite:///" + (dir / "node.db").string();
  if (side == "postgres") {
    if (fenra::store::postgres::test::server_url().empty()) {
      state.SkipWithError("FENRA_TEST_POSTGRES_URL is not set (run under scripts/with-postgres)");
      return;
    }
    scratch.emplace("fenra_drive_bench");
    dsn = scratch->url();
  }
  {
    drive::test::ListingNode node(dir / "node", dsn);
    node.publish(kFiles);
    std::uint64_t statements = 0;
    {
      fenra::store::StatementTally tally;
      if (node.list(kPage).status != 200) {
        state.SkipWithError("the listing did not answer 200");
        return;
      }
      statements = tally.count();
    }
    std::vector<double> millis;
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(node.list(kPage));
      millis.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double rate = static_cast<double>(millis.size()) / seconds;
    rates()[side] = rate;
    state.counters["listings_per_s"] = rate;
    state.counters["p50_ms"] = percentile(millis, 0.50);
    state.counters["p95_ms"] = percentile(millis, 0.95);
    state.counters["p99_ms"] = percentile(millis, 0.99);
    state.counters["statements"] = static_cast<double>(statements);
    state.counters["files"] = kFiles;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

void BM_DriveListing100_Sqlite(benchmark::State& state) { list_page(state, "sqlite"); }
void BM_DriveListing100_Postgres(benchmark::State& state) { list_page(state, "postgres"); }

// PostgreSQL's listings per second over SQLite's, both measured above in this run.
void BM_DriveListing100_PostgresOverSqlite(benchmark::State& state) {
  for (auto _ : state) {
  }
  const auto sqlite = rates().find("sqlite");
  const auto postgres = rates().find("postgres");
  if (sqlite == rates().end() || postgres == rates().end()) {
    state.SkipWithError("both sides must have run");
    return;
  }
  state.counters["ratio"] = postgres->second / sqlite->second;
  state.counters["target"] = 0.5;
}

BENCHMARK(BM_DriveListing100_Sqlite)->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_DriveListing100_Postgres)->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_DriveListing100_PostgresOverSqlite)->Iterations(1);

}  // namespace
