// The signing preimage of an envelope carrying a blob chunk (its bytes a JSON array of integers),
// as signer and verifier both make it: the bare tree path (the whole envelope's value tree, the
// body parsed into one node per byte, then its RFC 8785 bytes) against the preimage as the edge
// makes it, the body canonicalized from its text. The second also reports `speedup`: the tree
// path's time over its own, timed side by side after its loop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/codecs/edge_envelope.hpp"
#include "fenra/edge/envelope_signing.hpp"
#include "fenra/records/edge_envelope.hpp"

namespace {

using namespace fenra;

records::EdgeEnvelope chunk_envelope(std::size_t bytes) {
  records::EdgeEnvelope envelope;
  envelope.signing_key_id = "node-a-0123456789abcdef";
  envelope.destination_key_id = "node-b-0123456789abcdef";
  envelope.message_type = records::MessageType::BlobChunkBody;
  envelope.sent_at = base::Instant::now();
  envelope.nonce = edge::new_envelope_nonce();
  std::string body = R"({"blob_id":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
                     R"("bytes":[)";
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < bytes; ++i) {
    x = x * 1103515245u + 12345u;
    if (i != 0) body += ',';
    body += std::to_string((x >> 16) & 0xFF);
  }
  body += R"(],"chunk_index":17})";
  envelope.body = std::move(body);
  return envelope;
}

std::string tree_preimage(const records::EdgeEnvelope& envelope) {
  return base::json::jcs_canonical_bytes_unsigned(codecs::edge_envelope_value(envelope));
}

void BM_EnvelopePreimageTree(benchmark::State& state) {
  const auto envelope = chunk_envelope(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tree_preimage(envelope));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * envelope.body.size()));
}
BENCHMARK(BM_EnvelopePreimageTree)->Arg(16 << 10)->Arg(256 << 10)->Unit(benchmark::kMicrosecond);

void BM_EnvelopePreimageText(benchmark::State& state) {
  const auto envelope = chunk_envelope(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(edge::envelope_signing_preimage(envelope));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * envelope.body.size()));
  if (edge::envelope_signing_preimage(envelope) != tree_preimage(envelope)) {
    state.SkipWithError("the two paths disagree");
    return;
  }
  constexpr int kRounds = 20;
  const auto time = [&](auto&& make) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(make(envelope));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const double tree = time(tree_preimage);
  const double text = time(edge::envelope_signing_preimage);
  state.counters["speedup"] = tree / text;
}
BENCHMARK(BM_EnvelopePreimageText)->Arg(16 << 10)->Arg(256 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace
