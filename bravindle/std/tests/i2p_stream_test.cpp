#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "bravindle/std/framing.hpp"
#include "bravindle/std/i2p.hpp"
#include "interfaces/stream_loop.hpp"
#include "io_fixture.hpp"

namespace bravindle::interfaces {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

Bytes hdlc(const Bytes& payload) {
  Bytes out;
  hdlc_encode(payload, out);
  return out;
}

class I2pStream : public testing::IoFixture {
 protected:
  ChannelPair channels = make_channel_pair(16);
  std::shared_ptr<InterfaceStatus> status = std::make_shared<InterfaceStatus>(true);
  asio::io_context peer_io;
  tcp::socket peer{peer_io};

  // Starts the loop over one end of a loopback connection; the test holds the other end. Each
  // start has a stop signal of its own, so that no stop meant for an earlier loop reaches it.
  // `small_buffers` shrinks both sides' socket buffers, so that a write soon waits for the peer.
  std::future<OutgoingReceiver> start(std::chrono::nanoseconds idle, bool small_buffers = false) {
    tcp::acceptor acceptor(peer_io);
    const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(local.protocol());
    if (small_buffers) acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    acceptor.bind(local);
    acceptor.listen();
    tcp::socket ours(io_);
    ours.open(local.protocol());
    if (small_buffers) ours.set_option(asio::socket_base::send_buffer_size(4096));
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    stop = std::make_unique<asio::cancellation_signal>();
    return asio::co_spawn(io_,
                          detail::run_i2p_stream(std::move(ours), "i2p_test", channels.incoming_tx,
                                                 std::move(channels.outgoing_rx), status, idle),
                          asio::bind_cancellation_slot(stop->slot(), asio::use_future));
  }
  // Emits the stop from the loop's own thread and returns once it has been emitted. The promises
  // are shared with the posted work, which may still hold them when the waiter moves on.
  void emit_stop() {
    auto emitted = std::make_shared<std::promise<void>>();
    auto done = emitted->get_future();
    asio::post(io_, [this, emitted] {
      stop->emit(asio::cancellation_type::terminal);
      emitted->set_value();
    });
    done.wait();
  }
  std::unique_ptr<asio::cancellation_signal> stop;
};

TEST_F(I2pStream, CarriesFramesWithinTheMtuAndSkipsKeepalives) {
  auto ended = start(5s);
  Bytes wire = hdlc(Bytes{1, 0x7E, 0x7D});
  for (const auto& b : {Bytes{0x7E, 0x7E}, hdlc(Bytes(kI2pHwMtu, 0x11)),
                        hdlc(Bytes(kI2pHwMtu + 1, 0x22)), hdlc(Bytes{9})}) {
    wire.insert(wire.end(), b.begin(), b.end());
  }
  asio::write(peer, asio::buffer(wire));
  for (const Bytes& e : {Bytes{1, 0x7E, 0x7D}, Bytes(kI2pHwMtu, 0x11), Bytes{9}}) {
    auto got = channels.incoming_rx.recv_for(2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, e);
  }
  EXPECT_TRUE(wait_for_line("I2P i2p_test: frame exceeds HW_MTU, discarded"));

  ASSERT_EQ(channels.outgoing_tx.try_send(OutgoingFrame{{0x41, 0x7E}, false}), SendStatus::Sent);
  const Bytes expected = hdlc(Bytes{0x41, 0x7E});  // 7E 41 7D 5E 7E
  Bytes out(expected.size());
  asio::read(peer, asio::buffer(out));
  EXPECT_EQ(out, expected);
  // Counted once the write has completed, which may be just after the peer read it.
  fenra::test_support::eventually([&] { return status->tx_bytes.load() != 0; }, 1s);
  EXPECT_EQ(status->tx_bytes.load(), expected.size());

  peer.close();
  ASSERT_EQ(ended.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(wait_for_line("I2P interface i2p_test disconnected (EOF)"));
}

TEST_F(I2pStream, KeepalivesHoldTheStreamAndSilenceTearsItDown) {
  auto ended = start(300ms);
  // Keepalives alone, well past the idle limit: the stream stays, and no frame reaches the node.
  for (int i = 0; i < 8; ++i) {
    asio::write(peer, asio::buffer(Bytes{0x7E, 0x7E}));
    std::this_thread::sleep_for(100ms);  // the peer's keepalive cadence, a third of the limit
  }
  EXPECT_EQ(ended.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(channels.incoming_rx.size(), 0U);
  // Then silence (since the last keepalive, 100 ms ago): torn down within a watchdog tick or so
  // of the limit.
  const auto quiet = std::chrono::steady_clock::now() - 100ms;
  ASSERT_EQ(ended.wait_for(2s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - quiet;
  EXPECT_GE(took, 290ms);
  EXPECT_LE(took, 700ms);
  const auto lines = lines_with("I2P interface i2p_test: nothing received for ");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("ms, tearing down the stream so the tunnel is rebuilt"),
            std::string::npos)
      << lines[0];
  // The outgoing channel comes back, and the peer sees the stream end.
  OutgoingReceiver back = ended.get();
  EXPECT_FALSE(back.closed());
  Bytes rest(1);
  boost::system::error_code ec;
  asio::read(peer, asio::buffer(rest), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// What a stopped loop leaves behind: it ended without an exception, handed back its end of the
// outgoing channel (a frame sent now is queued there) and ended the stream for the peer.
void expect_ended_in_order(std::future<OutgoingReceiver>& ended, ChannelPair& channels,
                           OutgoingReceiver& back, int round) {
  ASSERT_EQ(ended.wait_for(3s), std::future_status::ready) << round;
  try {
    back = ended.get();
  } catch (const std::exception& e) {
    FAIL() << "round " << round << ": " << e.what();
  }
  ASSERT_TRUE(back) << round;
  const auto queued = back.size();
  ASSERT_EQ(channels.outgoing_tx.try_send(OutgoingFrame{{0x01}, false}), SendStatus::Sent);
  EXPECT_EQ(back.size(), queued + 1) << round;
}

// A stop reaching an idle stream, at any point of its wait for the socket, the node's frames or
// the next tick, ends it as any other end does: the outgoing channel comes back with what is
// queued and the peer sees the stream end.
TEST_F(I2pStream, AStopWhileIdleEndsTheStreamInOrder) {
  std::mt19937 random(12345);
  for (int round = 0; round < 300; ++round) {
    channels = make_channel_pair(16);
    peer = tcp::socket(peer_io);
    // A 1 ms watchdog tick, so that many stops land just as a tick falls due; the stream is
    // torn down for silence at 20 ms, an end in order too.
    auto ended = start(20ms);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 8000));
    emit_stop();
    OutgoingReceiver back;
    expect_ended_in_order(ended, channels, back, round);
    if (HasFatalFailure()) return;
    Bytes rest(1);
    boost::system::error_code ec;
    asio::read(peer, asio::buffer(rest), ec);
    EXPECT_EQ(ec, asio::error::eof) << round;
  }
}

// Frames of equal encoded size whose number survives HDLC unescaped.
Bytes numbered_frame(std::size_t n) {
  Bytes frame(900, 0x33);
  frame[0] = static_cast<std::uint8_t>(n / 100);
  frame[1] = static_cast<std::uint8_t>(n % 100);
  return frame;
}
std::size_t frame_number(const Bytes& frame) { return std::size_t{frame[0]} * 100 + frame[1]; }

// A stop reaching a busy stream: while it writes into a full send buffer, between a write and a
// read, or while the node's full channel holds back what was read. The loop ends in order: no
// exception, its end of the outgoing channel handed back holding the frames it never began, in
// their order, and at most the one frame the stop cut off is gone.
TEST_F(I2pStream, AStopWhileBusyEndsTheStreamInOrder) {
  std::mt19937 random(6789);
  constexpr std::size_t kQueued = 48;
  const std::size_t encoded = hdlc(numbered_frame(0)).size();
  for (int round = 0; round < 200; ++round) {
    // Unless the test drains the node's side, it is full after the peer's first writes.
    channels = make_channel_pair(kQueued);
    status = std::make_shared<InterfaceStatus>(true);
    peer = tcp::socket(peer_io);
    for (std::size_t i = 0; i < kQueued; ++i) {
      ASSERT_EQ(channels.outgoing_tx.try_send(OutgoingFrame{numbered_frame(i), false}),
                SendStatus::Sent);
    }
    auto ended = start(5s, true);
    // The peer writes frames until the stream ends. Rounds take turns at whether the peer reads
    // what the loop writes and whether the node takes what the loop reads, in all four pairings.
    // The threads use the descriptor itself, so that they share no socket object.
    const int fd = peer.native_handle();
    std::thread writer([fd] {
      const Bytes frame = hdlc(Bytes(200, 0x44));
      while (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) > 0) {
      }
    });
    std::atomic<bool> running{true};
    const bool reading = round % 4 < 2;
    std::thread reader([fd, reading] {
      Bytes buffer(65536);
      while (reading && ::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
      }
    });
    const bool drain = round % 2 == 0;
    std::thread drainer([&] {
      while (drain && running.load()) (void)channels.incoming_rx.recv_for(1ms);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    emit_stop();
    OutgoingReceiver back;
    expect_ended_in_order(ended, channels, back, round);
    running = false;
    if (HasFatalFailure()) ::shutdown(fd, SHUT_RDWR);  // a loop still running holds the threads
    drainer.join();
    writer.join();
    reader.join();
    if (HasFatalFailure()) return;
    // An I2P stream counts the bytes of each frame written in full.
    const std::size_t whole = status->tx_bytes.load() / encoded;
    std::vector<std::size_t> left;
    for (std::optional<OutgoingFrame> item; back.try_recv(item) == OutgoingReceiver::Poll::Item;) {
      if (item->bytes.size() > 1) left.push_back(frame_number(item->bytes));
    }
    for (std::size_t i = 1; i < left.size(); ++i) {
      ASSERT_EQ(left[i], left[i - 1] + 1) << round;
    }
    const std::size_t next = left.empty() ? kQueued : left.front();
    EXPECT_GE(next, whole) << round;
    EXPECT_LE(next, whole + 1) << round;
    if (!left.empty()) {
      EXPECT_EQ(left.back(), kQueued - 1) << round;
    }
  }
}

}  // namespace
}  // namespace bravindle::interfaces
