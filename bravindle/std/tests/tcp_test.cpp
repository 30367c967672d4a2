#include "bravindle/std/tcp.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <span>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "bravindle/std/framing.hpp"
#include "interfaces/stream_loop.hpp"
#include "io_fixture.hpp"

namespace bravindle::interfaces {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

TEST(ReconnectDelay, DoublesFromTheFourthAttemptUpToTheMaximum) {
  const std::vector<int> seconds = {5, 5, 5, 10, 20, 40, 60, 60};
  for (std::uint64_t n = 1; n <= seconds.size(); ++n) {
    const auto plain = reconnect_delay("tcp_client_0", n, 5s, 60s, false);
    EXPECT_EQ(plain, std::chrono::seconds(seconds[n - 1])) << "attempt " << n;
    const auto jittered = reconnect_delay("tcp_client_0", n, 5s, 60s, true);
    EXPECT_GE(jittered, plain * 8 / 10) << "attempt " << n;
    EXPECT_LE(jittered, plain * 12 / 10) << "attempt " << n;
    EXPECT_EQ(jittered, reconnect_delay("tcp_client_0", n, 5s, 60s, true));
  }
  // The jitter depends on the name; huge attempt numbers saturate at the maximum.
  bool differs = false;
  for (std::uint64_t n = 1; n <= 8; ++n) {
    differs |= reconnect_delay("a", n, 5s, 60s, true) != reconnect_delay("b", n, 5s, 60s, true);
  }
  EXPECT_TRUE(differs);
  EXPECT_EQ(reconnect_delay("x", 200, 5s, 60s, false), 60s);
  EXPECT_EQ(reconnect_delay("x", 70, 5s, 60s, false), 60s);
  EXPECT_EQ(reconnect_delay("x", 2, 90s, 60s, false), 60s);
}

TEST(ReconnectDelay, FailureWarningsAndDurationTexts) {
  for (std::uint64_t n : {1, 2, 3, 4, 8, 16, 32}) EXPECT_TRUE(log_attempt(n)) << n;
  for (std::uint64_t n : {5, 6, 7, 9, 12}) EXPECT_FALSE(log_attempt(n)) << n;
  EXPECT_EQ(debug_duration(12500ms), "12.5s");
  EXPECT_EQ(debug_duration(250ms), "250.0ms");
  EXPECT_EQ(debug_duration(1234567ns), "1.2ms");
  EXPECT_EQ(debug_duration(0ns), "0.0ns");
}

TEST(FaultInjection, IntervalOneChangesEveryByteAndZeroNone) {
  const Bytes original = {0x7E, 0x01, 0x02, 0x7D, 0x5E, 0x7E};
  Bytes encoded = original;
  std::uint64_t state = 0x1234567890ABCDEFULL | 1;
  EXPECT_EQ(detail::corrupt_frame(encoded, 1, state), original.size());
  for (std::size_t i = 0; i < original.size(); ++i) EXPECT_NE(encoded[i], original[i]) << i;
  encoded = original;
  EXPECT_EQ(detail::corrupt_frame(encoded, 0, state), 0u);
  EXPECT_EQ(encoded, original);
}

// A peer node's side of the link: a listening socket the test accepts on and talks HDLC over.
class Peer {
 public:
  Peer() : acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    acceptor_.non_blocking(true);
  }
  explicit Peer(std::uint16_t port) : acceptor_(io_) {
    tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    acceptor_.non_blocking(true);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // The next connection within the timeout.
  std::optional<tcp::socket> accept(std::chrono::milliseconds timeout = 3000ms) {
    pollfd pending{acceptor_.native_handle(), POLLIN, 0};
    if (::poll(&pending, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    boost::system::error_code ec;
    tcp::socket s(io_);
    acceptor_.accept(s, ec);
    if (ec) return std::nullopt;
    s.non_blocking(false);
    return s;
  }

 private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
};

// Reads HDLC frames from a blocking socket until `count` arrived.
std::vector<Bytes> read_frames(tcp::socket& s, std::size_t count) {
  HdlcDecoder decoder(600, 1 << 20);
  std::vector<Bytes> frames;
  Bytes chunk(4096);
  while (frames.size() < count) {
    boost::system::error_code ec;
    const auto n = s.read_some(boost::asio::buffer(chunk), ec);
    if (ec) break;
    for (auto& item : decoder.feed(std::span(chunk).first(n))) frames.push_back(item.frame);
  }
  return frames;
}

// The counter once it has reached `want`, or when 2 s have passed: a write is counted as it
// returns, which may be just after the peer has read what it wrote.
std::uint64_t count_reaching(const std::atomic<std::uint64_t>& counter, std::uint64_t want) {
  fenra::test_support::eventually([&] { return counter.load() >= want; }, 2s);
  return counter.load();
}

Bytes hdlc(const Bytes& payload) {
  Bytes out;
  hdlc_encode(payload, out);
  return out;
}

struct Client {
  ChannelPair channels = make_channel_pair(16);
  std::shared_ptr<InterfaceStatus> status = std::make_shared<InterfaceStatus>();
  std::shared_ptr<ConnectedSignal> connected = std::make_shared<ConnectedSignal>();
  std::pair<NotifySender, Receiver<InterfaceId>> reconnect = make_channel<InterfaceId>(8);
  std::pair<NotifySender, Receiver<InterfaceId>> connect = make_channel<InterfaceId>(8);

  TcpClientParams params(const std::string& name, std::uint16_t port) {
    TcpClientParams p;
    p.name = name;
    p.target_address = "127.0.0.1";
    p.target_port = port;
    p.connect_timeout = 1s;
    p.base_delay = 150ms;
    p.max_delay = 1s;
    p.incoming = channels.incoming_tx;
    p.outgoing = std::move(channels.outgoing_rx);
    p.status = status;
    p.connected = connected;
    p.id = 7;
    p.reconnect = reconnect.first;
    p.connect = connect.first;
    return p;
  }
};

class TcpClientTest : public testing::IoFixture {};

TEST_F(TcpClientTest, CarriesFramesBothWaysAndReconnectsAfterTheDropWithBackoff) {
  Peer peer;
  Client c;
  spawn_tcp_client(io_, c.params("tcp_client_7", peer.port()));
  auto first = peer.accept();
  ASSERT_TRUE(first);
  ASSERT_TRUE(c.connected->wait_for(2s));
  ASSERT_TRUE(wait_for_line("tcp_client_7: connected to 127.0.0.1:"));
  EXPECT_TRUE(c.status->online.load());
  EXPECT_EQ(c.connect.second.recv_for(1s), std::optional<InterfaceId>(7));
  EXPECT_EQ(c.reconnect.second.size(), 0u);  // the first connection is no re-establishment

  // Three frames in one write, one split across two writes, the MTU edge either side.
  Bytes wire;
  for (const Bytes& f : {Bytes{1}, Bytes{0x7E, 2}, Bytes{0x7D, 3}}) {
    const auto e = hdlc(f);
    wire.insert(wire.end(), e.begin(), e.end());
  }
  boost::asio::write(*first, boost::asio::buffer(wire));
  const auto split = hdlc(Bytes{4, 5, 6, 7});
  boost::asio::write(*first, boost::asio::buffer(split.data(), 3));
  std::this_thread::sleep_for(30ms);  // read alone before the rest is written
  boost::asio::write(*first, boost::asio::buffer(split.data() + 3, split.size() - 3));
  boost::asio::write(*first, boost::asio::buffer(hdlc(Bytes(kTcpHwMtu, 0x11))));
  boost::asio::write(*first, boost::asio::buffer(hdlc(Bytes(kTcpHwMtu + 1, 0x22))));
  boost::asio::write(*first, boost::asio::buffer(hdlc(Bytes{9})));
  const std::vector<Bytes> expected = {
      {1}, {0x7E, 2}, {0x7D, 3}, {4, 5, 6, 7}, Bytes(kTcpHwMtu, 0x11), {9}};
  for (const auto& e : expected) {
    auto got = c.channels.incoming_rx.recv_for(2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), e.size());
    EXPECT_EQ(*got, e);
  }
  EXPECT_TRUE(wait_for_line("TCP tcp_client_7: frame exceeds HW_MTU, discarded"));

  ASSERT_EQ(c.channels.outgoing_tx.try_send(OutgoingFrame{{0x7E, 0x41}, false}), SendStatus::Sent);
  EXPECT_EQ(read_frames(*first, 1), (std::vector<Bytes>{{0x7E, 0x41}}));
  EXPECT_EQ(count_reaching(c.status->tx_bytes, 5), 5u);  // 7E 7D 5E 41 7E: flags included
  EXPECT_GE(c.status->rx_bytes.load(), wire.size() + 2 * kTcpHwMtu);

  // The peer drops the connection; a frame queued meanwhile goes out on the next one. The wait
  // is timed from the drop: the line is seen only at the poller's next look, which under load
  // can come later than the reconnect delay's slack.
  const auto lost_at = std::chrono::steady_clock::now();
  first->close();
  ASSERT_TRUE(wait_for_line("tcp_client_7: connection lost, will reconnect"));
  EXPECT_FALSE(lines_with("TCP interface tcp_client_7 disconnected (EOF)").empty());
  ASSERT_EQ(c.channels.outgoing_tx.try_send(OutgoingFrame{{0x55}, true}), SendStatus::Sent);
  auto second = peer.accept();
  ASSERT_TRUE(second);
  const auto waited = std::chrono::steady_clock::now() - lost_at;
  EXPECT_GE(waited, reconnect_delay("tcp_client_7", 1, 150ms, 1s, true) - 10ms);
  EXPECT_EQ(read_frames(*second, 1), (std::vector<Bytes>{{0x55}}));
  ASSERT_TRUE(wait_for_line("tcp_client_7: reconnected to 127.0.0.1:"));
  EXPECT_NE(lines_with("reconnected to")[0].find("after 1 attempt(s), "), std::string::npos);
  EXPECT_EQ(c.reconnect.second.recv_for(1s), std::optional<InterfaceId>(7));
  EXPECT_EQ(c.connect.second.recv_for(1s), std::optional<InterfaceId>(7));
}

// Frame i of a numbered run: its index in the first two bytes, then filler (escaped on the wire
// when it is 0x7E).
Bytes numbered(std::size_t i, std::size_t size, std::uint8_t filler) {
  Bytes f(size, filler);
  f[0] = static_cast<std::uint8_t>(i >> 8);
  f[1] = static_cast<std::uint8_t>(i);
  return f;
}

TEST_F(TcpClientTest, ManyFramesCrossBothWaysInOrderThroughFullChannels) {
  Peer peer;
  Client c;
  c.channels = make_channel_pair(2);  // the node's side holds two frames either way
  spawn_tcp_client(io_, c.params("tcp_client_many", peer.port()));
  auto s = peer.accept();
  ASSERT_TRUE(s);

  // Inbound: 40 frames in one write, while the node takes them slowly.
  Bytes wire;
  for (std::size_t i = 0; i < 40; ++i) {
    const auto e = hdlc(numbered(i, 2 + i, 0x7E));
    wire.insert(wire.end(), e.begin(), e.end());
  }
  boost::asio::write(*s, boost::asio::buffer(wire));
  for (std::size_t i = 0; i < 40; ++i) {
    if (i % 10 == 0) std::this_thread::sleep_for(20ms);  // a slow node, on purpose
    auto got = c.channels.incoming_rx.recv_for(2s);
    ASSERT_TRUE(got) << "frame " << i;
    EXPECT_EQ(*got, numbered(i, 2 + i, 0x7E));
  }

  // Outbound: more frames than one burst and more bytes than one write gathers, queued by a
  // node that blocks whenever the channel is full.
  constexpr std::size_t kCount = 150;
  std::uint64_t expected_tx = 0;
  for (std::size_t i = 0; i < kCount; ++i) expected_tx += hdlc(numbered(i, 3000, 0x7D)).size();
  std::thread node([&] {
    for (std::size_t i = 0; i < kCount; ++i) {
      c.channels.outgoing_tx.send_blocking(OutgoingFrame{numbered(i, 3000, 0x7D), false});
    }
  });
  const auto frames = read_frames(*s, kCount);
  node.join();
  ASSERT_EQ(frames.size(), kCount);
  for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(frames[i], numbered(i, 3000, 0x7D));
  EXPECT_EQ(count_reaching(c.status->tx_bytes, expected_tx), expected_tx);
}

TEST_F(TcpClientTest, FramesReadRightBeforeThePeerClosesAllReachTheNodeBeforeTheEnd) {
  Peer peer;
  Client c;
  spawn_tcp_client(io_, c.params("tcp_client_end", peer.port()));
  auto s = peer.accept();
  ASSERT_TRUE(s);
  ASSERT_TRUE(c.connected->wait_for(2s));

  // Many reads' worth of frames in one write, padded with flags (which delimit nothing) to a
  // whole number of full reads, and the end of the stream right behind them: the read that
  // finds the end comes right after a full one.
  constexpr std::size_t kCount = 300;
  Bytes wire;
  for (std::size_t i = 0; i < kCount; ++i) {
    const auto e = hdlc(numbered(i, 100, 0x7E));
    wire.insert(wire.end(), e.begin(), e.end());
  }
  wire.resize((wire.size() / 2000 + 1) * 2000, HDLC_FLAG);
  boost::asio::write(*s, boost::asio::buffer(wire));
  s->close();
  for (std::size_t i = 0; i < kCount; ++i) {
    auto got = c.channels.incoming_rx.recv_for(2s);
    ASSERT_TRUE(got) << "frame " << i;
    EXPECT_EQ(*got, numbered(i, 100, 0x7E));
  }
  ASSERT_TRUE(wait_for_line("tcp_client_end: connection lost, will reconnect"));
  EXPECT_FALSE(lines_with("TCP interface tcp_client_end disconnected (EOF)").empty());
  EXPECT_EQ(c.status->rx_bytes.load(), wire.size());
}

TEST_F(TcpClientTest, AWriteCutByAResetLeavesTheFramesItNeverReachedQueued) {
  // A peer that reads nothing, with a small receive window, and a client whose send buffer is
  // small: a burst of frames stalls in the write after a few of them.
  tcp::acceptor acceptor(io_);
  const tcp::endpoint local(boost::asio::ip::address_v4::loopback(), 0);
  acceptor.open(local.protocol());
  acceptor.set_option(boost::asio::socket_base::receive_buffer_size(4096));
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(local);
  acceptor.listen();
  Client c;
  c.channels = make_channel_pair(64);
  constexpr std::size_t kCount = 64;
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(c.channels.outgoing_tx.try_send(OutgoingFrame{numbered(i, 8000, 0x11), false}),
              SendStatus::Sent);
  }
  auto p = c.params("tcp_client_reset", acceptor.local_endpoint().port());
  p.socket_hook = [](int fd) {
    const int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  };
  spawn_tcp_client(io_, std::move(p));
  {
    tcp::socket first(io_);
    acceptor.accept(first);
    // The client's write is stalled once the first bytes wait unread here: the burst is far
    // more than both small buffers hold.
    ASSERT_TRUE(fenra::test_support::eventually([&] {
      int unread = 0;
      return ::ioctl(first.native_handle(), FIONREAD, &unread) == 0 && unread > 0;
    }));
    first.set_option(boost::asio::socket_base::linger(true, 0));
    first.close();  // a reset: what the peer had not read is gone
  }
  ASSERT_TRUE(wait_for_line("TCP interface tcp_client_reset write error: "));
  tcp::socket second(io_);
  acceptor.accept(second);
  const timeval limit{3, 0};
  ::setsockopt(second.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<Bytes> frames;
  HdlcDecoder decoder(600, 1 << 20);
  Bytes chunk(65536);
  while (frames.empty() || frames.back() != numbered(kCount - 1, 8000, 0x11)) {
    // Read by the system call itself so that the receive timeout bounds the wait.
    const auto n = ::recv(second.native_handle(), chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    for (auto& item : decoder.feed(std::span(chunk).first(static_cast<std::size_t>(n)))) {
      frames.push_back(item.frame);
    }
  }
  // The frames after the one the write failed in went out on the next connection, in order;
  // only those the stalled write had reached are lost.
  ASSERT_FALSE(frames.empty());
  const std::size_t first = (std::size_t{frames[0][0]} << 8) | frames[0][1];
  EXPECT_GE(first, 1u);
  EXPECT_LT(first, kCount / 2);
  ASSERT_EQ(frames.size(), kCount - first);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i], numbered(first + i, 8000, 0x11));
  }
  // `tx_bytes` holds what went out: every frame before the lost one, part of the lost one, and
  // each frame of the second connection once. Counting a gathered write before it is made
  // counts the frames it never reached twice.
  std::uint64_t before_lost = 0;  // encoded bytes of the frames before the lost one
  std::uint64_t resent = 0;       // encoded bytes of the frames the second connection carried
  for (std::size_t i = 0; i < kCount; ++i) {
    const auto n = hdlc(numbered(i, 8000, 0x11)).size();
    if (i + 1 < first) before_lost += n;
    if (i >= first) resent += n;
  }
  const std::uint64_t lost = hdlc(numbered(first - 1, 8000, 0x11)).size();
  const std::uint64_t tx = count_reaching(c.status->tx_bytes, before_lost + resent);
  EXPECT_GE(tx, before_lost + resent);
  EXPECT_LT(tx, before_lost + lost + resent);
}

TEST_F(TcpClientTest, UnreachableTargetStopsAtTheAttemptCap) {
  std::uint16_t port;
  { port = Peer().port(); }  // nothing listens there any more
  Client c;
  auto p = c.params("tcp_client_cap", port);
  p.base_delay = 20ms;
  p.attempt_cap = 3;
  spawn_tcp_client(io_, std::move(p));
  ASSERT_TRUE(wait_for_line("tcp_client_cap: max reconnect attempts (3) reached"));
  const auto failures = lines_with("tcp_client_cap: connect to 127.0.0.1:");
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_NE(failures[2].find("(attempt 3)"), std::string::npos);
  EXPECT_FALSE(c.status->online.load());
  EXPECT_FALSE(c.connected->is_fired());
  EXPECT_EQ(c.connect.second.size(), 0u);
}

TEST_F(TcpClientTest, FirstAttemptFailingCountsAsAReconnectButOffersOnlyTheConnectChannel) {
  std::uint16_t port;
  { port = Peer().port(); }
  Client c;
  spawn_tcp_client(io_, c.params("tcp_client_late", port));
  ASSERT_TRUE(wait_for_line("tcp_client_late: connect to"));
  Peer peer(port);
  auto s = peer.accept();
  ASSERT_TRUE(s);
  ASSERT_TRUE(wait_for_line("tcp_client_late: reconnected to"));
  EXPECT_NE(lines_with("reconnected to")[0].find("after 1 attempt(s)"), std::string::npos);
  EXPECT_EQ(c.connect.second.recv_for(1s), std::optional<InterfaceId>(7));
  EXPECT_EQ(c.reconnect.second.size(), 0u);
}

TEST_F(TcpClientTest, DetachAndNodeShutdownEndTheTask) {
  Peer peer;
  {
    Client c;
    auto [detach_tx, detach_rx] = make_detach_signal();
    spawn_tcp_client(io_, c.params("tcp_client_detach", peer.port()), std::move(detach_rx));
    auto s = peer.accept();
    ASSERT_TRUE(s);
    ASSERT_TRUE(c.connected->wait_for(2s));
    detach_tx.reset();  // dropping the sending end detaches just as sending does
    ASSERT_TRUE(wait_for_line("tcp_client_detach: detached"));
    Bytes buf(16);
    boost::system::error_code ec;
    EXPECT_EQ(s->read_some(boost::asio::buffer(buf), ec), 0u);
    EXPECT_EQ(ec, boost::asio::error::eof);
    EXPECT_TRUE(lines_with("tcp_client_detach: connection lost").empty());
  }
}

TEST_F(TcpClientTest, ANodeThatLetsGoOfEitherEndStopsTheTask) {
  // The node drops its handle one end at a time: whichever goes first, the client does not dial
  // the peer again.
  Peer peer;
  for (const bool incoming_first : {true, false}) {
    const std::string name = incoming_first ? "tcp_client_gone_in" : "tcp_client_gone_out";
    Client c;
    spawn_tcp_client(io_, c.params(name, peer.port()));
    auto s = peer.accept();
    ASSERT_TRUE(s) << name;
    ASSERT_TRUE(c.connected->wait_for(2s)) << name;
    if (incoming_first) {
      c.channels.incoming_rx.reset();  // the node's event loop ends
      s->close();                      // and the peer goes away
    } else {
      c.channels.outgoing_tx.reset();  // the node will never send again; the peer stays
      ASSERT_TRUE(wait_for_line("TCP interface " + name + " outgoing channel closed")) << name;
    }
    ASSERT_TRUE(wait_for_line(name + ": event loop shut down, stopping reconnect")) << name;
    EXPECT_FALSE(peer.accept(400ms)) << name;  // the reconnect delay is 150 ms
    EXPECT_TRUE(lines_with(name + ": reconnecting in").empty()) << name;
  }
}

}  // namespace
}  // namespace bravindle::interfaces
