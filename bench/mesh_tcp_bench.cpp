// HDLC frames through a pair of the mesh stack's TCP interfaces (a client and the connection a
// server accepted, on 127.0.0.1) against a bare TCP loopback write and read of the same framed
// bytes in the same run. Both pipeline a batch: a writer runs ahead of the reader. The bare pair
// runs twice: one write per frame, and writes gathered as the interface gathers a queued burst
// (the interface also decodes every byte, and reads at most 2000 bytes at a time).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "bravindle/std/framing.hpp"
#include "bravindle/std/interface_build.hpp"

namespace {

using namespace bravindle::interfaces;
using namespace std::chrono_literals;

constexpr std::size_t kBatch = 500;

// CPU time of the whole process (every thread of both ends), in nanoseconds.
double process_cpu_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// The process's CPU time per frame over the timed loop, in every thread: a figure that a
// loaded machine stretches far less than the rate, which counts the waits for a core too.
void count_cpu_per_frame(benchmark::State& state, double cpu_before) {
  if (state.iterations() == 0) return;
  const double frames = static_cast<double>(state.iterations()) * static_cast<double>(kBatch);
  state.counters["cpu_ns_per_frame"] = benchmark::Counter((process_cpu_ns() - cpu_before) / frames);
}

std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// `own_runtimes` runs each end on a runtime thread of its own, as the two nodes of a link would;
// otherwise both ends share one runtime thread, which then does the HDLC work of both sides.
void interface_pair(benchmark::State& state, bool own_runtimes) {
  const auto size = static_cast<std::size_t>(state.range(0));
  boost::asio::io_context server_io;
  boost::asio::io_context client_io;
  auto server_guard = boost::asio::make_work_guard(server_io);
  auto client_guard = boost::asio::make_work_guard(client_io);
  std::thread server_runner([&] { server_io.run(); });
  std::optional<std::thread> client_runner;
  if (own_runtimes) client_runner.emplace([&] { client_io.run(); });
  {
    auto [reg_tx, reg_rx] = make_channel<InterfaceHandle>(8);
    InterfaceBuildContext ctx;
    ctx.runtime = &server_io;
    ctx.ids = std::make_shared<InterfaceIdCounter>();
    ctx.registrations = std::move(reg_tx);
    ctx.core = std::make_shared<NodeCore>();
    AutoInterfaceRegistry autos;
    const std::uint16_t port = free_tcp_port();
    InterfaceConfig server;
    server.name = "server";
    server.type = "TCPServerInterface";
    server.listen_ip = "127.0.0.1";
    server.listen_port = port;
    InterfaceConfig client;
    client.name = "client";
    client.type = "TCPClientInterface";
    client.target_host = "127.0.0.1";
    client.target_port = port;
    build_interface(0, server, ctx, autos);
    if (own_runtimes) ctx.runtime = &client_io;
    auto clients = build_interface(1, client, ctx, autos);
    auto accepted = reg_rx.recv_for(5000ms);
    if (clients.empty() || !accepted) {
      state.SkipWithError("no TCP interface pair");
    } else {
      InterfaceHandle& tx = clients.front();
      const std::vector<std::uint8_t> frame(size, 0x7e);  // every byte escaped on the wire
      const double cpu_before = process_cpu_ns();
      for (auto _ : state) {
        std::thread writer([&] {
          for (std::size_t i = 0; i < kBatch; ++i) tx.outgoing.send_blocking(OutgoingFrame{frame, false});
        });
        std::size_t got = 0;
        while (got < kBatch && accepted->incoming.recv_for(5000ms)) ++got;
        writer.join();
        if (got < kBatch) {
          state.SkipWithError("frames lost");
          break;
        }
      }
      count_cpu_per_frame(state, cpu_before);
      state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatch));
    }
  }
  server_guard.reset();
  client_guard.reset();
  server_io.stop();
  client_io.stop();
  server_runner.join();
  if (client_runner) client_runner->join();
}

void BM_MeshTcpInterfacePairFrames(benchmark::State& state) { interface_pair(state, false); }
BENCHMARK(BM_MeshTcpInterfacePairFrames)->Arg(64)->Arg(256)->Arg(500)->UseRealTime();

void BM_MeshTcpInterfacePairFramesOwnRuntimes(benchmark::State& state) {
  interface_pair(state, true);
}
BENCHMARK(BM_MeshTcpInterfacePairFramesOwnRuntimes)->Arg(64)->Arg(256)->Arg(500)->UseRealTime();

// The bare loopback moves the same framed bytes through a connected pair. `gather` writes them
// in writes of up to 64 KiB, as the interface gathers a queued burst; without it each frame is
// its own write, as a sender that writes frames one by one would.
void bare_loopback(benchmark::State& state, bool gather) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(listener, 1);
  const int out = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int in = ::accept(listener, nullptr, nullptr);
  const int one = 1;
  ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::vector<std::uint8_t> frame(size, 0x7e);
  std::vector<std::uint8_t> framed;
  hdlc_encode(frame, framed);
  std::vector<std::uint8_t> stream;
  for (std::size_t i = 0; i < kBatch; ++i) stream.insert(stream.end(), framed.begin(), framed.end());
  const std::size_t write_size = gather ? 64 * 1024 : framed.size();
  std::vector<std::uint8_t> buffer(64 * 1024);
  const double cpu_before = process_cpu_ns();
  for (auto _ : state) {
    std::thread writer([&] {
      std::size_t off = 0;
      while (off < stream.size()) {
        const auto n =
            ::write(out, stream.data() + off, std::min(write_size, stream.size() - off));
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
    });
    std::size_t want = stream.size();
    while (want > 0) {
      const auto n = ::read(in, buffer.data(), std::min(buffer.size(), want));
      if (n <= 0) break;
      want -= static_cast<std::size_t>(n);
    }
    writer.join();
  }
  count_cpu_per_frame(state, cpu_before);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatch));
  ::close(in);
  ::close(out);
  ::close(listener);
}

void BM_BareTcpLoopbackFramedBytes(benchmark::State& state) { bare_loopback(state, false); }
BENCHMARK(BM_BareTcpLoopbackFramedBytes)->Arg(64)->Arg(256)->Arg(500)->UseRealTime();

void BM_BareTcpLoopbackFramedBytesGathered(benchmark::State& state) { bare_loopback(state, true); }
BENCHMARK(BM_BareTcpLoopbackFramedBytesGathered)->Arg(64)->Arg(256)->Arg(500)->UseRealTime();

}  // namespace
