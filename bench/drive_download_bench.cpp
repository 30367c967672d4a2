// A streamed drive download against its physical limit: the bare AES-256-GCM opening of the
// same sealed chunks held in memory. The download opens each chunk in the download task, passes
// it through the two-item channel and the listener's produced body, and a loopback client reads
// and drops it; the ratio is what the streaming path keeps of the cipher's rate. Both sides run
// in one loop, so machine noise falls on both alike. The download opens chunks on the blocking
// pool while the listener writes earlier ones, so it can overlap what the bare loop does in turn.

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compose/read_api.hpp"
#include "drive/download.hpp"
#include "fenra/base/byte_text.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/at_rest/associated_data.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "http/router.hpp"

namespace {

namespace at_rest = fenra::federation::at_rest;
namespace drive = fenra::server::drive;
namespace http = fenra::server::http;
namespace asio = boost::asio;
using fenra::federation::BlobBytes;

fenra::engine::RuntimeOptions two_workers() {
  fenra::engine::RuntimeOptions options;
  options.worker_threads = 2;
  return options;
}

constexpr std::size_t kChunkBytes = 1 << 20;
constexpr std::size_t kChunks = 128;  // 128 MiB, twice the whole-read cap
constexpr std::string_view kStream = "bench-drive-stream";

struct SealedFile {
  static const SealedFile& get() {
    static SealedFile file;
    return file;
  }
  std::array<std::uint8_t, 32> key{};
  std::vector<BlobBytes> aads;
  std::vector<at_rest::AtRestEnvelope> envelopes;

 private:
  SealedFile() {
    key.fill(0x3a);
    for (std::size_t seq = 0; seq < kChunks; ++seq) {
      BlobBytes plaintext(kChunkBytes, static_cast<std::uint8_t>(seq * 13));
      aads.push_back(at_rest::chunk_aad(std::nullopt, kStream, seq));
      envelopes.push_back(at_rest::aes_gcm_seal(key, at_rest::ByteView(aads.back()), plaintext));
    }
  }
};

std::string open_chunk(std::size_t i) {
  const SealedFile& f = SealedFile::get();
  BlobBytes plain = at_rest::aes_gcm_open(f.key, at_rest::ByteView(f.aads[i]), f.envelopes[i]);
  return fenra::base::text_of(plain);
}

// Opens the sealed chunks in order, one piece each.
class SealedChunks final : public drive::FileReader {
 public:
  std::optional<std::string> next_piece() override {
    if (next_ == kChunks) return std::nullopt;
    return open_chunk(next_++);
  }
  std::string read_range(std::uint64_t, std::uint64_t) override {
    throw drive::FileReadError("ranges are not used here", false);
  }

 private:
  std::size_t next_ = 0;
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
    router->route(
        "/file", "GET",
        [this](const http::Request&) {
          auto body = drive::start_download(
              [this](std::function<void()> fn) { runtime_.spawn_blocking(std::move(fn)); },
              [](drive::DownloadChannel& channel) {
                SealedChunks chunks;
                drive::whole_download_task(channel, chunks, kChunks * kChunkBytes, "bench");
              });
          body->first();
          http::Response r;
          r.headers.emplace_back("content-length", std::to_string(kChunks * kChunkBytes));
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
    api_ = fenra::server::compose::ReadApi::start(
        runtime_, router, fenra::server::config::SocketAddress{"127.0.0.1", port_});
  }

  fenra::engine::Runtime runtime_;
  std::uint16_t port_ = 0;
  std::unique_ptr<fenra::server::compose::ReadApi> api_;
};

std::uint64_t download_once(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string req = "GET /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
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

std::uint64_t bare_open_once() {
  std::uint64_t total = 0;
  const SealedFile& f = SealedFile::get();
  for (std::size_t i = 0; i < kChunks; ++i) {
    BlobBytes plain = at_rest::aes_gcm_open(f.key, at_rest::ByteView(f.aads[i]), f.envelopes[i]);
    total += plain.size();
    benchmark::DoNotOptimize(plain);
  }
  return total;
}

// The socket's own ceiling: the same number of plaintext bytes written in 1 MiB pieces by one
// thread over a loopback connection and read by the client loop the download uses.
double bare_socket_seconds() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  const std::string piece(kChunkBytes, 'p');
  std::thread writer([&] {
    asio::ip::tcp::socket peer = acceptor.accept();
    for (std::size_t i = 0; i < kChunks; ++i) asio::write(peer, asio::buffer(piece));
  });
  const auto t0 = std::chrono::steady_clock::now();
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  std::vector<char> buffer(1 << 18);
  boost::system::error_code ec;
  for (std::uint64_t received = 0; received < kChunks * kChunkBytes && !ec;)
    received += socket.read_some(asio::buffer(buffer), ec);
  const auto t1 = std::chrono::steady_clock::now();
  writer.join();
  return std::chrono::duration<double>(t1 - t0).count();
}

void BM_StreamedDownloadRatio(benchmark::State& state) {
  SealedFile::get();
  const std::uint16_t port = Server::get().port();
  double streamed_s = 0, bare_s = 0, socket_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (download_once(port) < kChunks * kChunkBytes) state.SkipWithError("short download");
    auto t1 = std::chrono::steady_clock::now();
    if (bare_open_once() != kChunks * kChunkBytes) state.SkipWithError("short open");
    auto t2 = std::chrono::steady_clock::now();
    socket_s += bare_socket_seconds();
    streamed_s += std::chrono::duration<double>(t1 - t0).count();
    bare_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double bytes = static_cast<double>(state.iterations()) * kChunks * kChunkBytes;
  state.counters["streamed_Bps"] = bytes / streamed_s;
  state.counters["bare_open_Bps"] = bytes / bare_s;
  state.counters["bare_socket_Bps"] = bytes / socket_s;
  state.counters["ratio"] = bare_s / streamed_s;
}
BENCHMARK(BM_StreamedDownloadRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
