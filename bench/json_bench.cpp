// JSON on the record path: parsing a signed-record-sized document and writing both canonical
// forms of it, which every signature and row hash goes through.
#include <benchmark/benchmark.h>

#include <string>

#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"

namespace {

// Three benchmarks share one in-memory JSON document. The first parses the text on each pass. The
// other two parse it once before the timed loop and then write the resulting value over and over,
// so their figures hold no parsing time.
std::string record_text() {
  std::string text = R"({"key_id":"node-a-abcdefghij","identity_type":"node",)"
                     R"("pubkey_ed25519_base64":"Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmE=",)"
                     R"("valid_from":"2026-05-01T00:00:00.000Z","roles":["steward","relay"],)"
                     R"("registration_envelope":{"signed_at":"2026-05-01T00:00:00.000Z",)"
                     R"("nonce":12345678901234,"note":"caf\u00e9 \ud83d\ude00","weights":[0.5,1e-7,3]},)"
                     R"("scrub_signature_classical":")";
  // The fillers match base64 lengths of real signatures: an Ed25519 signature of 64 bytes takes 88
  // characters, and an ML-DSA-65 signature of 3309 bytes takes 3309 / 3 * 4 = 4412.
  text += std::string(88, 'A');
  text += R"(","scrub_signature_pqc":")";
  text += std::string(4412, 'B');
  text += R"("})";
  return text;
}

void BM_JsonParseRecord(benchmark::State& state) {
  const std::string text = record_text();
  for (auto _ : state) benchmark::DoNotOptimize(fenra::base::json::parse(text));
  // Counts input text, so the reported rate is JSON bytes read per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseRecord);

void BM_CanonicalUnsigned(benchmark::State& state) {
  const auto value = fenra::base::json::parse(record_text());
  for (auto _ : state) benchmark::DoNotOptimize(fenra::base::json::canonical_json_unsigned(value));
}
BENCHMARK(BM_CanonicalUnsigned);

void BM_JcsCanonicalBytes(benchmark::State& state) {
  const auto value = fenra::base::json::parse(record_text());
  for (auto _ : state) benchmark::DoNotOptimize(fenra::base::json::jcs_canonical_bytes(value));
}
BENCHMARK(BM_JcsCanonicalBytes);

}  // namespace
