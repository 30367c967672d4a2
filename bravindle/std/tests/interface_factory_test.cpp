/*
 * Turns config sections into running interfaces and talks to them over pseudo-terminals, loopback
 * sockets and a simulated radio. FactoryTest owns the build context: the I/O runtime, the id
 * counter, the node core and the channel for late registrations. Most section types return handles
 * whose channels the tests drive directly. A TCP server returns none: it records itself in the
 * core, and each accepted connection arrives through the registration channel. The section's index
 * becomes the interface id, and further ids come from the shared counter, so some tests use up the
 * low ids first. NodeStartTest runs whole lists of sections through start_interfaces.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <regex>

#include "bravindle/std/framing.hpp"
#include "bravindle/std/interface_build.hpp"
#include "bravindle/std/node_start.hpp"
#include "bravindle/std/rnode_interface.hpp"
#include "bravindle/std/serial_line.hpp"
#include "interfaces/accept_loop.hpp"
#include "io_fixture.hpp"
#include "pty_pair.hpp"
#include "rnode_simulator.hpp"

namespace bravindle::interfaces {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::PtyPair;

// Binding to port 0 lets the kernel choose; the number is read back and the socket closed on
// return. Nothing holds the port between this call and the caller's own bind. UDP and TCP have
// separate port spaces, hence the flag.
std::uint16_t free_port(bool udp) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  if (udp) {
    ip::udp::socket s(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    return s.local_endpoint().port();
  }
  ip::tcp::acceptor a(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// The name "sec" is what the refusal texts quote as interface 'sec'. The fill runs last and may
// overwrite the name or the type.
InterfaceConfig section(std::string type, std::function<void(InterfaceConfig&)> fill = {}) {
  InterfaceConfig c;
  c.name = "sec";
  c.type = std::move(type);
  if (fill) fill(c);
  return c;
}

// A timeout or a closed channel yields an empty frame, so a missing frame shows as a mismatch
// against the expected bytes instead of ending the test.
Bytes recv_frame(InterfaceHandle& h, std::chrono::milliseconds timeout = 3000ms) {
  auto f = h.incoming.recv_for(timeout);
  return f ? *f : Bytes{};
}

void send_frame(InterfaceHandle& h, Bytes bytes) {
  // ASSERT leaves only this helper; the calling test carries on and then usually fails on the
  // frame it waits for.
  ASSERT_EQ(h.outgoing.send_blocking(OutgoingFrame{std::move(bytes), false}), SendStatus::Sent);
}

// Adds to the I/O fixture what build_interface needs. The pieces are shared by the builds of one
// test and made new for the next, so ids and registered interfaces start afresh each time.
class FactoryTest : public testing::IoFixture {
 protected:
  FactoryTest() {
    // Both ends of the registration channel are split up: the sender goes into the context for
    // servers to use, and the receiver stays with the fixture, which plays the node. Dropping the
    // receiver is how a test tells a server that the node is gone.
    auto [tx, rx] = make_channel<InterfaceHandle>(8);
    ctx_.runtime = &io_;
    ctx_.ids = std::make_shared<InterfaceIdCounter>();
    ctx_.registrations = std::move(tx);
    ctx_.core = std::make_shared<NodeCore>();
    registrations_ = std::move(rx);
  }

  std::vector<InterfaceHandle> build(std::size_t index, const InterfaceConfig& s) {
    return build_interface(index, s, ctx_, autos_);
  }
  // The configuration error's text, or "" when the build succeeded.
  std::string refusal(const InterfaceConfig& s) {
    // Only a NodeStartError is caught, and its kind must be Config. A failure of another kind is
    // thus reported even when its text happens to match.
    try {
      (void)build(0, s);
    } catch (const NodeStartError& e) {
      EXPECT_EQ(e.kind(), NodeStartError::Kind::Config) << e.what();
      return e.what();
    }
    return {};
  }
  std::uint16_t server_port(InterfaceId id) {
    // The core's map is shared with the running interfaces, so it is read only under the core's
    // mutex.
    std::lock_guard lock(ctx_.core->mutex);
    const auto& name = ctx_.core->interfaces.at(id).name;
    return static_cast<std::uint16_t>(std::stoi(name.substr(name.rfind(':') + 1)));
  }

  InterfaceBuildContext ctx_;
  AutoInterfaceRegistry autos_;
  Receiver<InterfaceHandle> registrations_;
};

// A port is preset so that the check for it passes and the next missing key is the one reported.
InterfaceConfig rnode(std::function<void(InterfaceConfig&)> fill) {
  return section("RNodeInterface", [&](auto& c) {
    c.port = "/dev/null";
    if (fill) fill(c);
  });
}
// A complete radio at 125 kHz and coding rate 5. Tests vary frequency, spreading factor and power,
// and may still reset fields afterwards.
InterfaceConfig radio(std::uint64_t frequency, std::uint8_t sf, std::int8_t power) {
  return rnode([=](auto& c) {
    c.frequency = frequency;
    c.bandwidth = 125'000;
    c.spreading_factor = sf;
    c.coding_rate = 5;
    c.tx_power = power;
  });
}

// A multi-radio section with one subinterface "a" at 869.525 MHz; the fill adjusts that one.
InterfaceConfig multi(std::function<void(SubinterfaceConfig&)> fill) {
  // The device path does not exist, yet such a section can be built: the vport test below gets its
  // handles from one. Refusals seen with it therefore come from the settings, not from opening the
  // port.
  return section("RNodeMultiInterface", [&](auto& c) {
    c.port = "/nonexistent/tty";
    SubinterfaceConfig sub;
    sub.name = "a";
    sub.vport = 0;
    sub.frequency = 869'525'000;
    sub.bandwidth = 125'000;
    sub.spreading_factor = 7;
    sub.coding_rate = 5;
    sub.tx_power = 14;
    if (fill) fill(sub);
    c.subinterfaces.push_back(sub);
  });
}

// A serial radio board section at 869.525 MHz; the fill adjusts it.
InterfaceConfig board(std::function<void(InterfaceConfig&)> fill) {
  // The frequency is what sets this apart from a plain serial line, which the same type gives
  // without one. Tests add only the setting they are about, and the rest is left to defaults.
  return section("SerialInterface", [&](auto& c) {
    c.port = "/nonexistent/tty";
    c.frequency = 869'525'000;
    if (fill) fill(c);
  });
}

TEST_F(FactoryTest, RefusesSectionsWithTheirExactTexts) {
  struct Case {
    InterfaceConfig section;
    std::string text;
  };
  // The rows also fix the order of the checks. In the RNodeInterface rows each section adds one
  // key, and the refusal moves on to the next missing one. The pairs of frequency rows separate
  // two limits: 5000000000 does not fit 32 bits, while 100000000 fits but lies below 137 MHz.
  const std::vector<Case> cases = {
      {section("SerialInterface"), "SerialInterface requires port"},
      {section("KISSInterface"), "KISSInterface requires port"},
      {section("AX25KISSInterface"), "AX25KISSInterface requires port"},
      {section("AX25KISSInterface", [](auto& c) { c.port = "/dev/null"; }),
       "AX25KISSInterface requires callsign"},
      {section("AX25KISSInterface",
               [](auto& c) {
                 c.port = "/dev/null";
                 c.callsign = "N0CALL";
               }),
       "AX25KISSInterface requires ssid"},
      {section("AutoInterface", [](auto& c) { c.multicast_address_type = " Sticky"; }),
       "interface 'sec': unknown multicast_address_type ' Sticky' (expected 'temporary' or "
       "'permanent')"},
      {section("AX25KISSInterface",
               [](auto& c) {
                 // Port, callsign and ssid are present, so the check goes on to the addressing
                 // itself and finds a callsign of two letters too short.
                 c.port = "/dev/null";
                 c.callsign = "AB";
                 c.ssid = 1;
               }),
       "AX25KISSInterface invalid AX.25 addressing (callsign 'AB', ssid 1): CallsignLength"},
      {section("AX25KISSInterface",
               [](auto& c) {
                 c.port = "/dev/null";
                 c.callsign = "N0CALL";
                 // An AX.25 SSID has four bits, so 15 is the highest and 16 is the first value
                 // refused.
                 c.ssid = 16;
               }),
       "AX25KISSInterface invalid AX.25 addressing (callsign 'N0CALL', ssid 16): SsidRange"},
      {section("TCPClientInterface", [](auto& c) { c.target_port = 4242; }),
       "TCPClientInterface requires target_host"},
      {section("TCPClientInterface", [](auto& c) { c.target_host = "127.0.0.1"; }),
       "TCPClientInterface requires target_port"},
      {section("TCPServerInterface"), "TCPServerInterface requires listen_port"},
      {section("TCPServerInterface",
               [](auto& c) {
                 // An IPv6 address has to stand in brackets, because the port is joined on with a
                 // colon. "[::1]" is accepted in a later test.
                 c.listen_ip = "::";
                 c.listen_port = 0;
               }),
       "invalid listen address: invalid socket address syntax"},
      {section("TCPServerInterface",
               [](auto& c) {
                 // The named device is what fails, although listen_ip alone would be valid: the
                 // device takes precedence.
                 c.device = "nosuchnic0";
                 c.listen_ip = "127.0.0.1";
                 c.listen_port = 0;
               }),
       "TCPServerInterface device \"nosuchnic0\": No addresses available on specified kernel "
       "interface \"nosuchnic0\" to bind to"},
      {section("UDPInterface"),
       "UDPInterface requires listen_port or port to receive, or forward_ip and forward_port to "
       "send"},
      {section("UDPInterface", [](auto& c) { c.forward_ip = "10.0.0.5"; }),
       "UDPInterface requires forward_port or port"},
      {section("UDPInterface",
               [](auto& c) {
                 // The first target is fine. The message quotes only the bad entry, already
                 // trimmed of the blank after the comma.
                 c.forward_ip = "10.0.0.5, bad host!";
                 c.forward_port = 4242;
               }),
       "UDPInterface invalid forward address: \"bad host!\": not an address or hostname"},
      {section("UDPInterface", [](auto& c) { c.device = "nosuchnic0"; }),
       "UDPInterface device \"nosuchnic0\": No addresses available on specified kernel interface "
       "\"nosuchnic0\" to bind to"},
      {section("UDPInterface", [](auto& c) { c.device = "lo"; }),
       "UDPInterface device \"lo\": No IPv4 broadcast address available on kernel interface "
       "\"lo\""},
      {section("UDPInterface",
               [](auto& c) {
                 c.listen_ip = "::";
                 c.listen_port = 4242;
               }),
       "UDPInterface invalid listen address: invalid socket address syntax"},
      {section("UDPInterface",
               [](auto& c) {
                 // A trailing comma makes an empty second target, and that is refused, unlike in
                 // the comma lists of the config reader, which drop empty entries.
                 c.forward_ip = "10.0.0.5,";
                 c.forward_port = 4242;
               }),
       "UDPInterface invalid forward address: \"\": not an address or hostname"},
      {section("PipeInterface"), "PipeInterface requires command"},
      {section("BLEInterface"),
       "BLEInterface is supported on Linux only (it requires BlueZ over D-Bus)"},
      {section("UDPInterface",
               [](auto& c) {
                 // The section could be built without the knob, so the refusal comes from the knob
                 // alone.
                 c.port = "4242";
                 c.test_drop_direct_ingress = true;
               }),
       "interface 'sec': test_drop_direct_ingress is only supported on RNodeInterface and "
       "SerialInterface, not UDPInterface"},
      {section("RNodeInterface",
               [](auto& c) {
                 // There is no port or frequency here either, so the text also shows that the
                 // conflict with the access code is checked before the missing keys.
                 c.passphrase = "secret";
                 c.test_drop_direct_ingress = true;
               }),
       "interface 'sec': test_drop_direct_ingress is incompatible with IFAC "
       "(networkname/passphrase): IFAC prepends material before the flags byte, so the wire hops "
       "byte is no longer at raw[1]; remove the IFAC keys or the test knob"},
      {board([](auto& c) { c.frequency = 5'000'000'000ULL; }),
       "SerialInterface: frequency 5000000000 exceeds u32 range"},
      {board([](auto& c) { c.tx_power = -1; }), "SerialInterface: tx_power -1 out of range (0-37)"},
      {board([](auto& c) { c.frequency = 100'000'000; }),
       "SerialInterface: frequency out of range (137 MHz - 3 GHz)"},
      {board([](auto& c) { c.spreading_factor = 13; }),
       "SerialInterface: spreading factor out of range (7-12)"},
      {section("RNodeInterface"), "RNodeInterface requires port"},
      {rnode({}), "RNodeInterface requires frequency"},
      {rnode([](auto& c) { c.frequency = 5'000'000'000ULL; }),
       "RNodeInterface: frequency 5000000000 exceeds u32 range"},
      {rnode([](auto& c) { c.frequency = 869'525'000; }), "RNodeInterface requires bandwidth"},
      {rnode([](auto& c) {
         // Frequency and bandwidth are given, so the spreading factor is next to be missed.
         c.frequency = 869'525'000;
         c.bandwidth = 125'000;
       }),
       "RNodeInterface requires spreading_factor"},
      {rnode([](auto& c) {
         c.frequency = 869'525'000;
         c.bandwidth = 125'000;
         c.spreading_factor = 7;
       }),
       "RNodeInterface requires coding_rate"},
      {radio(100'000'000, 7, 14), "RNodeInterface: frequency out of range (137 MHz - 3 GHz)"},
      {radio(869'525'000, 7, 40), "RNodeInterface: TX power out of range (0-37 dBm)"},
      {radio(869'525'000, 7, -1), "RNodeInterface: tx_power -1 out of range (0-37)"},
      {radio(869'525'000, 6, 14),
       "RNodeInterface: SF5 and SF6 have no published channel-activity-detection threshold, so the "
       "driver cannot carrier-sense at them (7-12)"},
      {radio(869'525'000, 13, 14), "RNodeInterface: spreading factor out of range (7-12)"},
      {section("RNodeMultiInterface"), "RNodeMultiInterface requires port"},
      {multi([](auto& v) { v.vport.reset(); }),
       "RNodeMultiInterface subinterface 'a' requires vport"},
      {multi([](auto& v) { v.vport = 11; }),
       "RNodeMultiInterface subinterface 'a' vport 11 out of range (0-10)"},
      {multi([](auto& v) { v.frequency.reset(); }),
       "RNodeMultiInterface subinterface 'a' requires frequency"},
      {multi([](auto& v) { v.frequency = 5'000'000'000ULL; }),
       "frequency 5000000000 exceeds u32 range"},
      {multi([](auto& v) { v.bandwidth.reset(); }),
       "RNodeMultiInterface subinterface 'a' requires bandwidth"},
      {multi([](auto& v) { v.spreading_factor.reset(); }),
       "RNodeMultiInterface subinterface 'a' requires spreadingfactor"},
      {multi([](auto& v) { v.coding_rate.reset(); }),
       "RNodeMultiInterface subinterface 'a' requires codingrate"},
      {multi([](auto& v) { v.frequency = 100'000'000; }),
       "RNodeMultiInterface subinterface 'a': frequency out of range (137 MHz - 3 GHz)"},
      {multi([](auto& v) { v.tx_power = -1; }),
       "RNodeMultiInterface subinterface 'a': tx_power -1 out of range (0-37)"},
      {multi([](auto& v) { v.coding_rate = 9; }),
       "RNodeMultiInterface subinterface 'a': coding rate out of range (5-8)"},
      {multi([](auto& v) { v.enabled = false; }),
       "RNodeMultiInterface 'rnode_multi_0' has no enabled subinterfaces"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.section), c.text) << c.section.type;

  // Kept out of the table because the end of the text comes from the system's resolver. Only the
  // prefix up to the second colon is compared. Names under .invalid are reserved and do not
  // resolve.
  const auto unresolvable = refusal(section("TCPClientInterface", [](auto& c) {
    c.target_host = "nonexistent.invalid";
    c.target_port = 4242;
  }));
  EXPECT_EQ(unresolvable.rfind("cannot resolve nonexistent.invalid:4242: ", 0), 0u) << unresolvable;
  // After the whole table no refused section has left an entry behind in the core.
  EXPECT_TRUE(ctx_.core->interfaces.empty());
}

TEST_F(FactoryTest, UnknownTypesAreSkippedWithAWarning) {
  // The first name differs from a known type only in case, which is enough to make it unknown. An
  // unknown type gives an empty list and one warning, not an error, so the other sections of a
  // node can still start.
  for (const std::string type : {"serialinterface", "CarrierPigeon"}) {
    EXPECT_TRUE(build(3, section(type)).empty());
    EXPECT_EQ(lines_with("Unknown interface type: " + type).size(), 1u);
  }
  // The test knob off or absent is no refusal.
  auto udp = section("UDPInterface", [](auto& c) {
    // The port key is text, so the number is passed as a string.
    c.port = std::to_string(free_port(true));
    c.test_drop_direct_ingress = false;
  });
  EXPECT_EQ(build(0, udp).size(), 1u);
}

TEST_F(FactoryTest, APipeSectionIsNamedByItsIdAndLogsItsCommand) {
  const std::string command = "cat";
  // Index 7 gives both the id and the number in the name; the section's own name "sec" is not
  // used.
  auto built = build(7, section("PipeInterface", [&](auto& c) { c.command = command; }));
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].id, 7u);
  EXPECT_EQ(built[0].name, "pipe_7");
  EXPECT_EQ(built[0].hw_mtu, 1064u);
  EXPECT_EQ(built[0].bitrate, 0u);
  // Collects by target alone, whatever the level, so the comparison below also proves that the
  // pipe builder logged nothing besides the command line.
  std::vector<std::string> info;
  for (const auto& e : capture_.events())
    if (e.target == "bravindle_std::driver::interface_build::pipe") info.push_back(e.message);
  EXPECT_EQ(info, std::vector<std::string>{"Pipe interface (command: cat)"});
  // An empty command builds: the running task reports it.
  EXPECT_EQ(build(8, section("PipeInterface", [](auto& c) { c.command = ""; })).size(), 1u);
}

TEST(PipeRespawnDelay, AValueThatIsNoDurationFallsBackToFiveSeconds) {
  using std::chrono::nanoseconds;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> given;
    nanoseconds delay;
  };
  // Zero is a valid delay, while negative, infinite and NaN values fall back to 5 s. The row
  // 1.000000001 checks that single nanoseconds survive the conversion, and 1e300 has to be capped,
  // since casting it to the integer type would be undefined.
  const Case cases[] = {
      {std::nullopt, 5s},
      {0.25, 250ms},
      {0.0, 0s},
      {-1.0, 5s},
      {inf, 5s},
      {-inf, 5s},
      {std::nan(""), 5s},
      {1.000000001, 1000000001ns},
      // Beyond what a duration holds: the longest one.
      {1e300, nanoseconds::max()},
  };
  for (const auto& c : cases) {
    // An absent value prints as -0, which keeps it apart from the row with 0.0 in a failure
    // message.
    EXPECT_EQ(pipe_respawn_delay(c.given), c.delay) << (c.given ? *c.given : -0.0);
  }
}

TEST_F(FactoryTest, SerialLineSectionsBecomeRunningInterfaces) {
  // Declared before the handles that use them, so the pseudo-terminals are destroyed after the
  // interfaces.
  PtyPair serial, kiss, ax25;
  struct Case {
    InterfaceConfig section;
    std::string name;
    std::uint8_t kind;
    std::uint64_t bitrate;
    std::string online_line;
  };
  const std::vector<Case> cases = {
      {section("SerialInterface",
               [&](auto& c) {
                 // The only row with a speed; the other two leave it out and get 9600.
                 c.port = serial.path;
                 c.speed = 115200;
               }),
       "serial_2", kKindSerial, 115200, "Serial interface serial_2 online on " + serial.path},
      {section("KISSInterface", [&](auto& c) { c.port = kiss.path; }), "kiss_2", kKindKiss, 9600,
       "KISS interface kiss_2 online on " + kiss.path},
      {section("AX25KISSInterface",
               [&](auto& c) {
                 c.port = ax25.path;
                 c.callsign = "N0CALL";
                 c.ssid = 3;
                 // Setting id_callsign is what triggers the notice about beacon identification
                 // checked below. The KISS row leaves it out and must not log it.
                 c.id_callsign = "N0CALL";
               }),
       "ax25kiss_2", kKindKiss, 9600, "KISS interface ax25kiss_2 online on " + ax25.path},
  };
  // Holds the interfaces beyond the loop, because the frames further down still go through them.
  // The indices 0, 1 and 2 follow the table: serial, KISS, AX.25.
  std::vector<InterfaceHandle> keep;
  for (const auto& c : cases) {
    auto handles = build(2, c.section);
    ASSERT_EQ(handles.size(), 1u) << c.name;
    EXPECT_EQ(handles[0].id, 2u);
    EXPECT_EQ(handles[0].name, c.name);
    EXPECT_EQ(handles[0].kind, c.kind);
    EXPECT_EQ(handles[0].hw_mtu, std::optional<std::size_t>(kSerialHwMtu));
    EXPECT_EQ(handles[0].bitrate, c.bitrate);
    // The port is opened by the interface's own task, so the log line is awaited instead of being
    // expected at once.
    EXPECT_TRUE(wait_for_line(c.online_line)) << c.online_line;
    keep.push_back(std::move(handles[0]));
  }
  EXPECT_EQ(lines_with("Serial interface on " + serial.path + " (speed=115200 baud)").size(), 1u);
  EXPECT_EQ(lines_with("AX25KISSInterface interface on " + ax25.path + " (speed=9600 baud)").size(),
            1u);
  EXPECT_EQ(lines_with("KISS interface ax25kiss_2: beacon identification (id_interval/id_callsign) "
                       "is configured but not yet transmitted")
                .size(),
            1u);
  EXPECT_TRUE(lines_with("KISS interface kiss_2: beacon").empty());

  // The serial board carries HDLC frames both ways.
  send_frame(keep[0], {0x01, 0x7E, 0x02});
  // HDLC framing puts 7E at both ends and replaces a 7E inside by 7D 5E, the second byte being 7E
  // with bit 20 flipped. Three payload bytes thus become 1 + 1 + 2 + 1 + 1 = 6.
  EXPECT_EQ(serial.read(6, 3000ms), (Bytes{0x7E, 0x01, 0x7D, 0x5E, 0x02, 0x7E}));
  serial.write({0x7E, 0x05, 0x01, 0x7E});
  EXPECT_EQ(recv_frame(keep[0]), (Bytes{0x05, 0x01}));

  // The TNCs were configured at opening; the AX.25 one adds and strips its 16-byte header.
  const Bytes config = {0xC0, 0x01, 0x23, 0xC0, 0xC0, 0x04, 0x02, 0xC0, 0xC0, 0x02,
                        0x40, 0xC0, 0xC0, 0x03, 0x02, 0xC0, 0xC0, 0x0F, 0x01, 0xC0};
  // Five KISS frames of four bytes each. They have to be read off before any data, or they would
  // stand in front of the frames read later.
  EXPECT_EQ(kiss.read(config.size(), 3000ms), config);
  EXPECT_EQ(ax25.read(config.size(), 3000ms), config);
  send_frame(keep[2], {0xAA});
  const Bytes out = ax25.read(20, 3000ms);
  ASSERT_EQ(out.size(), 20u);  // C0 00, 16 header bytes, AA, C0
  EXPECT_EQ(out[0], 0xC0);
  EXPECT_EQ(out[18], 0xAA);
  Bytes in = {0xC0, 0x00};
  // Filler in place of real addresses: the header is stripped by length, and only 0x77 may come
  // out.
  in.insert(in.end(), 16, 0x40);
  in.push_back(0x77);
  in.push_back(0xC0);
  ax25.write(in);
  EXPECT_EQ(recv_frame(keep[2]), (Bytes{0x77}));
  // The plain KISS interface adds no header, so the two bytes after the frame mark and the 00 are
  // the payload as it stands.
  kiss.write({0xC0, 0x00, 0x10, 0x20, 0xC0});
  EXPECT_EQ(recv_frame(keep[1]), (Bytes{0x10, 0x20}));
}

TEST_F(FactoryTest, SerialRadioBoardSettingsAreDerivedAndWarned) {
  // 7800 is accepted and turned into 7810 with a log line. The build with 7810 below shows that
  // the other spelling is accepted too.
  EXPECT_EQ(build(4, board([](auto& c) { c.bandwidth = 7800; })).size(), 1u);
  EXPECT_EQ(lines_with("SerialInterface: bandwidth 7800 Hz is the SX127x spelling of the SX1262's "
                       "7810 Hz — the same register on both parts; programming 7810 Hz, which the "
                       "BNode accepts")
                .size(),
            1u);
  EXPECT_EQ(build(5, board([](auto& c) { c.bandwidth = 7810; })).size(), 1u);  // either spelling
  // A pinned preamble longer than SX127x receivers decode is warned about, and still used.
  (void)build(6, board([](auto& c) {
                // One symbol lasts 2^9 / 125000 s = 4.096 ms, so 64 symbols take 262 ms and exceed
                // the limit of about 164 ms. With SF8 a symbol takes half as long, and 131 ms
                // stays below it.
                c.preamble_symbols = 64;
                c.spreading_factor = 9;
              }));
  (void)build(7, board([](auto& c) { c.preamble_symbols = 64; }));  // SF8: 131 ms, no warning
  const auto pinned = lines_with("preamble_symbols = 64 is pinned");
  // Two boards were built with a pinned preamble, so a single line means that the shorter one was
  // left alone.
  ASSERT_EQ(pinned.size(), 1u);
  // Only the beginning is compared; rfind with position 0 matches nowhere but at the start.
  EXPECT_EQ(pinned[0].rfind("serial_6: preamble_symbols = 64 is pinned, 262 ms on air at "
                            "SF9/BW125000. Measured on the rig, SX127x receivers stop decoding "
                            "above ~20 symbols (~164 ms) at this bandwidth",
                            0),
            0u)
      << pinned[0];
}

TEST_F(FactoryTest, RNodeSectionBecomesARunningRadio) {
  PtyPair pty;
  // A duplicate gives the simulator and the PtyPair each a descriptor of their own for the same
  // master end.
  const int device = ::dup(pty.master);
  testing::RNodeSimulator sim({}, device);
  // Has to be set before the build, which reads the bring-up settings from the context. The
  // transport hash below is set early for the same reason, as it goes into the frame slot.
  ctx_.rnode_bringup = testing::simulated_bringup();
  ctx_.transport_identity_hash[0] = 0x5A;
  auto section = radio(868'650'000, 7, 14);
  section.port = pty.path;
  // With no power configured the builder has to choose one, which leads to the line about the
  // missing limit below.
  section.tx_power.reset();  // derived: capped by the region
  auto handles = build(1, section);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0].name, "rnode_1");
  EXPECT_EQ(handles[0].kind, kKindRNode);
  EXPECT_EQ(handles[0].hw_mtu, std::optional<std::size_t>(508));
  // SF 7 at 125 kHz with coding rate 4/5 gives 7 x 125000 / 128 x 4/5 = 5468.75 bit/s, cut to
  // 5468.
  EXPECT_EQ(handles[0].bitrate, 5468u);
  // Half the bandwidth on each side of 868.65 MHz reaches from 868.5875 to 868.7125 MHz, which
  // covers the named band. It is a warning only, and the interface is built.
  EXPECT_EQ(lines_with("RNodeInterface: frequency 868650000 Hz with bandwidth 125000 Hz overlaps "
                       "the 868.6-868.7 MHz band")
                .size(),
            1u);
  // No power limit of the region covers this sub-band, nor a duty-cycle default.
  EXPECT_EQ(lines_with("no ERP limit known for 868650000 Hz; using board maximum 22 dBm").size(),
            1u);
  EXPECT_TRUE(lines_with("lawful default").empty());
  // Computed with the same hash and interface name as the build used, so the expected line follows
  // the function's result instead of fixed numbers.
  const auto slot = lora_frame_slot(ctx_.transport_identity_hash, "rnode_1");
  EXPECT_EQ(lines_with(fmt::format("RNode interface on {} (freq=868650000 Hz, sf=7, bw=125000 Hz, "
                                   "cr=5, txp=22 dBm, jitter_arm=1, frame_class={}, "
                                   "frame_position={})",
                                   pty.path, slot.first, slot.second))
                .size(),
            1u);
  // Fires once the simulated radio has been brought up. Eight seconds leave room for the handshake
  // on a slow machine.
  ASSERT_TRUE(handles[0].connected->wait_for(8000ms));
  EXPECT_TRUE(wait_for_line("rnode_1: configured (FW 1.52, freq=868650000 Hz"));
  // 869.525 MHz at 250 kHz spans 869.4 to 869.65 MHz: no narrow sub-band.
  auto wide = radio(869'525'000, 7, 14);
  wide.bandwidth = 250'000;
  wide.port = "/nonexistent/tty";
  (void)build(2, wide);
  EXPECT_TRUE(lines_with("frequency 869525000 Hz with bandwidth 250000 Hz overlaps").empty());
  // The limit is logged twice over: 10.0 percent corresponds to lt_alock = 1000, so that number
  // counts hundredths of a percent.
  EXPECT_EQ(lines_with("RNode: no airtime_limit_long set; applying ETSI EU868 lawful default for "
                       "869525000 Hz -> 10.0% duty cycle (lt_alock=1000)")
                .size(),
            1u);
  auto capped = radio(868'100'000, 7, 14);
  // Again no power is set, but here a regional limit is known: 14 dBm wins over the board's 22.
  // The first radio in this test had no limit and got the 22.
  capped.tx_power.reset();
  capped.airtime_limit_long = 2.5;  // configured: no default line
  capped.port = "/nonexistent/tty";
  (void)build(3, capped);
  EXPECT_EQ(lines_with("no txpower configured, using 14 dBm (board max 22 dBm, capped by ERC 70-03 "
                       "for 868.1 MHz)")
                .size(),
            1u);
  EXPECT_EQ(lines_with("lawful default for 868100000").size(), 0u);
}

TEST_F(FactoryTest, RNodeMultiSectionGivesOneInterfacePerEnabledVport) {
  // Uses up ids 0 to 4, as if they belonged to sections, so the counter hands out 5 next.
  for (int i = 0; i < 5; ++i) (void)ctx_.ids->take();
  auto section = multi([](auto& v) { v.frequency = 868'650'000; });
  SubinterfaceConfig off = section.subinterfaces[0];
  off.name = "off";
  off.enabled = false;
  // Without a vport an enabled subinterface would be refused, so the successful build proves that
  // the disabled one was skipped before the checks.
  off.vport.reset();  // a disabled subinterface is not checked
  SubinterfaceConfig b = section.subinterfaces[0];
  b.name = "b";
  b.vport = 10;
  b.frequency = 869'525'000;
  // Four times the bandwidth gives four times the bit rate: 7 x 500000 / 128 x 4/5 = 21875.
  b.bandwidth = 500'000;
  b.outgoing = false;
  section.subinterfaces.push_back(off);
  section.subinterfaces.push_back(b);
  // The mode is set on the section only, and both handles must carry it.
  section.mode = "gateway";
  auto handles = build(2, section);
  ASSERT_EQ(handles.size(), 2u);
  struct Expect {
    InterfaceId id;
    std::string name;
    std::uint64_t bitrate;
    std::uint64_t cw_ms;
  };
  // SF 7, CR 5: 5468 bit/s at 125 kHz, 21875 at 500 kHz; both slots 24 ms, so cw 360 ms.
  const Expect expect[] = {{2, "rnode_multi_2[a]", 5468, 360}, {5, "rnode_multi_2[b]", 21875, 360}};
  // The first enabled subinterface takes the section's id 2, and the second takes 5 from the
  // counter. Both names use the section's number with the subinterface's name in brackets.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(handles[i].id, expect[i].id);
    EXPECT_EQ(handles[i].name, expect[i].name);
    EXPECT_EQ(handles[i].kind, kKindRNode);
    EXPECT_EQ(handles[i].hw_mtu, std::optional<std::size_t>(508));
    EXPECT_EQ(handles[i].bitrate, expect[i].bitrate);
    EXPECT_EQ(handles[i].mode, std::optional<std::string>("gateway"));
    ASSERT_TRUE(handles[i].radio.has_value());
    EXPECT_EQ(handles[i].radio->cw_ms, expect[i].cw_ms);
  }
  // The hold time includes the contention window, here the 360 ms also found in cw_ms, which is 15
  // slots of 24 ms.
  EXPECT_EQ(handles[0].radio->tx_hold_mtu_ms, 785u + 360u);
  EXPECT_EQ(lines_with("RNodeMultiInterface subinterface 'a': frequency 868650000 Hz with "
                       "bandwidth 125000 Hz overlaps the 868.6-868.7 MHz band")
                .size(),
            1u);
  EXPECT_EQ(lines_with("RNodeMulti interface on /nonexistent/tty (2 vport subinterfaces)").size(),
            1u);
}

TEST_F(FactoryTest, TcpServerAndClientCarryFramesBothWays) {
  auto server = section("TCPServerInterface", [](auto& c) {
    c.name = "Backbone";
    c.listen_ip = "127.0.0.1";
    c.listen_port = 0;
  });
  // A new counter starts again at 0, so after five ids are taken the first accepted connection is
  // certain to get 5.
  ctx_.ids = std::make_shared<InterfaceIdCounter>();
  for (int i = 0; i < 5; ++i) (void)ctx_.ids->take();  // ids below 5 belong to the sections
  // The server hands back no handle of its own; it shows up only as entry 0 in the core.
  EXPECT_TRUE(build(0, server).empty());
  const std::uint16_t port = server_port(0);
  ASSERT_NE(port, 0);
  {
    // The inner block ends the lock before the client connects. Entry 5 is added to this same map
    // when the connection is accepted.
    std::lock_guard lock(ctx_.core->mutex);
    const auto& record = ctx_.core->interfaces.at(0);
    EXPECT_EQ(record.name, "TCPServerInterface[Backbone/127.0.0.1:" + std::to_string(port) + "]");
    EXPECT_EQ(record.kind, "TCPServerInterface");
    EXPECT_EQ(record.bitrate, 10'000'000u);
    EXPECT_EQ(record.hw_mtu, 16384u);
  }
  EXPECT_EQ(lines_with("TCP server listening on 127.0.0.1:" + std::to_string(port)).size(), 1u);

  // The port the server really got is passed on, which is why the client is built second.
  auto client = build(1, section("TCPClientInterface", [&](auto& c) {
                        c.target_host = "127.0.0.1";
                        c.target_port = port;
                      }));
  ASSERT_EQ(client.size(), 1u);
  EXPECT_EQ(client[0].name, "tcp_client_1");
  EXPECT_EQ(client[0].kind, kKindTcpClient);
  EXPECT_EQ(client[0].hw_mtu, std::optional<std::size_t>(16384));
  EXPECT_EQ(lines_with("TCP client interface for 127.0.0.1:" + std::to_string(port) +
                       " (reconnect enabled)")
                .size(),
            1u);
  ASSERT_TRUE(client[0].connected->wait_for(3000ms));

  // The accepted side comes through the registration channel, not from build(). Its handle must
  // already be online with its connected event fired, since the connection exists before the
  // interface does.
  auto accepted = registrations_.recv_for(3000ms);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->id, 5u);
  EXPECT_EQ(accepted->name.rfind("tcp_server/127.0.0.1:", 0), 0u) << accepted->name;
  EXPECT_TRUE(accepted->status->online.load());
  EXPECT_TRUE(accepted->connected->is_fired());
  {
    std::lock_guard lock(ctx_.core->mutex);
    const auto& entry = ctx_.core->interfaces.at(5);
    // The link to the listening server: parent is the server's id, and the registry name is built
    // from the server's section name.
    EXPECT_EQ(entry.parent, std::optional<InterfaceId>(0));
    EXPECT_EQ(entry.name, "Client on Backbone");
    EXPECT_EQ(entry.display_name.rfind("TCPInterface[Client on Backbone/127.0.0.1:", 0), 0u);
    EXPECT_EQ(entry.kind, "TCPClientInterface");
  }

  // The payload holds the frame mark 7E, and the answer holds 7D, so both bytes have to pass
  // through the stream's framing unharmed.
  send_frame(client[0], {0x10, 0x7E, 0x11});
  EXPECT_EQ(recv_frame(*accepted), (Bytes{0x10, 0x7E, 0x11}));
  send_frame(*accepted, {0x20, 0x7D});
  EXPECT_EQ(recv_frame(client[0]), (Bytes{0x20, 0x7D}));
  EXPECT_TRUE(client[0].status->online.load());

  // A second server on the same port is an I/O error; the first keeps serving.
  auto clash = server;
  // The copy names the port that is already in use instead of 0, so the bind itself fails. The
  // kind must be Io and not Config, because the settings are valid.
  clash.listen_port = port;
  try {
    (void)build(2, clash);
    ADD_FAILURE() << "bound twice";
  } catch (const NodeStartError& e) {
    EXPECT_EQ(e.kind(), NodeStartError::Kind::Io);
  }
  send_frame(client[0], {0x30});
  EXPECT_EQ(recv_frame(*accepted), (Bytes{0x30}));
}

TEST(TcpServerConnectionNames, PeerAddressFormsTheNames) {
  struct Case {
    SocketAddress peer;
    std::string connection, display;
  };
  // The two names treat IPv6 differently: the connection name puts the address in brackets, the
  // display name does not.
  const std::vector<Case> cases = {
      {{false, "192.0.2.7", 40000}, "tcp_server/192.0.2.7:40000",
       "TCPInterface[Client on Backbone/192.0.2.7:40000]"},
      {{true, "2001:db8::7", 40000}, "tcp_server/[2001:db8::7]:40000",
       "TCPInterface[Client on Backbone/2001:db8::7:40000]"},
  };
  for (const auto& c : cases) {
    const auto names = detail::tcp_server_connection_names("Backbone", c.peer);
    EXPECT_EQ(names.connection, c.connection);
    EXPECT_EQ(names.display, c.display);
    EXPECT_EQ(names.registry, "Client on Backbone");
  }
}

// Takes every free descriptor of the process, under a soft limit lowered to at most 256, and
// gives them back at its end.
class DescriptorsExhausted {
 public:
  // Only the soft limit is lowered, so it can be raised again without privileges. Opening
  // /dev/null until it fails then uses up what the limit still allows.
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    // Keeps the number of opens small where the usual limit runs into many thousands; a lower
    // limit is left as it is.
    if (low.rlim_cur > 256) low.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY)) {
      held_.push_back(fd);
    }
  }
  ~DescriptorsExhausted() { release(); }
  // May be called more than once: the list is emptied after closing, so the destructor's call does
  // not close descriptors that have meanwhile been given to someone else.
  void release() {
    for (const int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// With no descriptor left the pending connection stays queued and every accept fails at once:
// the server pauses instead of spinning on it, accepts it once descriptors are back, accepts a
// peer that comes back as a new interface, and stops when the node lets go.
TEST_F(FactoryTest, TcpServerPausesWhileDescriptorsAreExhaustedAndEndsWithTheNode) {
  ASSERT_TRUE(build(0, section("TCPServerInterface", [](auto& c) {
                c.name = "Backbone";
                c.listen_ip = "127.0.0.1";
                c.listen_port = 0;
              })).empty());
  const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"),
                                              server_port(0));
  // This context is never run. The peer uses blocking calls only, which leaves the order of events
  // to the test.
  boost::asio::io_context peer_io;
  boost::asio::ip::tcp::socket peer(peer_io);
  peer.open(boost::asio::ip::tcp::v4());
  // The peer comes back from the same port below: one below the kernel's ephemeral range, so no
  // other test's connection takes it in between.
  peer.set_option(boost::asio::socket_base::reuse_address(true));
  // Starts out as an error so that the loop is entered. The first port tried is between 20000 and
  // 27999 and depends on the process id, so test processes running side by side seldom begin at
  // the same one.
  boost::system::error_code bound = boost::asio::error::address_in_use;
  for (std::uint16_t p = 20000 + static_cast<std::uint16_t>(::getpid() % 8000);
       bound && p < 30000; ++p) {
    peer.bind({boost::asio::ip::make_address("127.0.0.1"), p}, bound);
  }
  ASSERT_FALSE(bound) << bound.message();
  {
    DescriptorsExhausted exhausted;
    // The peer's socket was opened and bound before the descriptors ran out, as neither would be
    // possible now.
    peer.connect(server);  // completes in the kernel's backlog; the accept needs a descriptor
    ASSERT_TRUE(wait_for_line("TCP server pausing accepts for 250 ms", 3000ms));
    // At most two errors while the pause line is awaited. A server that retried without a pause
    // would log a great many.
    EXPECT_LE(lines_with("TCP accept error: Too many open files").size(), 2u);
  }
  // The block above has given the descriptors back, and the connection still waiting in the
  // backlog is accepted after the pause.
  auto first = registrations_.recv_for(3000ms);
  ASSERT_TRUE(first.has_value());
  EXPECT_LE(lines_with("TCP accept error: ").size(), 2u);
  const std::string first_name = first->name;
  EXPECT_EQ(first_name, fmt::format("tcp_server/127.0.0.1:{}", peer.local_endpoint().port()));

  // The same peer address and port again: a new interface under the same name.
  const auto port = peer.local_endpoint().port();
  peer.set_option(boost::asio::socket_base::linger(true, 0));  // a reset: no TIME_WAIT to reuse
  peer.close();
  boost::asio::ip::tcp::socket again(peer_io);
  again.open(boost::asio::ip::tcp::v4());
  again.set_option(boost::asio::socket_base::reuse_address(true));
  again.bind({boost::asio::ip::make_address("127.0.0.1"), port});
  again.connect(server);
  auto second = registrations_.recv_for(3000ms);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->name, first_name);
  // Names come from the peer's address and may repeat; ids may not, and they are what keeps the
  // two connections apart.
  EXPECT_NE(second->id, first->id);
  {
    std::lock_guard lock(ctx_.core->mutex);
    // The entry of the closed connection is still there next to the new one, so a reconnect must
    // not overwrite it.
    EXPECT_EQ(ctx_.core->interfaces.count(first->id), 1u);
    EXPECT_EQ(ctx_.core->interfaces.count(second->id), 1u);
  }

  // Dropping the receiving end stands for the node letting go, and the server's accept loop must
  // notice it and end.
  registrations_.reset();
  EXPECT_TRUE(wait_for_line("TCP server shutting down (event loop exited)", 3000ms));
}

TEST_F(FactoryTest, TcpServerAnnounceRateSettings) {
  using Opt = std::optional<std::uint32_t>;
  struct Case {
    bool context_flag;
    Opt target, penalty, grace;
    Opt want_target, want_penalty, want_grace;
  };
  // The context flag supplies 3600, 0 and 5, but only where no target is set; a penalty or grace
  // given in the section still wins, as in the row with 7. With a target of its own the section
  // gets 0 for what it leaves out, flag or no flag. With neither flag nor target just the given
  // values are stored and the rest stays unset.
  const std::vector<Case> cases = {
      {true, {}, {}, {}, 3600, 0, 5},
      {false, {}, {}, {}, {}, {}, {}},
      {false, 120, {}, {}, 120, 0, 0},
      {true, 0, {}, 7, 3600, 0, 7},  // a target of 0 counts as unset
      {false, {}, 4, {}, {}, 4, {}},
      {true, 120, {}, {}, 120, 0, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ctx_.default_announce_rate = c.context_flag;
    (void)build(i, section("TCPServerInterface", [&](auto& s) {
                  s.listen_ip = "127.0.0.1";
                  s.listen_port = 0;
                  s.announce_rate_target = c.target;
                  s.announce_rate_penalty = c.penalty;
                  s.announce_rate_grace = c.grace;
                }));
    std::lock_guard lock(ctx_.core->mutex);
    const auto& r = ctx_.core->interfaces.at(i);
    EXPECT_EQ(r.announce_rate_target, c.want_target) << i;
    EXPECT_EQ(r.announce_rate_penalty, c.want_penalty) << i;
    EXPECT_EQ(r.announce_rate_grace, c.want_grace) << i;
  }
}

TEST_F(FactoryTest, TcpServerOnIpv6AndOnANamedDevice) {
  (void)build(0, section("TCPServerInterface", [](auto& c) {
                c.name = "six";
                // With brackets the address can be joined to a port; the registered name keeps
                // them.
                c.listen_ip = "[::1]";
                c.listen_port = 0;
              }));
  {
    std::lock_guard lock(ctx_.core->mutex);
    EXPECT_EQ(ctx_.core->interfaces.at(0).name.rfind("TCPServerInterface[six/[::1]:", 0), 0u);
  }
  // The device decides the address; listen_ip is not read.
  (void)build(1, section("TCPServerInterface", [](auto& c) {
                c.name = "lo";
                c.device = "lo";
                // Would be refused if it were read, so the successful build proves that the device
                // decides alone.
                c.listen_ip = "not an address";
                c.listen_port = 0;
              }));
  std::lock_guard lock(ctx_.core->mutex);
  EXPECT_EQ(ctx_.core->interfaces.at(1).name.rfind("TCPServerInterface[lo/127.0.0.1:", 0), 0u);
}

TEST_F(FactoryTest, UdpInterfacesExchangeDatagramsWithFixedAndNamedTargets) {
  // Both ports are needed before either interface is built, since each one forwards to the
  // other's.
  const auto pa = free_port(true);
  const auto pb = free_port(true);
  auto a = build(0, section("UDPInterface", [&](auto& c) {
                   c.listen_ip = "127.0.0.1";
                   c.listen_port = pa;
                   c.forward_ip = "127.0.0.1";
                   c.forward_port = pb;
                 }));
  auto b = build(1, section("UDPInterface", [&](auto& c) {
                   c.listen_ip = "127.0.0.1";
                   c.listen_port = pb;
                   // Here the port stands inside forward_ip and forward_port is left out. The name
                   // localhost also makes this the end that has to resolve its target.
                   c.forward_ip = "localhost:" + std::to_string(pa);
                 }));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].name, "udp_0");
  EXPECT_EQ(a[0].kind, kKindUdp);
  EXPECT_FALSE(a[0].hw_mtu.has_value());
  EXPECT_TRUE(a[0].status->online.load());
  EXPECT_EQ(lines_with("UDP interface listening on 127.0.0.1:" + std::to_string(pa) +
                       ", forwarding to 127.0.0.1")
                .size(),
            1u);

  send_frame(a[0], {0x01, 0x02, 0x7E});
  // UDP carries one frame per datagram and needs no marks or escapes, so the 7E passes as it is.
  // The first interface has a numeric target and can send without waiting for a lookup.
  EXPECT_EQ(recv_frame(b[0]), (Bytes{0x01, 0x02, 0x7E}));
  // The named target is resolved off the task; once it is, frames go there.
  ASSERT_TRUE(wait_for_line("UDP udp_1 forward localhost:" + std::to_string(pa) + " resolved to"));
  send_frame(b[0], {0x09});
  EXPECT_EQ(recv_frame(a[0]), (Bytes{0x09}));
  // Counts the payload of the one frame received, with no headers added.
  EXPECT_EQ(a[0].status->rx_bytes.load(), 1u);

  // A port alone listens on every address and does not forward; forward_ip without any port
  // is dropped with a warning when the interface receives.
  auto listen_only = build(
      2, section("UDPInterface", [](auto& c) { c.port = " +" + std::to_string(free_port(true)); }));
  EXPECT_EQ(listen_only.size(), 1u);
  // The blank and the plus sign in front of the port did no harm: the interface was built. This
  // one line belongs to the listener without a forward address.
  EXPECT_EQ(lines_with("not forwarding").size(), 1u);
  auto receive_only = build(3, section("UDPInterface", [](auto& c) {
                              c.listen_port = free_port(true);
                              c.forward_ip = "10.0.0.5";
                            }));
  // The same forward_ip without a port is refused in the refusal table. The difference is that
  // this section can at least receive, so the half setting is dropped with a warning.
  EXPECT_EQ(receive_only.size(), 1u);
  EXPECT_EQ(lines_with("UDP interface 3 has forward_ip \"10.0.0.5\" but no forward_port or port; "
                       "it will receive only")
                .size(),
            1u);
  // Forwarding only: the targets as the line lists them, each trimmed, a comma and a space apart.
  auto send_only = build(4, section("UDPInterface", [](auto& c) {
                           c.forward_ip = " 127.0.0.1 ,127.0.0.2";
                           c.forward_port = 4242;
                         }));
  EXPECT_EQ(send_only.size(), 1u);
  EXPECT_EQ(lines_with("UDP interface forwarding to 127.0.0.1, 127.0.0.2, not listening").size(),
            1u);
}

TEST(JitterArm, ReadsOneDigitRuleFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint8_t> rule;  // none: refused
  };
  // Unset, empty and blank all mean rule 1, and blanks around the digit are ignored. What remains
  // must be exactly one digit from 1 to 4, so "03" is refused although its value would fit.
  const std::vector<Case> cases = {
      {std::nullopt, 1}, {"", 1},   {"  ", 1},  {" 3\t", 3},
      {"4", 4},          {"5", {}}, {"03", {}}, {"x", {}},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("BRAVINDLE_JITTER_ARM", c.value->c_str(), 1);
    } else {
      ::unsetenv("BRAVINDLE_JITTER_ARM");
    }
    if (c.rule) {
      EXPECT_EQ(jitter_arm_from_env(), *c.rule) << c.value.value_or("(unset)");
      // Rows with a rule end here. The unset row is among them, so *c.value below always has a
      // text to read.
      continue;
    }
    try {
      (void)jitter_arm_from_env();
      ADD_FAILURE() << *c.value;
    } catch (const NodeStartError& e) {
      EXPECT_EQ(std::string(e.what()),
                "BRAVINDLE_JITTER_ARM=" + *c.value +
                    ": expected one of 1 (as it stands: the host's draw plus the modem's), 2 "
                    "(modem CSMA only), 3 (the host's slot floored at the frame's airtime, over "
                    "2..15 frames), 4 (the same rule over 2..8 frames)");
    }
  }
  ::unsetenv("BRAVINDLE_JITTER_ARM");
}

class NodeStartTest : public FactoryTest {
 protected:
  // Returns "" on success, like refusal(), but runs a whole list of sections and does not look at
  // the error's kind. Handles of a successful start are dropped at once.
  std::string start_error(NodeStartSettings settings) {
    try {
      (void)start_interfaces(settings, ctx_, autos_);
    } catch (const NodeStartError& e) {
      return e.what();
    }
    return {};
  }
};

TEST_F(NodeStartTest, BringsEveryEnabledSectionUpInOneStep) {
  PtyPair kiss;
  NodeStartSettings settings;
  settings.sections.push_back(section("TCPServerInterface", [](auto& c) {
    c.listen_ip = "127.0.0.1";
    c.listen_port = 0;
  }));
  settings.sections.push_back(section("UDPInterface", [](auto& c) {
    // A disabled section still takes up its place in the list, so the sections after it keep their
    // numbers.
    c.enabled = false;
    c.port = "1";
  }));
  settings.sections.push_back(
      section("UDPInterface", [](auto& c) { c.port = std::to_string(free_port(true)); }));
  settings.sections.push_back(section("KISSInterface", [&](auto& c) { c.port = kiss.path; }));
  settings.sections.push_back(section("Unknown"));
  settings.sections.push_back(section("TCPClientInterface", [](auto& c) {
    c.target_host = "127.0.0.1";
    // Only the handle is checked, not a connection, so nothing has to listen on that port.
    c.target_port = 9;
  }));
  const auto handles = start_interfaces(settings, ctx_, autos_);
  std::vector<std::pair<InterfaceId, std::string>> got;
  for (const auto& h : handles) got.emplace_back(h.id, h.name);
  // The ids are positions in the settings. 0 is the server, which returns no handle, 1 is disabled
  // and 4 has an unknown type, which leaves 2, 3 and 5.
  const std::vector<std::pair<InterfaceId, std::string>> want = {
      {2, "udp_2"}, {3, "kiss_3"}, {5, "tcp_client_5"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(ctx_.core->interfaces.count(0), 1u);  // the server registered itself
  EXPECT_TRUE(wait_for_line("KISS interface kiss_3 online on " + kiss.path));
}

TEST_F(NodeStartTest, ReportsEachStartFailure) {
  // Absent ports stand for the defaults, which the conflict checks have to fill in before they
  // compare.
  auto autointerface = [](std::optional<std::uint16_t> discovery, std::optional<std::uint16_t> data,
                          bool enabled = true) {
    return section("AutoInterface", [=](auto& c) {
      c.discovery_port = discovery;
      c.data_port = data;
      c.enabled = enabled;
    });
  };
  auto server = section("TCPServerInterface", [](auto& c) {
    c.listen_ip = "127.0.0.1";
    c.listen_port = 0;
  });
  struct Case {
    std::string label;
    NodeStartSettings settings;
    std::string text;
  };
  // In the first three cases the server stands at the front: it would register itself in the core
  // if building began before the checks. In the last case it stands behind the failing section and
  // must not be reached.
  std::vector<Case> cases;
  // The two strings after the section list set sharing an instance and connecting to one at the
  // same time, which exclude each other.
  cases.push_back({"both modes",
                   {{server}, "a", "a"},
                   "cannot both share_instance and connect_to_shared_instance"});
  // Both sections leave their ports out, so the clash is between the defaults, and the message
  // names the number they stand for: 29716, with 29717 as its unicast port.
  cases.push_back({"default ports twice",
                   {{server, autointerface({}, {}), autointerface({}, {})}},
                   "AutoInterface: discovery_port 29716 is used by more than one AutoInterface "
                   "section; each section needs a distinct discovery_port (its unicast port 29717 "
                   "would otherwise be split between sections by SO_REUSEPORT)"});
  // The discovery ports differ by two, so neither they nor the ports one above them meet; only the
  // data port 5000 is shared.
  cases.push_back({"same data port",
                   {{server, autointerface(30000, 5000), autointerface(30002, 5000)}},
                   "AutoInterface: data_port 5000 is used by more than one AutoInterface "
                   "section; each section needs a distinct data_port (it would otherwise be split "
                   "between sections by SO_REUSEPORT)"});
  cases.push_back(
      {"a failing section ends the start",
       {{section("UDPInterface", [](auto& c) { c.port = std::to_string(free_port(true)); }),
         section("KISSInterface"), server}},
       "KISSInterface requires port"});
  for (const auto& c : cases) {
    EXPECT_EQ(start_error(c.settings), c.text) << c.label;
    // Checks that fail come before any section is built.
    EXPECT_TRUE(ctx_.core->interfaces.empty()) << c.label;
  }
  // A disabled section never conflicts, and a discovery port may equal another's data port: the
  // check passes and the start goes on to build the sections.
  // (An empty device list matches no NIC: the orchestrators only wait for one.)
  NodeStartSettings fine{{autointerface({}, {}, false), autointerface({}, {}),
                          autointerface(5000, 6000), autointerface(6000, 5000)}};
  // Also keeps the result independent of the machine, because no real network card is picked up.
  for (auto& s : fine.sections) s.devices = "";
  EXPECT_EQ(start_error(fine), "");
  // The registry is shared with the orchestrators still running, so its list is read under its own
  // mutex.
  std::lock_guard lock(autos_.mutex);
  EXPECT_EQ(autos_.watches.size(), 3u);  // one per enabled section, each at 0 peers
  for (const auto& w : autos_.watches) EXPECT_EQ(w->load(), 0u);
}

}  // namespace
}  // namespace bravindle::interfaces
