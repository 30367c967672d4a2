// The automatic interface's peer table over a fake clock: discovery datagrams as they arrive on a
// NIC, data datagrams attributed to their peers, and the upkeep tick. The NIC's sockets are never
// opened: nothing here sends or receives.

#include "interfaces/auto_peers.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fenra/base/log.hpp"
#include "fenra/testing/eventually.hpp"

namespace bravindle::interfaces::detail {
namespace {

namespace flog = fenra::base::log;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using boost::asio::ip::udp;

Ipv6Bytes v6(const char* text) {
  Ipv6Bytes out{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, out.data()), 1) << text;
  return out;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

const Ipv6Bytes kPeer = v6("fe80::a00:27ff:fe4e:66a1");
const Ipv6Bytes kOther = v6("fe80::1:2:3:4");
const AutoInstanceId kOwnId{1, 2, 3, 4, 5, 6, 7, 8};
const AutoInstanceId kPeerId{9, 9, 9, 9, 9, 9, 9, 9};

class AutoPeersTest : public ::testing::Test {
 protected:
  explicit AutoPeersTest(std::size_t queue = 8) {
    flog::set_level(flog::Level::kTrace);
    settings_.group_id = text_bytes("reticulum");
    auto [tx, rx] = make_channel<InterfaceHandle>(queue);
    registrations_tx_ = std::move(tx);
    registrations_ = std::move(rx);
    nics_.push_back(nic("en0", 7));
    nics_.push_back(nic("en1", 8));
  }
  ~AutoPeersTest() override { flog::set_level(flog::Level::kInfo); }

  NicSockets nic(std::string name, std::uint32_t index) {
    return NicSockets{std::move(name),
                      index,
                      v6("fe80::99"),
                      udp::socket(io_),
                      udp::socket(io_),
                      std::make_shared<udp::socket>(io_),
                      {},
                      {},
                      std::nullopt};
  }

  // What a peer at `from` sends: its token over our group, then as many of id and port as asked.
  Bytes announcement(const Ipv6Bytes& from, std::size_t size, AutoInstanceId id = kPeerId,
                     std::uint16_t port = 42671) {
    const auto full =
        discovery_announcement(discovery_token(settings_.group_id, ipv6_text(from)), id, port);
    return Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size));
  }

  void hear(const Bytes& datagram, const Ipv6Bytes& from, std::size_t on = 0,
            AutoClock::time_point at = {}) {
    DiscoveryScope scope{settings_,         group_tag_,        kOwnId, peers_, ids_, watch_,
                         registrations_tx_, io_.get_executor()};
    handle_discovery_packet(datagram, from, nics_[on], scope,
                            at == AutoClock::time_point{} ? t0_ : at);
  }

  std::vector<std::string> registered_names() {
    std::vector<std::string> out;
    while (auto h = registrations_.recv_for(0ms)) {
      out.push_back(h->name);
      handles_.push_back(std::move(*h));
    }
    return out;
  }

  std::vector<std::string> messages(flog::Level level) {
    std::vector<std::string> out;
    for (const auto& e : capture_.events()) {
      if (e.level == level) out.push_back(e.message);
    }
    return out;
  }

  boost::asio::io_context io_;  // never run: the send tasks stay unstarted
  AutoInterfaceSettings settings_;
  std::optional<std::string> group_tag_;
  std::vector<NicSockets> nics_;
  PeerTable peers_;
  InterfaceIdCounter ids_;
  PeerCountWatch watch_ = std::make_shared<std::atomic<std::size_t>>(0);
  PeerCountWatch reader_ = watch_;  // a receiver stays attached
  Sender<InterfaceHandle> registrations_tx_;
  Receiver<InterfaceHandle> registrations_;
  std::vector<InterfaceHandle> handles_;
  const AutoClock::time_point t0_ = AutoClock::now();
  flog::Capture capture_;
};

TEST_F(AutoPeersTest, EachFormOfADiscoveryDatagram) {
  struct Case {
    std::string label;
    Bytes datagram;
    std::vector<std::string> names;  // registered
    bool echo;
    std::string debug;  // the start of the one DEBUG line, if any
  };
  const Bytes expected_start = announcement(kPeer, 8);
  Bytes foreign = announcement(kPeer, 42);
  {
    const auto other_group = discovery_token(text_bytes("elsewhere"), ipv6_text(kPeer));
    std::copy(other_group.begin(), other_group.end(), foreign.begin());
  }
  const std::vector<Case> cases = {
      {"31 bytes",
       announcement(kPeer, 31),
       {},
       false,
       "AutoInterface: malformed discovery packet (31 bytes) from fe80::a00:27ff:fe4e:66a1 on "
       "en0: ["},
      {"a bare token takes our data port",
       announcement(kPeer, 32),
       {"auto/en0/fe4e66a1"},
       false,
       ""},
      {"32 to 39 bytes are never an echo",
       announcement(kPeer, 39, kOwnId),
       {"auto/en0/fe4e66a1"},
       false,
       ""},
      {"our own id is our echo", announcement(kPeer, 42, kOwnId), {}, true, ""},
      {"another port is named",
       announcement(kPeer, 42, kPeerId, 4243),
       {"auto/en0/fe4e66a1:4243"},
       false,
       ""},
      {"another group's token",
       foreign,
       {},
       false,
       "AutoInterface: invalid discovery token from fe80::a00:27ff:fe4e:66a1 on en0 (len=42, "
       "token=" +
           discovery_byte_list(std::span(foreign).first(8)) +
           ", expected=" + discovery_byte_list(expected_start) +
           ", group=reticulum, src_str=fe80::a00:27ff:fe4e:66a1)"},
      {"a token over another address",
       announcement(kOther, 42),
       {},
       false,
       "AutoInterface: invalid discovery token from fe80::a00:27ff:fe4e:66a1"},
  };
  for (const auto& c : cases) {
    peers_.clear();
    watch_->store(0);
    nics_[0].last_echo.reset();
    capture_.clear();
    hear(c.datagram, kPeer);
    EXPECT_EQ(registered_names(), c.names) << c.label;
    EXPECT_EQ(peers_.size(), c.names.size()) << c.label;
    EXPECT_EQ(watch_->load(), c.names.size()) << c.label;
    EXPECT_EQ(nics_[0].last_echo.has_value(), c.echo) << c.label;
    const auto debug = messages(flog::Level::kDebug);
    if (c.debug.empty()) {
      EXPECT_TRUE(debug.empty()) << c.label << ": " << debug.front();
    } else {
      ASSERT_EQ(debug.size(), 1u) << c.label;
      EXPECT_EQ(debug[0].substr(0, c.debug.size()), c.debug) << c.label;
    }
  }
}

TEST_F(AutoPeersTest, ANewPeerIsAnInterfaceOfItsOwn) {
  hear(announcement(kPeer, 42, kPeerId, 4243), kPeer, 1);
  ASSERT_EQ(registered_names().size(), 1u);
  const InterfaceHandle& h = handles_[0];
  EXPECT_EQ(h.kind, kKindAutoPeer);
  EXPECT_EQ(h.hw_mtu, std::optional<std::size_t>(1196));
  EXPECT_TRUE(h.status->online.load());
  const AutoPeer& p = peers_.at(PeerKey{kPeer, 4243});
  EXPECT_EQ(p.nic_name, "en1");
  EXPECT_EQ(p.nic_index, 8u);
  EXPECT_EQ(p.last_heard, t0_);
  EXPECT_EQ(p.last_reverse_peering, t0_);
  EXPECT_EQ(p.status, h.status);  // the orchestrator counts into the node's own record
  EXPECT_EQ(messages(flog::Level::kInfo),
            std::vector<std::string>{"AutoInterface: new peer fe80::a00:27ff:fe4e:66a1:4243 on "
                                     "en1 (id=0, name=auto/en1/fe4e66a1:4243)"});
}

TEST_F(AutoPeersTest, KnownPeersAreRenewedAndTheKeyHoldsNoNic) {
  hear(announcement(kPeer, 42), kPeer, 0, t0_);
  hear(announcement(kPeer, 42), kPeer, 1, t0_ + 3s);  // same address and port on another link
  EXPECT_EQ(registered_names(), std::vector<std::string>{"auto/en0/fe4e66a1"});
  ASSERT_EQ(peers_.size(), 1u);
  EXPECT_EQ(peers_.begin()->second.nic_name, "en0");
  EXPECT_EQ(peers_.begin()->second.last_heard, t0_ + 3s);
  EXPECT_EQ(peers_.begin()->second.last_reverse_peering, t0_);

  hear(announcement(kPeer, 42, kPeerId, 4243), kPeer, 0, t0_ + 4s);  // a new data port
  EXPECT_EQ(registered_names(), std::vector<std::string>{"auto/en0/fe4e66a1:4243"});
  EXPECT_EQ(peers_.size(), 2u);
  EXPECT_EQ(watch_->load(), 2u);
  EXPECT_EQ(ids_.take(), 2u);  // one id per registered peer
}

TEST_F(AutoPeersTest, AGroupOtherThanTheDefaultTagsEveryName) {
  settings_.group_id = text_bytes("fenra-lab");
  group_tag_ = auto_group_tag(settings_.group_id);
  ASSERT_TRUE(group_tag_.has_value());
  hear(announcement(kPeer, 42), kPeer);
  EXPECT_EQ(registered_names(), std::vector<std::string>{"auto/en0/fe4e66a1#" + *group_tag_});
}

TEST_F(AutoPeersTest, ANodeThatCannotTakeThePeerLeavesNoEntry) {
  // Full: the queue of 8 holds 8 peers; the ninth is refused and forgotten.
  for (std::uint8_t i = 1; i <= 9; ++i) {
    Ipv6Bytes a = kPeer;
    a[15] = i;
    hear(announcement(a, 42), a);
  }
  EXPECT_EQ(peers_.size(), 8u);
  EXPECT_EQ(watch_->load(), 8u);
  EXPECT_EQ(messages(flog::Level::kWarn),
            std::vector<std::string>{"AutoInterface: new-interface channel full, cannot register "
                                     "peer fe80::a00:27ff:fe4e:6609:42671"});
  // Gone: every datagram of a new peer logs once and leaves nothing behind.
  registered_names();
  peers_.clear();
  capture_.clear();
  { Receiver<InterfaceHandle> gone = std::move(registrations_); }
  hear(announcement(kPeer, 42), kPeer);
  hear(announcement(kPeer, 42), kPeer);
  EXPECT_TRUE(peers_.empty());
  EXPECT_EQ(watch_->load(), 0u);
  EXPECT_EQ(messages(flog::Level::kWarn),
            std::vector<std::string>(2, "AutoInterface: event loop gone, cannot register peer"));
}

TEST_F(AutoPeersTest, DataFramesReachTheirPeerOnce) {
  hear(announcement(kPeer, 42, kPeerId, 4243), kPeer);
  hear(announcement(kPeer, 42, kPeerId, 5000), kPeer);
  registered_names();
  ASSERT_EQ(handles_.size(), 2u);
  AutoDuplicateFilter duplicates;
  const Bytes frame(1196, 0x5a);
  struct Step {
    std::string label;
    Bytes bytes;
    Ipv6Bytes from;
    std::uint16_t port;
    std::chrono::milliseconds at;
    DataOutcome outcome;
    std::size_t to;  // the handle that gets it, when queued
  };
  const std::vector<Step> steps = {
      {"to the peer of its port", frame, kPeer, 5000, 0ms, DataOutcome::Queued, 1},
      {"the copy from the other NIC", frame, kPeer, 5000, 100ms, DataOutcome::Duplicate, 0},
      {"the same bytes later", frame, kPeer, 5000, 900ms, DataOutcome::Queued, 1},
      {"an empty datagram", {}, kPeer, 5000, 1000ms, DataOutcome::Empty, 0},
      {"from an unknown address", {1, 2, 3}, kOther, 5000, 1000ms, DataOutcome::UnknownPeer, 0},
      {"its bytes entered the window", {1, 2, 3}, kPeer, 5000, 1100ms, DataOutcome::Duplicate, 0},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(deliver_data_frame(s.bytes, s.from, s.port, peers_, duplicates, t0_ + s.at),
              s.outcome)
        << s.label;
    if (s.outcome == DataOutcome::Queued) {
      EXPECT_EQ(handles_[s.to].incoming.recv_for(0ms), std::optional<Frame>(s.bytes)) << s.label;
    }
  }
  EXPECT_EQ(peers_.at(PeerKey{kPeer, 5000}).last_heard, t0_ + 900ms);
  EXPECT_EQ(handles_[1].status->rx_bytes.load(), 2 * frame.size());
  EXPECT_EQ(messages(flog::Level::kDebug),
            std::vector<std::string>{"AutoInterface: data from unknown peer fe80::1:2:3:4, "
                                     "dropping (no discovery yet)"});

  // A port that matches no key goes to an entry of the same address.
  EXPECT_EQ(deliver_data_frame(Bytes{7}, kPeer, 6000, peers_, duplicates, t0_ + 2s),
            DataOutcome::Queued);
  const bool first = handles_[0].incoming.recv_for(0ms).has_value();
  const bool second = handles_[1].incoming.recv_for(0ms).has_value();
  EXPECT_NE(first, second);
}

TEST_F(AutoPeersTest, AFullOrClosedIncomingQueueDropsTheFrameAndKeepsThePeer) {
  hear(announcement(kPeer, 42), kPeer);
  registered_names();
  AutoDuplicateFilter duplicates;
  auto at = t0_;
  for (std::size_t i = 0; i < kAutoPeerQueue; ++i) {
    at += 1s;  // each past the duplicate window
    ASSERT_EQ(deliver_data_frame(Bytes{1}, kPeer, 42671, peers_, duplicates, at),
              DataOutcome::Queued);
  }
  EXPECT_EQ(deliver_data_frame(Bytes{2}, kPeer, 42671, peers_, duplicates, at), DataOutcome::Full);
  handles_.clear();  // the node dropped the interface
  capture_.clear();
  EXPECT_EQ(deliver_data_frame(Bytes{3}, kPeer, 42671, peers_, duplicates, at),
            DataOutcome::Closed);
  EXPECT_EQ(deliver_data_frame(Bytes{4}, kPeer, 42671, peers_, duplicates, at),
            DataOutcome::Closed);
  EXPECT_EQ(peers_.size(), 1u);
  EXPECT_EQ(messages(flog::Level::kWarn),
            std::vector<std::string>(
                2, "AutoInterface: incoming channel closed for fe80::a00:27ff:fe4e:66a1"));
}

TEST_F(AutoPeersTest, UpkeepTimesOutSilentPeersPacesReversePeeringAndJudgesTheCarrier) {
  hear(announcement(kPeer, 42), kPeer, 0, t0_);
  hear(announcement(kOther, 42), kOther, 1, t0_);
  std::vector<bool> lost;
  // Ticks every 4 s; the peer on en0 stays heard, the one on en1 goes silent. en1's NIC record
  // is renamed, so its peer matches no NIC.
  nics_[1].name = "en9";
  const auto keep_heard = [&](AutoClock::time_point at) {
    peers_.at(PeerKey{kPeer, 42671}).last_heard = at;
  };
  struct Tick {
    std::chrono::milliseconds at;
    std::size_t reverse_sends;  // both peers are refreshed, only en0's has a NIC
    std::size_t peers;
  };
  const std::vector<Tick> ticks = {
      {4000ms, 0, 2}, {5200ms, 0, 2}, {5201ms, 1, 2}, {22000ms, 1, 2}, {22001ms, 0, 1}};
  for (const auto& t : ticks) {
    keep_heard(t0_ + t.at);
    const auto sends = upkeep_peers(peers_, nics_, lost, watch_, t0_ + t.at);
    EXPECT_EQ(sends.size(), t.reverse_sends) << t.at.count();
    for (const auto& s : sends) {
      EXPECT_EQ(s.nic, 0u);
      EXPECT_EQ(s.to, kPeer);
      EXPECT_EQ(s.scope_id, 7u);
    }
    EXPECT_EQ(peers_.size(), t.peers) << t.at.count();
  }
  EXPECT_EQ(watch_->load(), 1u);
  EXPECT_EQ(messages(flog::Level::kInfo).back(),
            "AutoInterface: peer fe80::1:2:3:4:42671 on en1 timed out");

  // Carrier: never judged before the first echo; one line per change.
  capture_.clear();
  const auto tick = [&](AutoClock::time_point at) {
    (void)upkeep_peers(peers_, nics_, lost, watch_, at);
  };
  tick(t0_ + 60s);
  EXPECT_TRUE(messages(flog::Level::kWarn).empty());
  nics_[0].last_echo = t0_ + 60s;
  tick(t0_ + 66500ms);
  tick(t0_ + 66501ms);
  tick(t0_ + 70s);
  nics_[0].last_echo = t0_ + 71s;
  tick(t0_ + 72s);
  tick(t0_ + 73s);
  EXPECT_EQ(messages(flog::Level::kWarn),
            (std::vector<std::string>{"AutoInterface: multicast echo timeout on en0. Carrier lost.",
                                      "AutoInterface: carrier recovered on en0"}));
}

TEST_F(AutoPeersTest, EveryPeerTimingOutInOneTickPublishesZeroOnce) {
  hear(announcement(kPeer, 42), kPeer, 0, t0_);
  hear(announcement(kOther, 42), kOther, 0, t0_ + 30s);  // heard "later than now": 0 s silent
  std::vector<bool> lost;
  (void)upkeep_peers(peers_, nics_, lost, watch_, t0_ + 23s);
  EXPECT_EQ(peers_.size(), 1u);
  peers_.begin()->second.last_heard = t0_;
  (void)upkeep_peers(peers_, nics_, lost, watch_, t0_ + 23s);
  EXPECT_TRUE(peers_.empty());
  EXPECT_EQ(watch_->load(), 0u);
}

}  // namespace
}  // namespace bravindle::interfaces::detail

namespace bravindle::interfaces::detail {
namespace {

// What the NIC search says at each check, one check every 10 s: a warning at the first, debug
// lines up to the 29th, a warning at every 30th; a NIC found at a later check says when.
TEST(AutoOrchestrator, TheNicSearchWarnsAtTheFirstCheckAndEveryThirtiethAndSaysWhenOneAppears) {
  struct Miss {
    unsigned check;
    long seconds;
    flog::Level level;
    std::string text;
  };
  const std::vector<Miss> misses = {
      {1, 0, flog::Level::kWarn,
       "AutoInterface: no usable network interface yet, not giving up, re-checking every 10s "
       "until one appears"},
      {2, 10, flog::Level::kDebug,
       "AutoInterface: no usable network interface on check 2, still looking"},
      {29, 280, flog::Level::kDebug,
       "AutoInterface: no usable network interface on check 29, still looking"},
      {30, 290, flog::Level::kWarn,
       "AutoInterface: still no usable network interface after 290s (30 checks), still looking"},
      {31, 300, flog::Level::kDebug,
       "AutoInterface: no usable network interface on check 31, still looking"},
      {60, 590, flog::Level::kWarn,
       "AutoInterface: still no usable network interface after 590s (60 checks), still looking"},
  };
  for (const auto& m : misses) {
    const AutoSearchLine line = nic_search_miss_line(m.check, m.seconds);
    EXPECT_EQ(line.level, m.level) << m.check;
    EXPECT_EQ(line.text, m.text) << m.check;
  }
  EXPECT_EQ(nic_search_found_line(1, 0), std::nullopt);
  EXPECT_EQ(nic_search_found_line(3, 20),
            "AutoInterface: a usable network interface appeared after 20s (3 checks), coming up "
            "now");
}

// The orchestrator itself, where no NIC is usable: it says so once, keeps looking, and ends with
// its line as soon as the node's registration queue goes, without waiting out its pause.
TEST(AutoOrchestrator, WithoutAUsableNicItWaitsUntilTheNodeGoes) {
  flog::set_level(flog::Level::kTrace);
  flog::Capture capture;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  AutoInterfaceSettings settings;
  settings.group_id = text_bytes("reticulum");
  settings.devices = "";  // matches no NIC
  auto [tx, rx] = make_channel<InterfaceHandle>(4);
  auto watch = std::make_shared<std::atomic<std::size_t>>(0);
  spawn_auto_interface(io, settings, std::make_shared<InterfaceIdCounter>(), std::move(tx), watch);
  const auto lines_with = [&](std::string_view text) {
    std::size_t n = 0;
    for (const auto& e : capture.events()) n += e.message == text ? 1 : 0;
    return n;
  };
  const auto wait_for = [&](std::string_view text) {
    fenra::test_support::eventually([&] { return lines_with(text) > 0; }, 2s);
    return lines_with(text);
  };
  EXPECT_EQ(wait_for("AutoInterface: no usable network interface yet, not giving up, re-checking "
                     "every 10s until one appears"),
            1u);
  const auto dropped = AutoClock::now();
  { Receiver<InterfaceHandle> gone = std::move(rx); }
  EXPECT_EQ(wait_for("AutoInterface: event loop shut down while waiting for a network interface, "
                     "giving up"),
            1u);
  EXPECT_LT(AutoClock::now() - dropped, 2s);
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.message.find("appeared after"), std::string::npos) << e.message;
  }
  work.reset();
  runner.join();  // the task has ended: nothing is left on the runtime
  flog::set_level(flog::Level::kInfo);
}

}  // namespace
}  // namespace bravindle::interfaces::detail

namespace bravindle::interfaces::detail {
namespace {

// A running orchestrator inside namespace A of scripts/with-netns (run by the netns test of this
// library): a peer played by a plain socket on the NIC's own address announces a data port of its
// own to the unicast discovery port, becomes an interface, gets what it sends cut to the MTU and
// receives the node's frames on its port.
TEST(AutoSocketsOrchestratorNetns, APeerOnAPortOfItsOwnTradesFramesWithTheNode) {
  if (std::getenv("NETNS_A") == nullptr) GTEST_SKIP() << "runs inside scripts/with-netns";
  struct Runtime {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~Runtime() {
      work.reset();
      io.stop();
      thread.join();
    }
  } runtime;
  auto& io = runtime.io;
  AutoInterfaceSettings settings;
  settings.group_id = text_bytes("reticulum");
  settings.devices = "va";
  settings.discovery_port = 41100;
  settings.data_port = 41110;
  std::vector<AutoNic> found;
  fenra::test_support::eventually(  // the address is usable once DAD has passed
      [&] { return !(found = enumerate_link_local_nics(settings)).empty(); }, 10s);
  ASSERT_EQ(found.size(), 1u);
  const AutoNic nic = found[0];
  auto [tx, rx] = make_channel<InterfaceHandle>(4);

  const int peer = ::socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(peer, 0);
  sockaddr_in6 self{};
  self.sin6_family = AF_INET6;
  std::memcpy(&self.sin6_addr, nic.address.data(), 16);
  self.sin6_scope_id = nic.index;
  self.sin6_port = htons(4243);
  bool bound = false;
  fenra::test_support::eventually(  // a tentative address refuses binds until DAD ends
      [&] { return bound = ::bind(peer, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0; },
      10s);
  ASSERT_TRUE(bound) << std::strerror(errno);
  // The address is usable now, so the orchestrator's first check finds the NIC.
  spawn_auto_interface(io, settings, std::make_shared<InterfaceIdCounter>(), std::move(tx),
                       std::make_shared<std::atomic<std::size_t>>(0));
  const timeval wait{3, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const auto send_to_node = [&](std::span<const std::uint8_t> bytes, std::uint16_t port) {
    sockaddr_in6 to = self;
    to.sin6_port = htons(port);
    ::sendto(peer, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  const auto hello = discovery_announcement(
      discovery_token(settings.group_id, ipv6_text(nic.address)), kPeerId, 4243);
  std::optional<InterfaceHandle> handle;
  for (int i = 0; i < 75 && !handle; ++i) {
    send_to_node(hello, 41101);
    handle = rx.recv_for(200ms);
  }
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(handle->name, auto_peer_name("va", nic.address, 4243, 41110, std::nullopt));

  const Bytes long_frame(1300, 0x33);
  send_to_node(long_frame, 41110);
  EXPECT_EQ(handle->incoming.recv_for(3s), std::optional<Frame>(Bytes(1196, 0x33)));

  ASSERT_EQ(handle->outgoing.send_blocking(OutgoingFrame{Bytes{1, 2, 3}, false}), SendStatus::Sent);
  std::array<std::uint8_t, 16> got{};
  sockaddr_in6 from{};
  socklen_t len = sizeof from;
  // The node's own reverse peering goes to the unicast discovery port, not here.
  const ssize_t n =
      ::recvfrom(peer, got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(ntohs(from.sin6_port), 41110);
  // The send task counts after its send returns, which may be after the datagram arrived.
  fenra::test_support::eventually([&] { return handle->status->tx_bytes.load() >= 3; }, 1s);
  EXPECT_EQ(handle->status->tx_bytes.load(), 3u);
  EXPECT_EQ(handle->status->rx_bytes.load(), 1196u);

  ::close(peer);
  { Receiver<InterfaceHandle> gone = std::move(rx); }
  handle.reset();
}

}  // namespace
}  // namespace bravindle::interfaces::detail
