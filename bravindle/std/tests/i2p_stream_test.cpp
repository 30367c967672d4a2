#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>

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

  // Starts the loop over one end of a loopback connection; the test holds the other end. A
  // stop is emitted on `stop`, from the loop's own thread.
  std::future<OutgoingReceiver> start(std::chrono::nanoseconds idle) {
    tcp::acceptor acceptor(peer_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket ours(io_);
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    return asio::co_spawn(io_,
                          detail::run_i2p_stream(std::move(ours), "i2p_test", channels.incoming_tx,
                                                 std::move(channels.outgoing_rx), status, idle),
                          asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  }
  void emit_stop() {
    asio::post(io_, [this] { stop.emit(asio::cancellation_type::terminal); });
  }

  asio::cancellation_signal stop;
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
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (status->tx_bytes.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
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
    std::this_thread::sleep_for(100ms);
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

// A stop reaching an idle stream, at any point of its wait for the socket, the node's frames or
// the next tick, ends it as any other end does: the outgoing channel comes back with what is
// queued and the peer sees the stream end.
TEST_F(I2pStream, AStopWhileIdleEndsTheStreamInOrder) {
  for (int round = 0; round < 300; ++round) {
    channels = make_channel_pair(16);
    peer = tcp::socket(peer_io);
    // A 1 ms watchdog tick, so that many stops land just as a tick falls due; the stream is
    // torn down for silence at 20 ms, an end in order too.
    auto ended = start(20ms);
    std::this_thread::sleep_for(std::chrono::microseconds(37 * (round % 200)));
    emit_stop();
    ASSERT_EQ(ended.wait_for(3s), std::future_status::ready) << round;
    OutgoingReceiver back;
    try {
      back = ended.get();
    } catch (const std::exception& e) {
      FAIL() << "round " << round << ": " << e.what();
    }
    ASSERT_TRUE(back) << round;
    ASSERT_EQ(channels.outgoing_tx.try_send(OutgoingFrame{{0x01}, false}), SendStatus::Sent);
    EXPECT_EQ(back.size(), 1U) << round;  // the loop's end of the channel, handed back
    Bytes rest(1);
    boost::system::error_code ec;
    asio::read(peer, asio::buffer(rest), ec);
    EXPECT_EQ(ec, asio::error::eof) << round;
  }
}

}  // namespace
}  // namespace bravindle::interfaces
