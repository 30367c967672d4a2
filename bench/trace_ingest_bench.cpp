// Trace batch ingest in Full mode on SQLite against its physical floor: the same 512 signed
// traces verified bare (hybrid signature over their canonical bytes, keys in hand) and their rows
// inserted bare (the store's trace_events write on the writer connection). Both run batch by
// batch in one loop so machine noise falls on both alike; `ratio` is floor time over pipeline
// time (1.0: ingest costs nothing beyond the signatures and the insert).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/trace_batch.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/engine/trace/ingest_pipeline.hpp"
#include "fenra/engine/trace/scrub_records.hpp"
#include "fenra/engine/trace/scrubber.hpp"
#include "fenra/engine/trace/trace_rows.hpp"
#include "fenra/engine/trace/trace_signature.hpp"
#include "fenra/engine/trace/trace_store.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/trace_insert.hpp"
#include "trace_ingest_batch.hpp"

namespace {

using namespace fenra_bench_trace;

void BM_TraceIngestFullRatio(benchmark::State& state) {
  const IngestRig rig("pipeline");
  const Keys& keys = rig.keys;
  ScratchStore bare_store("bare");
  const trace::IngestContext context = rig.context();

  std::chrono::nanoseconds pipeline_time{0};
  std::chrono::nanoseconds floor_time{0};
  std::chrono::nanoseconds pipeline_cpu{0};
  std::chrono::nanoseconds floor_cpu{0};
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Batch batch = make_batch(keys, n++);
    state.ResumeTiming();
    const auto c0 = thread_cpu_now();
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(
        trace::run_ingest_pipeline(context, batch.body, trace::VerifyMode::Full));
    const auto t1 = std::chrono::steady_clock::now();
    const auto c1 = thread_cpu_now();
    for (std::size_t i = 0; i < batch.traces.size(); ++i) {
      benchmark::DoNotOptimize(fenra::records::verify_hybrid_signature(
          bytes_of(batch.messages[i]), batch.traces[i].signature,
          *batch.traces[i].signature_ml_dsa_65, keys.ed25519_b64, keys.ml_dsa_b64,
          fenra::records::HybridPolicy::strict(), std::nullopt));
    }
    bare_store.backend->run_writer_task([&](sqlite::Connection& writer) {
      benchmark::DoNotOptimize(sqlite::insert_trace_events(writer, batch.rows));
    });
    const auto t2 = std::chrono::steady_clock::now();
    const auto c2 = thread_cpu_now();
    pipeline_time += t1 - t0;
    floor_time += t2 - t1;
    pipeline_cpu += c1 - c0;
    floor_cpu += c2 - c1;
  }
  const double traces = static_cast<double>(state.iterations() * kTraces);
  state.counters["pipeline_traces_per_s"] =
      traces / std::chrono::duration<double>(pipeline_time).count();
  state.counters["floor_traces_per_s"] = traces / std::chrono::duration<double>(floor_time).count();
  state.counters["ratio"] = std::chrono::duration<double>(floor_time).count() /
                            std::chrono::duration<double>(pipeline_time).count();
  // The same ratio in the calling thread's CPU time, for a machine other work shares.
  state.counters["ratio_cpu"] = std::chrono::duration<double>(floor_cpu).count() /
                                std::chrono::duration<double>(pipeline_cpu).count();
}
BENCHMARK(BM_TraceIngestFullRatio)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
