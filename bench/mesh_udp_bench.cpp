// The bare medium of the mesh node benchmarks (bench/mesh_processes.py): one UDP datagram of the
// frame's size sent and received over 127.0.0.1 between two sockets of one process, the least
// any node-to-node frame over a UDP interface costs.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace {

int bound_socket(sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return fd;
}

void BM_BareUdpLoopbackFrame(benchmark::State& state) {
  sockaddr_in from{}, to{};
  const int tx = bound_socket(from);
  const int rx = bound_socket(to);
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(state.range(0)), 0x5a);
  std::vector<std::uint8_t> buffer(2048);
  for (auto _ : state) {
    ::sendto(tx, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    benchmark::DoNotOptimize(::recv(rx, buffer.data(), buffer.size(), 0));
  }
  state.SetItemsProcessed(state.iterations());
  ::close(tx);
  ::close(rx);
}
BENCHMARK(BM_BareUdpLoopbackFrame)->Arg(64)->Arg(256)->Arg(500);

}  // namespace
