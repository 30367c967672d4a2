// One received trace's signature check as ingest runs it (signed bytes rebuilt from the trace's
// own fields, the signer's keys read from the directory of a SQLite file store, the hybrid pair
// verified) against its bare parts with the keys in hand: the canonical form of the same trace
// and one hybrid verification of those bytes. Both run trace by trace in one loop so machine
// noise falls on both alike; `ratio` is bare time over checked time (1.0: the check costs
// nothing beyond its canonical form and its two signatures).

#include <benchmark/benchmark.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "fenra/engine/trace/trace_signature.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "trace_ingest_batch.hpp"

namespace {

using namespace fenra_bench_trace;

void BM_TraceSignatureVerifyRatio(benchmark::State& state) {
  const IngestRig rig("signature-ratio");
  const Keys& keys = rig.keys;
  fenra::base::log::Capture quiet;
  const Batch batch = make_batch(keys, 0);
  const std::string body_sha256(64, '0');

  std::chrono::nanoseconds checked_time{0};
  std::chrono::nanoseconds bare_time{0};
  std::size_t i = 0;
  for (auto _ : state) {
    const CompleteTrace& trace = batch.traces[i++ % batch.traces.size()];
    const auto t0 = std::chrono::steady_clock::now();
    try {
      trace::verify_trace_signature(*rig.trace_store, trace, body_sha256);
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    const std::string message = trace::trace_signed_bytes(trace);
    benchmark::DoNotOptimize(fenra::records::verify_hybrid_signature(
        bytes_of(message), trace.signature, *trace.signature_ml_dsa_65, keys.ed25519_b64,
        keys.ml_dsa_b64, fenra::records::HybridPolicy::strict(), std::nullopt));
    const auto t2 = std::chrono::steady_clock::now();
    checked_time += t1 - t0;
    bare_time += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["checked_per_s"] = n / std::chrono::duration<double>(checked_time).count();
  state.counters["bare_per_s"] = n / std::chrono::duration<double>(bare_time).count();
  state.counters["ratio"] = std::chrono::duration<double>(bare_time).count() /
                            std::chrono::duration<double>(checked_time).count();
}
BENCHMARK(BM_TraceSignatureVerifyRatio)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace
