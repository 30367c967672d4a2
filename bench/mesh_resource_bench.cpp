// The floor under a resource transfer between two nodes (bench/mesh_processes.py): the same
// 4 MiB payload, cut into the segments a resource carries, each compressed with bzip2, sealed
// and opened as one link token and decompressed again, with no medium, parts or requests in
// between. Bytes per second of payload.

#include <benchmark/benchmark.h>
#include <bzlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bravindle/core/token.hpp"

namespace {

using namespace bravindle;

constexpr std::size_t kPayload = 4u << 20;
constexpr std::size_t kSegment = 1'048'575;

// The payload mesh_processes.py sends: numbered log lines, cut at 4 MiB.
std::vector<std::uint8_t> log_payload() {
  std::vector<std::uint8_t> out;
  out.reserve(kPayload + 64);
  char line[64];
  for (int i = 0; out.size() < kPayload; ++i) {
    const int n = std::snprintf(line, sizeof line, "record %08d of a compressible log, state=%d\n",
                                i, i % 7);
    out.insert(out.end(), line, line + n);
  }
  out.resize(kPayload);
  return out;
}

char* chars(std::uint8_t* p) { return reinterpret_cast<char*>(p); }

void BM_BareResourceBzip2TokenSealOpen(benchmark::State& state) {
  std::vector<std::uint8_t> data = log_payload();
  std::array<std::uint8_t, 64> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  const std::array<std::uint8_t, 16> iv{};
  std::vector<std::uint8_t> packed(kSegment + kSegment / 100 + 601);
  std::vector<std::uint8_t> sealed(packed.size() + 64);
  std::vector<std::uint8_t> opened(sealed.size());
  std::vector<std::uint8_t> restored(kSegment);
  for (auto _ : state) {
    for (std::size_t at = 0; at < data.size(); at += kSegment) {
      const auto len = static_cast<unsigned int>(std::min(kSegment, data.size() - at));
      auto packed_len = static_cast<unsigned int>(packed.size());
      if (BZ2_bzBuffToBuffCompress(chars(packed.data()), &packed_len, chars(data.data() + at), len,
                                   9, 0, 0) != BZ_OK) {
        throw std::runtime_error("bzip2 compress");
      }
      const auto n =
          token_encrypt(key, iv, std::span<const std::uint8_t>(packed.data(), packed_len), sealed)
              .value();
      const auto m = token_decrypt(key, std::span<const std::uint8_t>(sealed.data(), n), opened)
                         .value();
      auto restored_len = static_cast<unsigned int>(restored.size());
      if (BZ2_bzBuffToBuffDecompress(chars(restored.data()), &restored_len, chars(opened.data()),
                                     static_cast<unsigned int>(m), 0, 0) != BZ_OK ||
          restored_len != len) {
        throw std::runtime_error("bzip2 decompress");
      }
      benchmark::DoNotOptimize(restored.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_BareResourceBzip2TokenSealOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
