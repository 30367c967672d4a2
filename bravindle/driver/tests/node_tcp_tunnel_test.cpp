// Two nodes over real TCP on 127.0.0.1: a TCP client node C proves its side of the connection to
// the server node S with a tunnel synthesize each time it connects. A relay between them plays
// the network: cutting it drops the connection, S accepts the reconnection under a new interface
// id, and the paths S learned through C come back from the tunnel without any new announce.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "bravindle/core/announce.hpp"
#include "bravindle/core/destination.hpp"
#include "bravindle/core/packet.hpp"
#include "fenra/base/log.hpp"
#include "fenra/testing/eventually.hpp"
#include "fixtures.hpp"

namespace bravindle::driver::test {
namespace {

using fenra::test_support::eventually;

int listen_loopback(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "no loopback listener";
  }
  *port = ntohs(a.sin_port);
  return fd;
}

std::uint16_t free_loopback_port() {
  std::uint16_t port = 0;
  ::close(listen_loopback(&port));
  return port;
}

// Carries one TCP connection at a time between its own port and an upstream port on 127.0.0.1.
// cut() closes both sides of the carried connection and holds the next one in the listen
// backlog until admit(); one thread, woken by its sockets or a self-pipe, never by a timer.
class Relay {
 public:
  explicit Relay(std::uint16_t upstream) : upstream_(upstream) {
    listener_ = listen_loopback(&port_);
    if (::pipe2(wake_, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipe";
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    poke('q');
    thread_.join();
    for (int fd : {listener_, wake_[0], wake_[1]}) ::close(fd);
  }
  std::uint16_t port() const { return port_; }
  void cut() { poke('c'); }
  void admit() { poke('a'); }

 private:
  void poke(char c) { (void)!::write(wake_[1], &c, 1); }
  void drop() {
    for (int* fd : {&down_, &up_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
  static bool pass(int from, int to) {
    std::array<char, 4096> buf{};
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n <= 0) return false;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(to, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w <= 0) return false;
      off += w;
    }
    return true;
  }
  void run() {
    for (;;) {
      std::array<pollfd, 4> fds{};
      nfds_t n = 0;
      fds[n++] = {wake_[0], POLLIN, 0};
      const bool accepting = admitting_ && down_ < 0;
      if (accepting) fds[n++] = {listener_, POLLIN, 0};
      if (down_ >= 0) {
        fds[n++] = {down_, POLLIN, 0};
        fds[n++] = {up_, POLLIN, 0};
      }
      if (::poll(fds.data(), n, -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        char c = 0;
        (void)!::read(wake_[0], &c, 1);
        if (c == 'q') return drop();
        if (c == 'c') {
          drop();
          admitting_ = false;
        }
        if (c == 'a') admitting_ = true;
        continue;
      }
      if (accepting && (fds[1].revents & POLLIN)) {
        down_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        up_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(upstream_);
        if (down_ < 0 || ::connect(up_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) drop();
        continue;
      }
      if (down_ < 0) continue;
      const nfds_t d = accepting ? 2 : 1;
      const bool ok = (!(fds[d].revents & (POLLIN | POLLHUP | POLLERR)) || pass(down_, up_)) &&
                      (!(fds[d + 1].revents & (POLLIN | POLLHUP | POLLERR)) || pass(up_, down_));
      if (!ok) drop();
    }
  }

  std::uint16_t upstream_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int down_ = -1;  // the client's side
  int up_ = -1;    // towards the server
  bool admitting_ = true;
  std::thread thread_;
};

std::unique_ptr<ReticulumNode> tcp_node(const std::filesystem::path& dir, SectionRuntime& runtime,
                                        interfaces::InterfaceConfig section,
                                        std::vector<NodeInterface> extra = {}) {
  ReticulumConfig config;
  config.enable_transport = true;
  config.interfaces = {std::move(section)};
  ReticulumNodeBuilder builder;
  builder.config(config).storage_path(dir).interface_runtime(runtime.context, runtime.autos);
  for (auto& i : extra) builder.add_interface(std::move(i));
  auto built = builder.build();
  EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().display());
  auto node = std::move(built).value();
  EXPECT_FALSE(node->start().has_value());
  return node;
}

// The host's part for a TCP server: each connection it accepts is attached to the node.
void attach_next_accepted(SectionRuntime& runtime, ReticulumNode& node) {
  auto handle = runtime.found.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(handle.has_value()) << "no connection accepted";
  ASSERT_FALSE(node.attach_interface(node_interface(*handle)).has_value());
}

template <class F>
auto with_core(ReticulumNode& node, F&& f) {
  auto lock = lock_recovering(node.driver().core_mutex);
  return f(node.driver().core.transport);
}

TEST(TcpTunnel, AConnectionReacceptedUnderANewIdBringsTheTunnelsPathsBack) {
  struct DebugLevel {
    fenra::base::log::Level previous = fenra::base::log::level();
    DebugLevel() { fenra::base::log::set_level(fenra::base::log::Level::kDebug); }
    ~DebugLevel() { fenra::base::log::set_level(previous); }
  } level;
  fenra::base::log::Capture log;
  TempDir dir_s, dir_c;
  SectionRuntime rt_s, rt_c;

  const std::uint16_t server_port = free_loopback_port();
  interfaces::InterfaceConfig server;
  server.name = "backbone";
  server.type = "TCPServerInterface";
  server.listen_ip = "127.0.0.1";
  server.listen_port = server_port;
  auto s = tcp_node(dir_s.path(), rt_s, server);

  Relay relay(server_port);
  interfaces::InterfaceConfig client;
  client.name = "uplink";
  client.type = "TCPClientInterface";
  client.target_host = "127.0.0.1";
  client.target_port = relay.port();
  client.reconnect_interval_secs = 0;
  // C's second interface leads to the far destination; the test speaks for its far end.
  auto far = interfaces::make_channel_pair(256);
  NodeInterface far_end;
  far_end.name = "far side";
  far_end.incoming = std::move(far.incoming_rx);
  far_end.outgoing = std::move(far.outgoing_tx);
  far_end.status = std::make_shared<interfaces::InterfaceStatus>(true);
  std::vector<NodeInterface> extra;
  extra.push_back(std::move(far_end));
  auto c = tcp_node(dir_c.path(), rt_c, client, std::move(extra));
  attach_next_accepted(rt_s, *s);

  // Each connection C makes carries its synthesize first: S holds the tunnel under the id C
  // recorded, on the accepted connection's interface.
  std::optional<Hash32> tunnel;
  ASSERT_TRUE(eventually([&] {
    tunnel = with_core(*c, [](TransportEngine& t) -> std::optional<Hash32> {
      const auto it = t.synthesized_tunnels.find(0);
      return it == t.synthesized_tunnels.end() ? std::nullopt : std::optional(it->second);
    });
    return tunnel && with_core(*s, [&](TransportEngine& t) { return t.tunnels.contains(*tunnel); });
  })) << "the client's connection synthesizes a tunnel at the server";
  const std::optional<InterfaceId> first = with_core(*s, [&](TransportEngine& t) {
    return t.tunnels.at(*tunnel).interface;
  });
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(*first, 0u) << "an accepted connection, not the listener";

  // One announce of a far destination, relayed by C to S over the tunnel's connection.
  const NodeIdentity owner = NodeIdentity::generate();
  const std::vector<std::string> aspects{"far"};
  Destination d = Destination::create(owner.identity(), Direction::In, DestinationType::Single,
                                      "fenra", aspects)
                      .value();
  const DestinationHash dest = d.hash;
  auto packet = build_announce(d, secure_random, 0, static_cast<std::uint64_t>(std::time(nullptr)));
  ASSERT_TRUE(packet.ok());
  std::vector<std::uint8_t> frame(500);
  const auto packed = pack_packet(packet.value(), frame);
  ASSERT_TRUE(packed.ok());
  frame.resize(packed.value());
  ASSERT_EQ(far.incoming_tx.send_blocking(std::move(frame)), interfaces::SendStatus::Sent);

  std::optional<PathEntry> learned;
  ASSERT_TRUE(eventually([&] {
    return with_core(*s, [&](TransportEngine& t) {
      learned = get_path_entry(t, dest);
      return learned && learned->interface == *first && t.tunnels.at(*tunnel).paths.contains(dest);
    });
  })) << "S learns the far path through C and the tunnel remembers it";
  EXPECT_EQ(learned->hops, 2);

  relay.cut();
  ASSERT_TRUE(eventually([&] {
    return with_core(*s, [&](TransportEngine& t) {
      return !get_path_entry(t, dest) && !t.tunnels.at(*tunnel).interface;
    });
  })) << "the lost connection takes the path along and voids the tunnel";
  relay.admit();
  attach_next_accepted(rt_s, *s);

  std::optional<PathEntry> back;
  std::optional<InterfaceId> second;
  ASSERT_TRUE(eventually([&] {
    return with_core(*s, [&](TransportEngine& t) {
      back = get_path_entry(t, dest);
      second = t.tunnels.at(*tunnel).interface;
      return back.has_value() && second.has_value();
    });
  })) << "the reconnection's synthesize reappears the tunnel and restores its path";
  EXPECT_NE(*second, *first) << "the reconnection is a new interface";
  EXPECT_EQ(back->interface, *second);
  EXPECT_EQ(back->hops, learned->hops);
  EXPECT_EQ(back->next_hop, learned->next_hop);
  // The remembered entry itself, not one a fresh announce would write (new blob, new expiry).
  EXPECT_EQ(back->random_blobs, learned->random_blobs);
  EXPECT_EQ(back->expires, learned->expires);

  std::size_t reappeared = 0, restored = 0;
  for (const auto& line : log.lines()) {
    if (line.find("TUNNEL_REAPPEARED") != std::string::npos &&
        line.find(to_hex(*tunnel)) != std::string::npos)
      ++reappeared;
    if (line.find("PATH_RESTORED") != std::string::npos &&
        line.find(to_hex(dest.bytes)) != std::string::npos)
      ++restored;
  }
  EXPECT_EQ(reappeared, 1u);
  EXPECT_EQ(restored, 1u);
  c->stop();
  s->stop();
}

}  // namespace
}  // namespace bravindle::driver::test
