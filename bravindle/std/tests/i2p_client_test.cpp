#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bravindle/std/framing.hpp"
#include "bravindle/std/i2p.hpp"
#include "bravindle/std/net_routines.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/testing/eventually.hpp"
#include "fenra/testing/temp_dir.hpp"
#include "io_fixture.hpp"

namespace bravindle::interfaces {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// Plays the bridge's side of one command: reads the node's line and answers it.
std::string bridge_answers(tcp::socket& s, const std::string& reply) {
  asio::streambuf buf;
  asio::read_until(s, buf, '\n');
  std::string line(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  asio::write(s, asio::buffer(reply));
  return line;
}

// A bridge that agrees to everything: each tunnel is three connections (session, then the
// stream); the stream sockets are handed to the test.
class AgreeingBridge {
 public:
  AgreeingBridge() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Serves one tunnel build: returns the stream socket and the commands read, in order. With
  // `looked_up`, a name lookup is expected between session and stream and answers with it; a
  // client that sends something else there gets no stream.
  std::pair<tcp::socket, std::vector<std::string>> tunnel(
      std::optional<std::string> looked_up = std::nullopt) {
    std::vector<std::string> lines;
    sessions_.emplace_back(io_);
    acceptor_.accept(sessions_.back());
    lines.push_back(bridge_answers(sessions_.back(), "HELLO REPLY RESULT=OK VERSION=3.1\n"));
    lines.push_back(bridge_answers(sessions_.back(), "SESSION STATUS RESULT=OK DESTINATION=x\n"));
    if (looked_up) {
      tcp::socket naming(io_);
      acceptor_.accept(naming);
      lines.push_back(bridge_answers(naming, "HELLO REPLY RESULT=OK VERSION=3.1\n"));
      lines.push_back(bridge_answers(naming, "NAMING REPLY RESULT=OK VALUE=" + *looked_up + "\n"));
      if (lines.back().rfind("NAMING LOOKUP ", 0) != 0) return {tcp::socket(io_), lines};
    }
    tcp::socket stream(io_);
    acceptor_.accept(stream);
    lines.push_back(bridge_answers(stream, "HELLO REPLY RESULT=OK VERSION=3.1\n"));
    lines.push_back(bridge_answers(stream, "STREAM STATUS RESULT=OK\n"));
    return {std::move(stream), lines};
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> sessions_;
};

bool becomes_true(const std::atomic<bool>& flag) {
  return fenra::test_support::eventually([&] { return flag.load(); }, 2s);
}

class I2pClient : public testing::IoFixture {
 protected:
  // The client interfaces of one section with a single peer, built against the bridge.
  std::vector<InterfaceHandle> build_client(InterfaceId id, const AgreeingBridge& bridge,
                                            std::optional<NotifySender> reconnects,
                                            std::string peer = "PEERDEST~~") {
    ::setenv("I2P_SAM_ADDRESS", bridge.address().c_str(), 1);
    auto [reg_tx, reg_rx] = make_channel<InterfaceHandle>(8);
    registrations_ = std::move(reg_rx);
    InterfaceBuildContext ctx;
    ctx.runtime = &io_;
    ctx.ids = std::make_shared<InterfaceIdCounter>();
    ctx.registrations = std::move(reg_tx);
    ctx.core = std::make_shared<NodeCore>();
    ctx.reconnects = std::move(reconnects);
    InterfaceConfig section;
    section.name = "sec";
    section.type = "I2PInterface";
    section.peers = std::vector<std::string>{peer};
    section.reconnect_interval_secs = 0;
    auto handles = build_i2p_interface(id, section, ctx);
    ::unsetenv("I2P_SAM_ADDRESS");
    return handles;
  }
  // A connectable section against the bridge listening on `bridge`, its key file under
  // `storage`; ids below `taken` belong to other sections. Returns the node's interface table.
  std::shared_ptr<NodeCore> build_server(const tcp::acceptor& bridge,
                                         const std::filesystem::path& storage, unsigned taken,
                                         unsigned reconnect_secs) {
    const std::string sam = "127.0.0.1:" + std::to_string(bridge.local_endpoint().port());
    ::setenv("I2P_SAM_ADDRESS", sam.c_str(), 1);
    auto [reg_tx, reg_rx] = make_channel<InterfaceHandle>(8);
    registrations_ = std::move(reg_rx);
    InterfaceBuildContext ctx;
    ctx.runtime = &io_;
    ctx.ids = std::make_shared<InterfaceIdCounter>();
    for (unsigned i = 0; i < taken; ++i) (void)ctx.ids->take();
    ctx.registrations = std::move(reg_tx);
    ctx.core = std::make_shared<NodeCore>();
    ctx.storage_dir = storage;
    InterfaceConfig section;
    section.name = "sec";
    section.type = "I2PInterface";
    section.connectable = true;
    section.reconnect_interval_secs = reconnect_secs;
    (void)build_i2p_interface(0, section, ctx);
    ::unsetenv("I2P_SAM_ADDRESS");
    return ctx.core;
  }
  Receiver<InterfaceHandle> registrations_;
};

TEST_F(I2pClient, RebuildsALostStreamUnderItsSessionIdAndAnnouncesOnlyTheRebuild) {
  AgreeingBridge bridge;
  auto [reconnect_tx, reconnect_rx] = make_channel<InterfaceId>(8);
  auto handles = build_client(4, bridge, reconnect_tx);
  ASSERT_EQ(handles.size(), 1U);
  auto& h = handles[0];
  EXPECT_EQ(h.name, "i2p_4_to_PEERDEST~~");
  EXPECT_EQ(h.hw_mtu, std::optional<std::size_t>(kI2pHwMtu));
  EXPECT_FALSE(h.status->online.load());

  auto [first, lines] = bridge.tunnel();
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[0], "HELLO VERSION MIN=3.1 MAX=3.1\n");
  const std::string id = lines[1].substr(lines[1].find("ID=") + 3, 16);
  EXPECT_EQ(lines[1], "SESSION CREATE STYLE=STREAM ID=" + id + " DESTINATION=TRANSIENT \n");
  EXPECT_EQ(lines[3], "STREAM CONNECT ID=" + id + " DESTINATION=PEERDEST~~ SILENT=false\n");
  ASSERT_TRUE(h.connected->wait_for(2s));
  ASSERT_TRUE(wait_for_line("i2p_4_to_PEERDEST~~: I2P stream established to PEERDEST~~"));
  EXPECT_TRUE(becomes_true(h.status->online));            // set just after the signal fires
  EXPECT_EQ(reconnect_rx.recv_for(100ms), std::nullopt);  // the first stream is no rebuild

  // A frame crosses, then the bridge drops the stream; a frame queued meanwhile waits for the
  // rebuilt one.
  ASSERT_EQ(h.outgoing.send_blocking(OutgoingFrame{{0x42}, false}), SendStatus::Sent);
  Bytes got(3);
  asio::read(first, asio::buffer(got));
  EXPECT_EQ(got, (Bytes{0x7E, 0x42, 0x7E}));
  first.close();
  ASSERT_TRUE(wait_for_line("i2p_4_to_PEERDEST~~: I2P stream lost, rebuilding tunnel"));
  ASSERT_EQ(h.outgoing.send_blocking(OutgoingFrame{{0x43}, false}), SendStatus::Sent);

  auto [second, again] = bridge.tunnel();
  EXPECT_EQ(again[1], lines[1]);  // the same session id
  asio::read(second, asio::buffer(got));
  EXPECT_EQ(got, (Bytes{0x7E, 0x43, 0x7E}));
  EXPECT_EQ(reconnect_rx.recv_for(2s), std::optional<InterfaceId>(4));
  EXPECT_TRUE(becomes_true(h.status->online));
}

// Only a peer text that ends in ".i2p" exactly, after at least one byte more, is a name the
// bridge resolves; anything else is the destination itself.
TEST_F(I2pClient, OnlyANameEndingInLowercaseDotI2pIsLookedUp) {
  struct Case {
    std::string peer;
    bool looked_up;
  };
  const std::vector<Case> cases = {{"abc.i2p", true},  {"x.i2p", true},    {".i2p", true},
                                   {"ABC.I2P", false}, {"abc.I2p", false}, {"i2p", false},
                                   {"abc.i2px", false}};
  InterfaceId id = 10;
  for (const auto& [peer, looked_up] : cases) {
    AgreeingBridge bridge;
    auto handles = build_client(id++, bridge, std::nullopt, peer);
    ASSERT_EQ(handles.size(), 1U) << peer;
    auto [stream, lines] =
        bridge.tunnel(looked_up ? std::optional<std::string>("RESOLVED~~") : std::nullopt);
    ASSERT_EQ(lines.size(), looked_up ? 6U : 4U) << peer;
    const std::string id_text = lines[1].substr(lines[1].find("ID=") + 3, 16);
    if (looked_up) {
      EXPECT_EQ(lines[3], "NAMING LOOKUP NAME=" + peer + "\n");
      EXPECT_EQ(lines[5],
                "STREAM CONNECT ID=" + id_text + " DESTINATION=RESOLVED~~ SILENT=false\n");
    } else {
      EXPECT_EQ(lines[3],
                "STREAM CONNECT ID=" + id_text + " DESTINATION=" + peer + " SILENT=false\n");
    }
    EXPECT_TRUE(handles[0].connected->wait_for(2s)) << peer;
  }
}

TEST_F(I2pClient, ANodeThatStopsSendingEndsTheClientWithoutARebuild) {
  AgreeingBridge bridge;
  auto handles = build_client(5, bridge, std::nullopt);
  ASSERT_EQ(handles.size(), 1U);
  auto& h = handles[0];
  auto [stream, lines] = bridge.tunnel();
  ASSERT_TRUE(h.connected->wait_for(2s));

  h.outgoing.reset();  // the node lets go of the sending end first; the stream stays up
  ASSERT_TRUE(wait_for_line("I2P interface i2p_5_to_PEERDEST~~ outgoing channel closed"));
  ASSERT_TRUE(wait_for_line("i2p_5_to_PEERDEST~~: event loop shut down, stopping I2P client"));
  EXPECT_TRUE(lines_with("i2p_5_to_PEERDEST~~: I2P tunnel setup").empty());
}

// What the builder reports per section: its connectable endpoint, each peer it dials, and a
// section that asks for neither (an empty peer list is asked for, so it is not warned about).
TEST_F(I2pClient, TheBuilderReportsItsEndpointAndPeersAndWarnsWhenThereIsNothingToDo) {
  const auto storage = fenra::test_support::make_temp_folder("bvi-");
  ::setenv("I2P_SAM_ADDRESS", "127.0.0.1:1", 1);
  auto [reg_tx, reg_rx] = make_channel<InterfaceHandle>(8);
  InterfaceBuildContext ctx;
  ctx.runtime = &io_;
  ctx.ids = std::make_shared<InterfaceIdCounter>();
  ctx.registrations = std::move(reg_tx);
  ctx.core = std::make_shared<NodeCore>();
  ctx.storage_dir = storage;
  struct Case {
    std::optional<bool> connectable;
    std::optional<std::vector<std::string>> peers;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {std::nullopt,
       std::nullopt,
       {"I2PInterface 0 has neither `connectable = yes` nor `peers`; nothing to do"}},
      {false, std::vector<std::string>{}, {}},
      {true,
       std::vector<std::string>{"PEERA", "PEERB"},
       {"I2P connectable endpoint (interface 2)", "I2P client peer 2 -> PEERA",
        "I2P client peer 2 -> PEERB"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    InterfaceConfig section;
    section.name = "sec";
    section.type = "I2PInterface";
    section.connectable = cases[i].connectable;
    section.peers = cases[i].peers;
    section.reconnect_interval_secs = 60;
    const std::size_t before = capture_.events().size();
    (void)build_i2p_interface(i, section, ctx);
    std::vector<std::string> lines;
    const auto events = capture_.events();
    for (std::size_t k = before; k < events.size(); ++k) {
      const auto& m = events[k].message;
      if (m.rfind("I2P", 0) == 0) lines.push_back(m);
    }
    EXPECT_EQ(lines, cases[i].lines) << i;
  }
  ::unsetenv("I2P_SAM_ADDRESS");
  registrations_ = std::move(reg_rx);
  fenra::test_support::remove_temp_folder(storage);
}

// A connectable section against a bridge that publishes its destination and then hands over
// two peers one after the other: each becomes an interface of its own, with a fresh id and a
// name after the peer's address.
TEST_F(I2pClient, EachAcceptedPeerIsAnInterfaceOfItsOwn) {
  asio::io_context bridge_io;
  tcp::acceptor bridge(bridge_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto storage = fenra::test_support::make_temp_folder("bvs-");
  const auto core = build_server(bridge, storage, 3, 60);

  // A private key whose destination declares no certificate: its first 387 bytes.
  const std::vector<std::uint8_t> key(400, 0x11);
  std::vector<std::uint8_t> own = key;
  own[385] = own[386] = 0;
  tcp::socket session(bridge_io);
  bridge.accept(session);
  (void)bridge_answers(session, "HELLO REPLY RESULT=OK VERSION=3.1\n");
  EXPECT_EQ(bridge_answers(session, "SESSION STATUS RESULT=OK DESTINATION=" +
                                        fenra::base::base64_encode(own) + "\n")
                .rfind("SESSION CREATE STYLE=STREAM ID=", 0),
            0u);

  std::vector<tcp::socket> streams;
  std::vector<InterfaceHandle> peers;
  // Each peer's line as the bridge sends it: plain, with white space around it (a no-break space
  // is white space too), and one that is no destination at all, whose peer is named "unknown".
  struct PeerLine {
    std::uint8_t fill;
    std::string before, after;
  };
  const std::vector<PeerLine> lines = {
      {0xA1, "", "\n"}, {0xB2, " ", "\xC2\xA0\r\n"}, {0x00, "", "not base64!\n"}};
  for (const auto& [peer, before, after] : lines) {
    streams.emplace_back(bridge_io);
    bridge.accept(streams.back());
    (void)bridge_answers(streams.back(), "HELLO REPLY RESULT=OK VERSION=3.1\n");
    EXPECT_EQ(
        bridge_answers(streams.back(), "STREAM STATUS RESULT=OK\n").rfind("STREAM ACCEPT ID=", 0),
        0u);
    const std::vector<std::uint8_t> destination(387, peer);
    const std::string sent =
        peer == 0 ? after : before + fenra::base::base64_encode(destination) + after;
    asio::write(streams.back(), asio::buffer(sent));
    auto registered = registrations_.recv_for(3000ms);
    ASSERT_TRUE(registered.has_value());
    EXPECT_EQ(registered->name,
              "i2p_0/" + (peer == 0 ? "unknown" : i2p_b32_name(destination)) + ".b32.i2p");
    peers.push_back(std::move(*registered));
  }
  EXPECT_EQ(peers[0].id, 3u);
  EXPECT_EQ(peers[1].id, 4u);
  EXPECT_EQ(peers[2].id, 5u);
  EXPECT_TRUE(wait_for_line("i2p_0: accepted I2P connection (4)"));
  {
    std::lock_guard lock(core->mutex);
    EXPECT_EQ(core->interfaces.at(4).parent, std::optional<InterfaceId>(0));
    EXPECT_EQ(core->interfaces.at(4).kind, "I2PInterfacePeer");
  }
  fenra::test_support::remove_temp_folder(storage);
}

// A server whose accept is refused restarts its session under a new id and offers the key the
// first session generated, which replaced a key file of white space alone.
TEST_F(I2pClient, ARestartedServerTakesANewSessionIdAndOffersItsStoredKey) {
  asio::io_context bridge_io;
  tcp::acceptor bridge(bridge_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto storage = fenra::test_support::make_temp_folder("bvs-");
  const auto key_file = storage / "i2p" / "i2p_iface_0.i2p";
  std::filesystem::create_directories(key_file.parent_path());
  std::ofstream(key_file) << " \t\n";
  (void)build_server(bridge, storage, 0, 0);

  std::vector<std::uint8_t> own(400, 0x22);
  own[385] = own[386] = 0;
  const std::string generated = fenra::base::base64_encode(own);
  const auto id_of = [](const std::string& line) { return line.substr(line.find("ID=") + 3, 16); };

  tcp::socket first(bridge_io);
  bridge.accept(first);
  (void)bridge_answers(first, "HELLO REPLY RESULT=OK VERSION=3.1\n");
  const std::string created =
      bridge_answers(first, "SESSION STATUS RESULT=OK DESTINATION=" + generated + "\n");
  EXPECT_EQ(created,
            "SESSION CREATE STYLE=STREAM ID=" + id_of(created) + " DESTINATION=TRANSIENT \n");
  tcp::socket refused(bridge_io);
  bridge.accept(refused);
  (void)bridge_answers(refused, "HELLO REPLY RESULT=OK VERSION=3.1\n");
  (void)bridge_answers(refused, "STREAM STATUS RESULT=I2P_ERROR\n");
  EXPECT_TRUE(
      wait_for_line("i2p_0: I2P server session error: SAM returned RESULT=I2P_ERROR "
                    "(check that i2pd is running with SAM enabled)"));

  tcp::socket second(bridge_io);
  bridge.accept(second);
  (void)bridge_answers(second, "HELLO REPLY RESULT=OK VERSION=3.1\n");
  const std::string recreated = bridge_answers(second, "SESSION STATUS RESULT=OK\n");
  EXPECT_NE(id_of(recreated), id_of(created));
  EXPECT_EQ(recreated, "SESSION CREATE STYLE=STREAM ID=" + id_of(recreated) +
                           " DESTINATION=" + generated + " \n");
  EXPECT_EQ(load_i2p_key(key_file), generated);
  fenra::test_support::remove_temp_folder(storage);
}

}  // namespace
}  // namespace bravindle::interfaces
