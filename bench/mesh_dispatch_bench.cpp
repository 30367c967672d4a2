// One signed envelope through the edge's whole inbound pipeline (dispatch_inbound: size, parse,
// addressee, replay, trust gate, hybrid verification with the signer's keys from a memory
// directory, then routing by message type) against the bare hybrid verification of the same
// envelope's signature over its signing preimage, in the same run. The dispatch benchmark also
// times the bare verification of the same envelopes right after its own loop and reports the
// ratio of its rate to the bare rate as `ratio_to_bare`: the share of the budget the pipeline
// leaves to the cryptography.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bench/signed_edge_fixture.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/edge/envelope_signing.hpp"
#include "fenra/edge/inbound.hpp"
#include "fenra/records/hybrid_verify.hpp"

namespace {

using namespace fenra;

// The receiving edge with its 64 envelopes (the sender's seeds 5 and 6, the receiver's 11 and
// 12), and what the bare baseline verifies: each envelope's preimage, signatures and the
// sender's keys.
struct Setup {
  bench::SignedEdge fixture{5, 11};
  std::vector<std::string> preimages;
  std::vector<std::pair<std::string, std::string>> signatures;
  std::string ed_key = base::base64_encode(fixture.sender->public_key());
  std::string ml_key = *fixture.sender->local_pqc_public_key_b64();

  Setup() {
    for (const auto& bytes : fixture.envelopes) {
      const records::EdgeEnvelope envelope = edge::reread_own_envelope(bytes).first;
      preimages.push_back(edge::envelope_signing_preimage(envelope));
      signatures.emplace_back(envelope.signature, envelope.signature_pqc.value_or(""));
    }
  }

  records::VerifyOutcome bare_verify(std::size_t i) const {
    const std::string& preimage = preimages[i];
    return records::verify_hybrid_signature(
        std::span(reinterpret_cast<const std::uint8_t*>(preimage.data()), preimage.size()),
        signatures[i].first, signatures[i].second, ed_key, ml_key, records::HybridPolicy::strict(),
        std::nullopt);
  }

  std::string_view dispatch(std::size_t i) const {
    return edge::dispatch_frame_with_outcome(
        *fixture.receiver, edge::InboundDelivery{fixture.envelopes[i], "bench", std::nullopt,
                                                 std::nullopt, base::Instant::now()});
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_EdgeDispatchInboundSignedEnvelope(benchmark::State& state) {
  Setup& s = setup();
  static std::size_t next = 0;  // across the framework's runs, so no envelope repeats early
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::string_view outcome = s.dispatch(next++ % s.fixture.envelopes.size());
    if (outcome != "received") {
      const std::string why = "dispatch outcome " + std::string(outcome);
      state.SkipWithError(why.c_str());
      break;
    }
  }
  if (state.iterations() == 0) return;
  const double own_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The bare baseline over the same envelopes, as many of them, measured here so that the
  // ratio compares two figures of one run on one machine state.
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(state.iterations()); ++i) {
    benchmark::DoNotOptimize(
        s.bare_verify(static_cast<std::size_t>(i) % s.fixture.envelopes.size()));
  }
  const double bare_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["bare_verify_s"] =
      benchmark::Counter(bare_s / static_cast<double>(state.iterations()));
  // Bare seconds over this benchmark's own seconds for the same envelopes: its rate over the
  // bare rate.
  state.counters["ratio_to_bare"] = benchmark::Counter(bare_s / own_s);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EdgeDispatchInboundSignedEnvelope)->UseRealTime();

// The bare hybrid verification alone, for the table: the same envelopes, nothing of the edge.
void BM_BareHybridVerifyOfEnvelope(benchmark::State& state) {
  Setup& s = setup();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.bare_verify(i++ % s.fixture.envelopes.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareHybridVerifyOfEnvelope)->UseRealTime();

}  // namespace
