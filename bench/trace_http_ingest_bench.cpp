// HTTP trace ingest against the engine's direct batch ingest of the same batches: each signed
// batch (256 hybrid-signed traces, inside the 2 MiB body limit) is POSTed to a read API on
// 127.0.0.1 over one keep-alive connection, then handed to receive_and_persist of a twin store
// directly, in the same loop so machine noise falls on both alike. `ratio` is direct time over
// HTTP time (1.0: the HTTP entry adds nothing to the verify-before-persist ingest).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

#include "fenra/server/http/listener.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/trace_batch.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/engine/trace_batch_door.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/server/config.hpp"
#include "trace_ingest_batch.hpp"
#include "routes/traces/ingest_http.hpp"

namespace {

using namespace fenra_bench_trace;
namespace engine = fenra::engine;
namespace server = fenra::server;

// Must not exceed kTraces (512), because http_body indexes into the traces make_batch built; here
// it takes the first half of them.
constexpr std::size_t kHttpTraces = 256;

// Binds to port 0, which makes the kernel choose an unused loopback port, and reads the choice
// back with getsockname. The socket is closed again so that the listener can bind the same number.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The kernel fills in the port in network byte order, while Client and SocketAddress are given
  // it in host order.
  return ntohs(addr.sin_port);
}

// One keep-alive HTTP/1.1 connection to the loopback listener.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect to the read API failed");
    }
  }
  ~Client() { ::close(fd_); }

  // Sends one request and blocks until its whole response has arrived, then returns the status
  // code. Nothing is left over for the next call, since `in` is local and the connection carries
  // one exchange at a time.
  int post(const std::string& path, const std::string& body) {
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    // send may accept only part of a large body, so the loop resumes at the first unsent byte
    // until the head and body are both out.
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, 0);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
    std::string in;
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) read_more(in);
    // Header names are case-insensitive in HTTP, so both common spellings are looked for.
    const std::size_t at = in.find("content-length: ") != std::string::npos
                               ? in.find("content-length: ")
                               : in.find("Content-Length: ");
    // The name, colon and space take 16 characters, so the number starts at `at + 16`; stoul stops
    // at the carriage return.
    const std::size_t length = std::stoul(in.substr(at + 16));
    while (in.size() < head_end + 4 + length) read_more(in);
    // A status line such as "HTTP/1.1 200 OK" has its three-digit code at offset 9.
    return std::stoi(in.substr(9, 3));
  }

 private:
  // Appends whatever one recv yields, which may end anywhere in the head or body; post therefore
  // checks its end condition again after each call. A closed connection (0) and an error
  // (negative) both throw.
  void read_more(std::string& in) {
    std::array<char, 65536> buffer;
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0) throw std::runtime_error("recv failed");
    in.append(buffer.data(), static_cast<std::size_t>(n));
  }
  int fd_;
};

// A store with the batch signer's keys and an engine's parts over it, signing as "node".
struct Node {
  // Members are destroyed in reverse order, so `parts` drops its share of the backend before
  // ScratchStore removes the database file.
  explicit Node(const std::string& tag) : store(tag) {
    // The "agent" row holds only the Ed25519 key and "agent-pqc" holds both, matching the
    // signature_key_id and pqc_key_id that make_batch puts in each trace.
    store.seed_key("agent", keys.ed25519_b64, std::nullopt);
    store.seed_key("agent-pqc", keys.ed25519_b64, keys.ml_dsa_b64);
    auto signer = std::make_shared<fenra::keyring::Ed25519SoftwareSigner>(
        fenra::keyring::Ed25519SoftwareSigner::new_with_seed(filled(9), "node"));
    parts.backend = store.backend;
    parts.key_store = signer;
    parts.local_signer =
        fenra::records::LocalSigner::from_hardware("node", std::nullopt, signer, nullptr);
  }
  const Keys keys;
  ScratchStore store;
  engine::EngineParts parts;
};

// Builds a fresh envelope from the batch's signed traces, because batch.body already holds all 512
// of them. The signatures stay valid since the traces are copied unchanged.
std::string http_body(const Batch& batch) {
  fenra::records::BatchEnvelope envelope;
  envelope.batch_timestamp = fenra::base::parse_rfc3339("2026-03-01T10:00:02Z");
  envelope.consent_timestamp = envelope.batch_timestamp;
  envelope.trace_level = fenra::records::TraceLevel::Generic;
  envelope.trace_schema_version = "2.7.0";
  for (std::size_t i = 0; i < kHttpTraces; ++i) {
    envelope.events.push_back({batch.traces[i], fenra::records::TraceLevel::Generic});
  }
  return fenra::codecs::write_batch_envelope(envelope);
}

void BM_HttpIngestAgainstDirect(benchmark::State& state) {
  fenra::base::log::set_level(fenra::base::log::Level::kError);
  // Both nodes derive their keys from the same fixed seeds, so a batch signed with one node's keys
  // verifies on the other. Separate stores let each side insert the same traces as new rows.
  Node over_http("http");
  Node direct("direct");
  engine::Runtime runtime(engine::RuntimeOptions{2, 8, "bench-http"});
  auto router = std::make_shared<server::http::Router>(
      server::routes::traces::ingest_router(over_http.parts, server::routes::traces::IngestShared::create()));
  const std::uint16_t port = free_port();
  auto api = server::http::Listener::start(runtime, router,
                                             server::http::SocketAddress{"127.0.0.1", port});
  Client client(port);
  const engine::trace::NullScrubber scrubber;

  std::chrono::nanoseconds http_time{0};
  std::chrono::nanoseconds direct_time{0};
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Building and signing happen outside the timed part. The counter n goes into the trace and
    // thought ids, so no batch repeats an earlier one.
    const std::string body = http_body(make_batch(over_http.keys, n++));
    state.ResumeTiming();
    // The benchmark's own time covers both ingests together; these clock readings split it, with
    // t1 ending the HTTP share and starting the direct one.
    const auto t0 = std::chrono::steady_clock::now();
    if (client.post("/v1/ingest/accord-events", body) != 200) {
      state.SkipWithError("the HTTP ingest refused a good batch");
      break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    const engine::TraceBatchOutcome outcome = engine::receive_and_persist(
        direct.parts, body, engine::trace::VerifyMode::Full, scrubber);
    const auto t2 = std::chrono::steady_clock::now();
    if (!std::holds_alternative<engine::trace::BatchSummary>(outcome)) {
      state.SkipWithError("the direct ingest refused a good batch");
      break;
    }
    http_time += t1 - t0;
    direct_time += t2 - t1;
  }
  api->drain(std::chrono::milliseconds(2000));
  // Stays zero when the first POST is refused, and then the counters are left out rather than
  // divided by zero.
  if (http_time.count() > 0) {
    state.counters["ratio"] = static_cast<double>(direct_time.count()) /
                              static_cast<double>(http_time.count());
    // Nanoseconds over 1e6 give milliseconds: 600,000,000 ns over 12 batches is 50 ms each.
    state.counters["http_ms_per_batch"] =
        static_cast<double>(http_time.count()) / 1e6 / static_cast<double>(n);
    state.counters["direct_ms_per_batch"] =
        static_cast<double>(direct_time.count()) / 1e6 / static_cast<double>(n);
  }
}
BENCHMARK(BM_HttpIngestAgainstDirect)->Iterations(12)->Unit(benchmark::kMillisecond);

}  // namespace
