// The two store-side figures the Python blob doors are compared against (bench/blob_doors.py
// runs these and times the doors in the same run):
//   BM_BareAtRestOpen1MiB     parse and AES-256-GCM open of a 1 MiB at-rest envelope held in
//                             memory: the physical limit of a viewer's whole read of that blob;
//   BM_Base64Encode1MiB       the standard base64 text of 1 MiB: read_blob_as answers the
//                             plaintext as such a text, so open plus encoding is the floor of
//                             that door;
//   BM_SqliteHasBlobMissing   the store call behind has_blob_json for a digest with no row, on a
//                             SQLite file, with no binding layer around it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"

namespace {

namespace at_rest = fenra::federation::at_rest;
namespace sqlite = fenra::store::sqlite;
using fenra::federation::BlobBytes;
using fenra::federation::BlobHash;

constexpr std::size_t kPlaintextBytes = 1 << 20;

void BM_BareAtRestOpen1MiB(benchmark::State& state) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x3a);
  const BlobBytes plaintext(kPlaintextBytes, 0x61);
  const BlobBytes stored =
      at_rest::encode_at_rest_envelope(at_rest::aes_gcm_seal(key, std::nullopt, plaintext));
  // In place, into a fresh buffer per open: what a read hands back, with no copy of the body.
  for (auto _ : state) {
    const at_rest::AtRestEnvelopeView envelope = at_rest::parse_at_rest_envelope_view(stored);
    BlobBytes opened(kPlaintextBytes);
    at_rest::aes_gcm_open_into(key, std::nullopt, envelope, opened);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPlaintextBytes));
}
BENCHMARK(BM_BareAtRestOpen1MiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Base64Encode1MiB(benchmark::State& state) {
  const BlobBytes plaintext(kPlaintextBytes, 0x61);
  for (auto _ : state) {
    std::string text = fenra::base::base64_encode(plaintext);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPlaintextBytes));
}
BENCHMARK(BM_Base64Encode1MiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SqliteHasBlobMissing(benchmark::State& state) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("fenra-bench-has-blob-" + std::to_string(::getpid()) + ".db"))
                               .string();
  {
    fenra::base::log::Capture quiet;
    std::shared_ptr<sqlite::SqliteBackend> backend = sqlite::open("sqlite:///" + path, false);
    const sqlite::SqliteBlobStorage storage(backend);
    BlobHash missing{};
    missing.fill(0xab);
    for (auto _ : state) benchmark::DoNotOptimize(storage.has_blob(missing));
  }
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ignored);
}
BENCHMARK(BM_SqliteHasBlobMissing)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
