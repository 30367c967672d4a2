// One node, two interfaces, one of them faulty: whatever arrives on the faulty one (garbage,
// frames past the interface's MTU, frames the engine refuses) is dropped, counted and logged
// there, while announces keep crossing the healthy one both ways.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <random>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "bravindle/core/destination.hpp"
#include "bravindle/std/framing.hpp"
#include "bravindle/std/interface_build.hpp"
#include "fenra/base/log.hpp"
#include "fixtures.hpp"

namespace bravindle::driver::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace ip = boost::asio::ip;


std::unique_ptr<ReticulumNode> started(const std::filesystem::path& dir,
                                       std::vector<NodeInterface> ifaces) {
  ReticulumNodeBuilder builder;
  builder.storage_path(dir).enable_transport(false);
  for (auto& i : ifaces) builder.add_interface(std::move(i));
  auto built = builder.build();
  EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().display());
  auto node = std::move(built).value();
  EXPECT_FALSE(node->start().has_value());
  return node;
}

Destination inbound_destination(const char* aspect) {
  const NodeIdentity owner = NodeIdentity::generate();
  const std::vector<std::string> aspects{aspect};
  return Destination::create(owner.identity(), Direction::In, DestinationType::Single, "fenra",
                             aspects)
      .value();
}

std::optional<node_event::PathFound> await_path(NodeEvents& events, const DestinationHash& d,
                                                std::chrono::milliseconds limit = 10s) {
  return await_event<node_event::PathFound>(
      events, [&](const node_event::PathFound& p) { return p.destination_hash == d; }, limit);
}

std::size_t lines_with(const fenra::base::log::Capture& log, const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : log.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

using fenra::test_support::eventually;

// A's interface 0 is a TCP client whose peer writes nothing but faults; interface 1 is a pipe
// to B. The faults on 0 are dropped where they arrive and the pipe keeps carrying announces.
TEST(NodeInterfaceFaults, GarbageOnOneInterfaceLeavesTheOtherCarryingFrames) {
  fenra::base::log::set_level(fenra::base::log::Level::kTrace);
  fenra::base::log::Capture log;
  SectionRuntime runtime;
  boost::asio::io_context peer_io;
  ip::tcp::acceptor acceptor(peer_io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));

  interfaces::InterfaceConfig section;
  section.name = "faulty";
  section.type = "TCPClientInterface";
  section.target_host = "127.0.0.1";
  section.target_port = acceptor.local_endpoint().port();
  auto handles = interfaces::build_interface(0, section, runtime.context, runtime.autos);
  ASSERT_EQ(handles.size(), 1u);
  const auto tcp_status = handles[0].status;
  ip::tcp::socket peer(peer_io);
  acceptor.accept(peer);
  ASSERT_TRUE(handles[0].connected->wait_for(3000ms));

  TempDir dir_a, dir_b;
  FramePipe pipe;
  auto a = started(dir_a.path(), [&] {
    std::vector<NodeInterface> v;
    v.push_back(node_interface(handles[0]));
    v.push_back(pipe.end(0, "pipe to b"));
    return v;
  }());
  auto b = started(dir_b.path(), [&] {
    std::vector<NodeInterface> v;
    v.push_back(pipe.end(1, "pipe to a"));
    return v;
  }());
  auto ev_a = std::move(*a->take_events());
  auto ev_b = std::move(*b->take_events());
  Destination da = inbound_destination("faults-a");
  Destination db = inbound_destination("faults-b");
  const DestinationHash ha = da.hash, hb = db.hash;
  ASSERT_FALSE(a->register_destination(std::move(da)).has_value());
  ASSERT_FALSE(b->register_destination(std::move(db)).has_value());

  std::string faulty_name;
  std::uint64_t ifac_before = 0;
  const auto read_a = [&] {
    ASSERT_FALSE(a->with_core([&](StdNodeCore& core) {
                    faulty_name = core.transport.interface_names.at(0);
                    ifac_before = core.transport.drops_by_reason[static_cast<std::size_t>(
                        DropReason::Ifac)];
                  }).has_value());
  };
  read_a();
  const std::uint64_t ifac_start = ifac_before;

  // Faults with a known outcome: noise before any flag (ignored), one frame past the 16384-byte
  // MTU, five frames too short to parse, seven frames carrying the access-code flag on an
  // interface that has no access code.
  std::mt19937 rng(20261231);
  Bytes wire;
  for (int i = 0; i < 3000; ++i) {
    auto byte = static_cast<std::uint8_t>(rng());
    wire.push_back(byte == interfaces::HDLC_FLAG ? 0x00 : byte);
  }
  wire.push_back(interfaces::HDLC_FLAG);
  wire.insert(wire.end(), 17000, 0x11);
  wire.push_back(interfaces::HDLC_FLAG);
  Bytes framed;
  for (int i = 0; i < 5; ++i) {
    interfaces::hdlc_encode(Bytes(10, static_cast<std::uint8_t>(i)), framed);
    wire.insert(wire.end(), framed.begin(), framed.end());
  }
  for (int i = 0; i < 7; ++i) {
    Bytes tagged(40);
    for (auto& byte : tagged) byte = static_cast<std::uint8_t>(rng());
    tagged[0] |= 0x80;
    interfaces::hdlc_encode(tagged, framed);
    wire.insert(wire.end(), framed.begin(), framed.end());
  }
  boost::asio::write(peer, boost::asio::buffer(wire));

  ASSERT_TRUE(eventually([&] {
    read_a();
    return ifac_before - ifac_start == 7;
  })) << "ifac drops " << ifac_before - ifac_start;
  EXPECT_EQ(lines_with(log, "frame exceeds HW_MTU, discarded"), 1u);
  EXPECT_EQ(lines_with(log, "Failed to process incoming packet on " + faulty_name +
                                ": packet error: packet too short"),
            5u);
  EXPECT_EQ(lines_with(log, "Dropping IFAC-tagged packet on non-IFAC iface " + faulty_name), 7u);

  // Unshaped noise after that: whatever frames it happens to form are the faulty side's
  // problem alone.
  wire.clear();
  for (int i = 0; i < 20000; ++i) wire.push_back(static_cast<std::uint8_t>(rng()));
  boost::asio::write(peer, boost::asio::buffer(wire));

  ASSERT_FALSE(b->announce(hb).has_value());
  const auto at_a = await_path(ev_a, hb);
  ASSERT_TRUE(at_a.has_value()) << "B's announce crosses the pipe";
  EXPECT_EQ(at_a->interface_index, 1u);
  ASSERT_FALSE(a->announce(ha).has_value());
  const auto at_b = await_path(ev_b, ha);
  ASSERT_TRUE(at_b.has_value()) << "A's announce crosses the pipe";
  EXPECT_EQ(at_b->interface_index, 0u);
  EXPECT_TRUE(tcp_status->online.load()) << "faults are dropped, the connection stays";

  b->stop();
  a->stop();
  fenra::base::log::set_level(fenra::base::log::Level::kInfo);
}

}  // namespace
}  // namespace bravindle::driver::test
