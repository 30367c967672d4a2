// HDLC frames through a pair of the mesh stack's TCP interfaces (a client and the connection a
// server accepted, on 127.0.0.1) and through a shared-instance local pair (a Unix-domain
// stream), against bare pairs in the same run. Both pipeline a batch: a writer runs ahead of the
// reader. The bare loopback moves pre-framed bytes, one write per frame or gathered as the
// interface gathers a queued burst (the interface also decodes every byte, and reads at most
// 2000 bytes at a time). The bare framed pair does the per-frame work the interface API asks
// for and nothing more: each frame handed to a sending thread one at a time, HDLC-encoded into
// a gathered write, decoded on the far side and handed one at a time to the reader.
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
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bravindle/std/framing.hpp"
#include "bravindle/std/interface_build.hpp"
#include "bravindle/std/local.hpp"
#include "bravindle/std/tcp.hpp"
#include "fenra/testing/scoped_env.hpp"
#include "fenra/testing/temp_dir.hpp"

namespace {

using namespace bravindle::interfaces;
using namespace std::chrono_literals;

constexpr std::size_t kBatch = 500;
// The decoder's first buffer, as the interfaces size it.
constexpr std::size_t kDecoderCapacity = 600;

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

// A connected TCP pair on 127.0.0.1, the writing end without Nagle's delay.
void tcp_loopback_pair(int& out, int& in) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(listener, 1);
  out = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a);
  in = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  const int one = 1;
  ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The timed loop of a pipelined pair: each batch a writer thread puts kBatch frames while this
// thread takes them; `take` answers false when a frame did not come.
template <class Put, class Take>
void pipelined_batches(benchmark::State& state, Put put, Take take) {
  const double cpu_before = process_cpu_ns();
  for (auto _ : state) {
    std::thread writer([&] {
      for (std::size_t i = 0; i < kBatch; ++i) put();
    });
    std::size_t got = 0;
    while (got < kBatch && take()) ++got;
    writer.join();
    if (got < kBatch) {
      state.SkipWithError("frames lost");
      break;
    }
  }
  count_cpu_per_frame(state, cpu_before);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatch));
}

// The two ends of a link: `sender` is the handle frames are queued on, `receiver` the handle of
// the other end, whose incoming channel the frames reach.
struct LinkEnds {
  std::optional<InterfaceHandle> sender;
  std::optional<InterfaceHandle> receiver;
};

InterfaceBuildContext node_context(boost::asio::io_context& io, Sender<InterfaceHandle> regs) {
  InterfaceBuildContext ctx;
  ctx.runtime = &io;
  ctx.ids = std::make_shared<InterfaceIdCounter>();
  ctx.registrations = std::move(regs);
  ctx.core = std::make_shared<NodeCore>();
  return ctx;
}

// A TCP client interface and the connection a TCP server interface accepted from it.
LinkEnds tcp_link(boost::asio::io_context& server_io, boost::asio::io_context& client_io,
                  Receiver<InterfaceHandle>& accepted, InterfaceBuildContext& ctx) {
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
  ctx.runtime = &server_io;
  build_interface(0, server, ctx, autos);
  ctx.runtime = &client_io;
  auto clients = build_interface(1, client, ctx, autos);
  LinkEnds ends;
  if (!clients.empty()) ends.sender.emplace(std::move(clients.front()));
  if (auto got = accepted.recv_for(5000ms)) ends.receiver.emplace(std::move(*got));
  return ends;
}

// A shared-instance client and the local connection the instance's server accepted from it, on
// a Unix-domain socket under a folder of the run's own.
LinkEnds local_link(boost::asio::io_context& server_io, boost::asio::io_context& client_io,
                    Receiver<InterfaceHandle>& accepted, InterfaceBuildContext& ctx) {
  ctx.runtime = &server_io;
  start_shared_instance_server("bench", ctx);
  auto [client_regs, client_regs_rx] = make_channel<InterfaceHandle>(8);
  InterfaceBuildContext client_ctx = node_context(client_io, std::move(client_regs));
  LinkEnds ends;
  ends.sender.emplace(start_shared_instance_client("bench", client_ctx));
  if (auto got = accepted.recv_for(5000ms)) ends.receiver.emplace(std::move(*got));
  return ends;
}

// The run's sockets in a fresh folder under /tmp (short enough for a socket address): TMPDIR
// points there for the run and is put back after, the folder removed.
struct ScopedSocketFolder {
  std::filesystem::path folder = fenra::test_support::make_temp_folder("bvb-", "/tmp");
  fenra::test_support::ScopedEnv tmpdir{"TMPDIR", folder.string()};
  ~ScopedSocketFolder() { fenra::test_support::remove_temp_folder(folder); }
};

enum class LinkKind { Tcp, Local };

// `own_runtimes` runs each end on a runtime thread of its own, as the two nodes of a link would;
// otherwise both ends share one runtime thread, which then does the HDLC work of both sides.
void interface_pair(benchmark::State& state, LinkKind kind, bool own_runtimes) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::optional<ScopedSocketFolder> sockets;
  if (kind == LinkKind::Local) sockets.emplace();
  boost::asio::io_context server_io;
  boost::asio::io_context client_io;
  auto server_guard = boost::asio::make_work_guard(server_io);
  auto client_guard = boost::asio::make_work_guard(client_io);
  std::thread server_runner([&] { server_io.run(); });
  std::optional<std::thread> client_runner;
  if (own_runtimes) client_runner.emplace([&] { client_io.run(); });
  {
    auto [reg_tx, reg_rx] = make_channel<InterfaceHandle>(8);
    InterfaceBuildContext ctx = node_context(server_io, std::move(reg_tx));
    boost::asio::io_context& client_side = own_runtimes ? client_io : server_io;
    LinkEnds ends = kind == LinkKind::Tcp ? tcp_link(server_io, client_side, reg_rx, ctx)
                                          : local_link(server_io, client_side, reg_rx, ctx);
    if (!ends.sender || !ends.receiver) {
      state.SkipWithError("no interface pair");
    } else {
      const std::vector<std::uint8_t> frame(size, 0x7e);  // every byte escaped on the wire
      pipelined_batches(
          state, [&] { ends.sender->outgoing.send_blocking(OutgoingFrame{frame, false}); },
          [&] { return ends.receiver->incoming.recv_for(5000ms).has_value(); });
    }
  }
  server_guard.reset();
  client_guard.reset();
  server_io.stop();
  client_io.stop();
  server_runner.join();
  if (client_runner) client_runner->join();
}

void BM_MeshTcpInterfacePairFrames(benchmark::State& state) {
  interface_pair(state, LinkKind::Tcp, false);
}
BENCHMARK(BM_MeshTcpInterfacePairFrames)->Arg(64)->Arg(256)->Arg(500)->UseRealTime();

void BM_MeshTcpInterfacePairFramesOwnRuntimes(benchmark::State& state) {
  interface_pair(state, LinkKind::Tcp, true);
}
BENCHMARK(BM_MeshTcpInterfacePairFramesOwnRuntimes)->Arg(64)->Arg(256)->Arg(500)->UseRealTime();

void BM_MeshLocalInterfacePairFramesOwnRuntimes(benchmark::State& state) {
  interface_pair(state, LinkKind::Local, true);
}
BENCHMARK(BM_MeshLocalInterfacePairFramesOwnRuntimes)->Arg(64)->Arg(256)->Arg(500)->UseRealTime();

// The bare loopback moves the same framed bytes through a connected pair. `gather` writes them
// in writes of up to 64 KiB, as the interface gathers a queued burst; without it each frame is
// its own write, as a sender that writes frames one by one would.
void bare_loopback(benchmark::State& state, bool gather) {
  const auto size = static_cast<std::size_t>(state.range(0));
  int out = -1;
  int in = -1;
  tcp_loopback_pair(out, in);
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
}

void BM_BareTcpLoopbackFramedBytes(benchmark::State& state) { bare_loopback(state, false); }
BENCHMARK(BM_BareTcpLoopbackFramedBytes)->Arg(64)->Arg(256)->Arg(500)->UseRealTime();

void BM_BareTcpLoopbackFramedBytesGathered(benchmark::State& state) { bare_loopback(state, true); }
BENCHMARK(BM_BareTcpLoopbackFramedBytesGathered)->Arg(64)->Arg(256)->Arg(500)->UseRealTime();

// Frames handed from one thread to another one at a time, as over the node's channels: every
// hand-over takes the lock and wakes a taker that sleeps.
template <class T>
class BareHandover {
 public:
  void put(T value) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
  }
  // The next item; none once closed and drained.
  std::optional<T> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  // Everything queued, at least one item; false once closed and drained.
  bool take_all(std::vector<T>& out) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return false;
    for (auto& item : items_) out.push_back(std::move(item));
    items_.clear();
    return true;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

// The bare counterpart of an interface pair: frames queued one at a time to a sending thread,
// which HDLC-encodes whatever is queued into one gathered write; a receiving thread reads,
// decodes and hands each frame one at a time to the taker. Nothing else: no runtime, no
// non-blocking socket, no counters.
// `read_size` is 64 KiB for the baseline; 2000 measures the ceiling the interface's own read
// size (at most 2000 bytes a read) sets.
void bare_framed_pair(benchmark::State& state, LinkKind kind, std::size_t read_size) {
  const auto size = static_cast<std::size_t>(state.range(0));
  int fds[2] = {-1, -1};
  if (kind == LinkKind::Local) {
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  } else {
    tcp_loopback_pair(fds[0], fds[1]);
  }
  const int out = fds[0];
  const int in = fds[1];
  BareHandover<std::vector<std::uint8_t>> outgoing;
  BareHandover<std::vector<std::uint8_t>> incoming;
  std::thread sending([&] {
    std::vector<std::vector<std::uint8_t>> burst;
    std::vector<std::uint8_t> gathered;
    while (outgoing.take_all(burst)) {
      std::size_t used = 0;
      for (const auto& bytes : burst) {
        gathered.resize(used + bytes.size() * 2 + 2);
        used += hdlc_encode_to(bytes, gathered.data() + used);
      }
      burst.clear();
      std::size_t off = 0;
      while (off < used) {
        const auto n = ::write(out, gathered.data() + off, used - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
    }
    ::shutdown(out, SHUT_WR);
  });
  std::thread receiving([&] {
    HdlcDecoder decoder(kDecoderCapacity, kind == LinkKind::Local ? kLocalHwMtu : kTcpHwMtu);
    std::vector<std::uint8_t> buffer(read_size);
    std::vector<HdlcItem> items;
    for (;;) {
      const auto n = ::read(in, buffer.data(), buffer.size());
      if (n <= 0) break;
      items.clear();
      decoder.feed(std::span(buffer).first(static_cast<std::size_t>(n)), items);
      for (auto& item : items) {
        if (item.kind == HdlcItem::Kind::Frame) incoming.put(std::move(item.frame));
      }
    }
    incoming.close();
  });
  const std::vector<std::uint8_t> frame(size, 0x7e);
  pipelined_batches(
      state, [&] { outgoing.put(frame); }, [&] { return incoming.take().has_value(); });
  outgoing.close();
  sending.join();
  receiving.join();
  ::close(in);
  ::close(out);
}

void BM_BareTcpFramedHandoverPair(benchmark::State& state) {
  bare_framed_pair(state, LinkKind::Tcp, 64 * 1024);
}
BENCHMARK(BM_BareTcpFramedHandoverPair)->Arg(64)->Arg(256)->Arg(500)->UseRealTime();

void BM_BareTcpFramedHandoverPairReads2000(benchmark::State& state) {
  bare_framed_pair(state, LinkKind::Tcp, 2000);
}
BENCHMARK(BM_BareTcpFramedHandoverPairReads2000)->Arg(64)->Arg(256)->Arg(500)->UseRealTime();

void BM_BareLocalFramedHandoverPair(benchmark::State& state) {
  bare_framed_pair(state, LinkKind::Local, 64 * 1024);
}
BENCHMARK(BM_BareLocalFramedHandoverPair)->Arg(64)->Arg(256)->Arg(500)->UseRealTime();

void BM_BareLocalFramedHandoverPairReads2000(benchmark::State& state) {
  bare_framed_pair(state, LinkKind::Local, 2000);
}
BENCHMARK(BM_BareLocalFramedHandoverPairReads2000)->Arg(64)->Arg(256)->Arg(500)->UseRealTime();

}  // namespace
