// A streamed drive download against its physical limit: the bare read and AES-256-GCM opening
// of the same sealed chunks out of the same SQLite file store. The download reads the file
// through the room content store's ranged read in 1 MiB blocks, as a room file is read for a
// client, passes each block through the two-item channel and the listener's produced body, and a
// loopback client reads and drops it. The bare loop reads each chunk's stored body out of the
// store and opens it, nothing else. Both sides run in one loop, so machine noise falls on both
// alike; the ratio is what the streaming path keeps of the store and the cipher's rate. The
// socket's own ceiling (the same bytes over loopback with no reading or opening) is reported
// beside it. The file is cut as an upload cuts it (256 KiB chunks, four to a block) and, for
// comparison, in chunks of a whole block; the bare loop reads the chunks of each block out of
// the store in one call, as the download's read does.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "routes/drive/download.hpp"
#include "fenra/server/http/listener.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/files/content_store.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/at_rest/associated_data.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/generated/not_carried_directory.hpp"
#include "fenra/records/peer_quota_observation.hpp"
#include "fenra/records/standing_cache.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/server/http/router.hpp"
#include "community_dag_store.hpp"

namespace {

namespace at_rest = fenra::federation::at_rest;
namespace drive = fenra::server::routes::drive;
namespace files = fenra::edge::files;
namespace http = fenra::server::http;
namespace sqlite = fenra::store::sqlite;
namespace asio = boost::asio;
using fenra::federation::BlobBytes;
using fenra::federation::BlobHash;
using fenra::federation::BlobStorage;

fenra::engine::RuntimeOptions two_workers() {
  fenra::engine::RuntimeOptions options;
  options.worker_threads = 2;
  return options;
}

constexpr std::size_t kBlockBytes = 1 << 20;
constexpr std::uint64_t kFileBytes = 128 * kBlockBytes;  // twice the whole-read cap
constexpr std::string_view kStream = "bench-drive-stream";
constexpr std::string_view kCommunity = "community-drive-bench";
constexpr std::string_view kMinter = "minter-drive-bench";
constexpr std::string_view kViewer = "viewer-drive-bench";
constexpr std::string_view kAuthor = "author-drive-bench";

using bench_dag::QuietDirectory;

// The file as a community-encrypted chunk DAG of `chunk_bytes` chunks in a SQLite file store of
// its own, built once for the run, and the room content store that reads it as the viewer.
class StoredFile {
 public:
  static StoredFile& get(std::size_t chunk_bytes) {
    static std::map<std::size_t, std::unique_ptr<StoredFile>> files;
    std::unique_ptr<StoredFile>& file = files[chunk_bytes];
    if (!file) file.reset(new StoredFile(chunk_bytes));
    return *file;
  }
  ~StoredFile() {
    content_.reset();
    storage_.reset();
    backend_.reset();
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(path_ + suffix, ignored);
  }

  const files::PersistGroupContentStore& content() const { return *content_; }
  const sqlite::SqliteBlobStorage& storage() const { return *storage_; }
  const files::BlobPointer& pointer() const { return pointer_; }
  fenra::base::Instant asserted_at() const { return asserted_at_; }
  const std::array<std::uint8_t, 32>& key() const { return key_; }
  const std::vector<BlobHash>& chunk_shas() const { return chunk_shas_; }
  const std::vector<BlobBytes>& chunk_aads() const { return chunk_aads_; }
  std::size_t chunk_bytes() const { return chunk_bytes_; }

 private:
  explicit StoredFile(std::size_t chunk_bytes)
      : chunk_bytes_(chunk_bytes),
        path_((std::filesystem::temp_directory_path() /
               ("fenra-bench-drive-" + std::to_string(::getpid()) + "-" +
                std::to_string(chunk_bytes) + ".db"))
                  .string()),
        asserted_at_(fenra::base::Instant::from_unix_nanos(1'700'000'000'000'000'000)) {
    std::filesystem::remove(path_);
    fenra::base::log::Capture quiet;
    backend_ = sqlite::open("sqlite:///" + path_, false);
    storage_ = std::make_shared<sqlite::SqliteBlobStorage>(backend_);
    key_.fill(0x3a);

    const BlobBytes file_aad = files::blob_aad(kAuthor, asserted_at_, files::ContentField::Body);
    bench_dag::SealedDag sealed =
        bench_dag::seal_community_dag(key_, kFileBytes / chunk_bytes, chunk_bytes, kStream,
                                      file_aad, 13);
    for (std::size_t i = 0; i + 1 < sealed.rows.size(); ++i)
      chunk_shas_.push_back(sealed.rows[i].first);
    chunk_aads_ = std::move(sealed.aads);
    bench_dag::store_community_dag(*backend_, *storage_, sealed, kCommunity, kMinter, kViewer,
                                   key_);
    const BlobHash dag = sealed.manifest;

    files::ContentStoreParts parts;
    parts.storage = storage_;
    parts.directory = std::make_shared<QuietDirectory>();
    content_ = std::make_unique<files::PersistGroupContentStore>(std::move(parts));
    pointer_.community_key_id = std::string(kCommunity);
    pointer_.tier = "community_dek";
    pointer_.content_sha256 = fenra::base::hex_encode(dag);
    pointer_.stream_id = std::string(kStream);
    pointer_.size = kFileBytes;
  }

  std::size_t chunk_bytes_;
  std::string path_;
  fenra::base::Instant asserted_at_;
  std::shared_ptr<sqlite::SqliteBackend> backend_;
  std::shared_ptr<sqlite::SqliteBlobStorage> storage_;
  std::unique_ptr<files::PersistGroupContentStore> content_;
  files::BlobPointer pointer_;
  std::array<std::uint8_t, 32> key_{};
  std::vector<BlobHash> chunk_shas_;
  std::vector<BlobBytes> chunk_aads_;
};

// The room file reader's shape: the file in 1 MiB-aligned blocks through one range reader of
// the content store, opened for the viewer at the first block.
class StoreBlocks final : public drive::FileReader {
 public:
  explicit StoreBlocks(const StoredFile& file) : file_(file) {}
  std::optional<std::string> next_piece() override {
    if (next_ >= kFileBytes) return std::nullopt;
    const std::uint64_t last = std::min(kFileBytes - 1, next_ | drive::kDownloadBlockMask);
    std::string piece = read_range(next_, last - next_ + 1);
    next_ += piece.size();
    return piece;
  }
  std::string read_range(std::uint64_t start, std::uint64_t length) override {
    const StoredFile& f = file_;
    if (!opened_)
      opened_ = f.content().open_range_reader(f.pointer(), kAuthor, kViewer, f.asserted_at());
    return opened_->read(start, start + length - 1);
  }

 private:
  const StoredFile& file_;
  std::uint64_t next_ = 0;
  std::unique_ptr<files::PersistGroupContentStore::RangeReader> opened_;
};

class Server {
 public:
  static Server& get() {
    static Server server;
    return server;
  }
  std::uint16_t port() const { return port_; }

 private:
  Server() : runtime_(two_workers()) {
    auto router = std::make_shared<http::Router>();
    // The file of one cut, which the benchmark built before asking for it.
    router->route(
        "/file/{chunk_bytes}", "GET",
        [this](const http::Request& request) {
          const StoredFile& file = StoredFile::get(std::stoul(request.params.at(0).second));
          auto body = drive::start_download(
              [this](std::function<void()> fn) { runtime_.spawn_blocking(std::move(fn)); },
              [&file](drive::DownloadChannel& channel) {
                StoreBlocks blocks(file);
                drive::whole_download_task(channel, blocks, kFileBytes, "bench");
              });
          body->first();
          http::Response r;
          r.headers.emplace_back("content-length", std::to_string(kFileBytes));
          r.producer = body;
          return r;
        },
        http::Run::kBlocking);
    {
      asio::io_context io;
      asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
      port_ = a.local_endpoint().port();
    }
    fenra::base::log::Capture quiet;
    api_ = fenra::server::http::Listener::start(
        runtime_, router, fenra::server::http::SocketAddress{"127.0.0.1", port_});
  }

  fenra::engine::Runtime runtime_;
  std::uint16_t port_ = 0;
  std::unique_ptr<fenra::server::http::Listener> api_;
};

std::uint64_t download_once(std::uint16_t port, std::size_t chunk_bytes) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string req = "GET /file/" + std::to_string(chunk_bytes) +
                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(req));
  std::vector<char> buffer(1 << 18);
  std::uint64_t received = 0;
  boost::system::error_code ec;
  for (;;) {
    received += socket.read_some(asio::buffer(buffer), ec);
    if (ec) break;
  }
  return received;
}

// The stored bodies of each block's chunks read out of the store in one call, each into a buffer
// of its own, then each opened into another: the store read and the cipher, with none of the
// read's checks around them.
std::uint64_t bare_read_and_open_once(const StoredFile& f) {
  const std::size_t per_block = kBlockBytes / f.chunk_bytes();
  std::uint64_t total = 0;
  std::vector<std::vector<std::uint8_t>> stored(per_block);
  std::vector<std::uint8_t> plain;
  for (std::size_t first = 0; first < f.chunk_shas().size(); first += per_block) {
    const std::vector<BlobStorage::PlacedBody> forms = f.storage().get_blobs_into(
        std::span<const BlobHash>(&f.chunk_shas()[first], per_block),
        [&](std::size_t index, std::size_t size) {
          stored[index].resize(size);
          return std::span<std::uint8_t>(stored[index]);
        });
    if (forms.size() != per_block) return 0;
    for (std::size_t i = 0; i < per_block; ++i) {
      if (forms[i] != BlobStorage::PlacedBody::Inline) return 0;
      const at_rest::AtRestEnvelopeView envelope =
          at_rest::parse_at_rest_envelope_view(at_rest::ByteView(stored[i]));
      plain.resize(*at_rest::opened_size(envelope));
      at_rest::aes_gcm_open_into(f.key(), at_rest::ByteView(f.chunk_aads()[first + i]), envelope,
                                 plain);
      total += plain.size();
      benchmark::DoNotOptimize(plain.data());
    }
  }
  return total;
}

// The socket's own ceiling: the same number of plaintext bytes written in 1 MiB pieces by one
// thread over a loopback connection and read by the client loop the download uses.
double bare_socket_seconds() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  const std::string piece(kBlockBytes, 'p');
  std::thread writer([&] {
    asio::ip::tcp::socket peer = acceptor.accept();
    for (std::uint64_t sent = 0; sent < kFileBytes; sent += piece.size())
      asio::write(peer, asio::buffer(piece));
  });
  const auto t0 = std::chrono::steady_clock::now();
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  std::vector<char> buffer(1 << 18);
  boost::system::error_code ec;
  for (std::uint64_t received = 0; received < kFileBytes && !ec;)
    received += socket.read_some(asio::buffer(buffer), ec);
  const auto t1 = std::chrono::steady_clock::now();
  writer.join();
  return std::chrono::duration<double>(t1 - t0).count();
}

// Argument: the chunk size the file is cut in.
void BM_StreamedDownloadRatio(benchmark::State& state) {
  const std::size_t chunk_bytes = static_cast<std::size_t>(state.range(0));
  const StoredFile& file = StoredFile::get(chunk_bytes);
  const std::uint16_t port = Server::get().port();
  // One download and one bare pass before the clock runs warm the page cache and the
  // statement caches of both.
  if (download_once(port, chunk_bytes) < kFileBytes || bare_read_and_open_once(file) != kFileBytes) {
    state.SkipWithError("short warm-up");
    return;
  }
  double streamed_s = 0, bare_s = 0, socket_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (download_once(port, chunk_bytes) < kFileBytes) state.SkipWithError("short download");
    auto t1 = std::chrono::steady_clock::now();
    if (bare_read_and_open_once(file) != kFileBytes) state.SkipWithError("short read");
    auto t2 = std::chrono::steady_clock::now();
    socket_s += bare_socket_seconds();
    streamed_s += std::chrono::duration<double>(t1 - t0).count();
    bare_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double bytes = static_cast<double>(state.iterations()) * kFileBytes;
  state.counters["streamed_Bps"] = bytes / streamed_s;
  state.counters["bare_read_open_Bps"] = bytes / bare_s;
  state.counters["bare_socket_Bps"] = bytes / socket_s;
  state.counters["ratio"] = bare_s / streamed_s;
}
BENCHMARK(BM_StreamedDownloadRatio)
    ->Arg(static_cast<std::int64_t>(files::kSealChunkBytes))
    ->Arg(static_cast<std::int64_t>(kBlockBytes))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

}  // namespace
