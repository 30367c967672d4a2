// The whole trace batch ingest in Full mode on a SQLite file (verify, scrub with the null
// scrubber, sign the scrub records, mint the trace attestations, store the rows and LLM calls)
// against the batch's bare cryptography: one hybrid verification per trace and one Ed25519
// signature per component, keys in hand. Both run batch by batch in one loop so machine noise
// falls on both alike; `ratio` is cryptography time over ingest time (1.0: ingest costs nothing
// beyond its signatures).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "fenra/engine/trace/ingest_pipeline.hpp"
#include "fenra/engine/trace/scrubber.hpp"
#include "fenra/engine/trace/trace_store.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "trace_ingest_batch.hpp"

namespace {

using namespace fenra_bench_trace;

void BM_TraceIngestCryptoRatio(benchmark::State& state) {
  const IngestRig rig("crypto-ratio");
  const Keys& keys = rig.keys;
  const NodeSigner& signer = rig.signer;
  const trace::IngestContext context = rig.context();
  fenra::base::log::Capture quiet;

  // A scrub payload's size: what the node signs per component.
  const std::string payload(300, 'p');
  std::chrono::nanoseconds pipeline_time{0};
  std::chrono::nanoseconds floor_time{0};
  std::chrono::nanoseconds pipeline_cpu{0};
  std::chrono::nanoseconds floor_cpu{0};
  std::uint64_t n = 0;
  std::uint64_t minted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Batch batch = make_batch(keys, n++);
    state.ResumeTiming();
    const auto c0 = thread_cpu_now();
    const auto t0 = std::chrono::steady_clock::now();
    const trace::BatchSummary summary =
        trace::run_ingest_pipeline(context, batch.body, trace::VerifyMode::Full);
    const auto t1 = std::chrono::steady_clock::now();
    const auto c1 = thread_cpu_now();
    for (std::size_t i = 0; i < batch.traces.size(); ++i) {
      benchmark::DoNotOptimize(fenra::records::verify_hybrid_signature(
          bytes_of(batch.messages[i]), batch.traces[i].signature,
          *batch.traces[i].signature_ml_dsa_65, keys.ed25519_b64, keys.ml_dsa_b64,
          fenra::records::HybridPolicy::strict(), std::nullopt));
      for (std::size_t c = 0; c < batch.traces[i].components.size(); ++c) {
        benchmark::DoNotOptimize(signer.sign(bytes_of(payload)));
      }
    }
    const auto t2 = std::chrono::steady_clock::now();
    const auto c2 = thread_cpu_now();
    minted += summary.trace_attestations_minted;
    pipeline_time += t1 - t0;
    floor_time += t2 - t1;
    pipeline_cpu += c1 - c0;
    floor_cpu += c2 - c1;
  }
  const double traces = static_cast<double>(state.iterations() * kTraces);
  if (minted != state.iterations() * kTraces) state.SkipWithError("an attestation was skipped");
  state.counters["pipeline_traces_per_s"] =
      traces / std::chrono::duration<double>(pipeline_time).count();
  state.counters["crypto_traces_per_s"] =
      traces / std::chrono::duration<double>(floor_time).count();
  state.counters["ratio"] = std::chrono::duration<double>(floor_time).count() /
                            std::chrono::duration<double>(pipeline_time).count();
  // The same ratio in the calling thread's CPU time, for a machine other work shares.
  state.counters["ratio_cpu"] = std::chrono::duration<double>(floor_cpu).count() /
                                std::chrono::duration<double>(pipeline_cpu).count();
}
BENCHMARK(BM_TraceIngestCryptoRatio)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
