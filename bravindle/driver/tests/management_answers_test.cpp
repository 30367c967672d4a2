// The management answers built from a node core: the interface statistics document, the lowest
// bitrate, the table answers and the transport table dump, on cores filled by hand and clocks
// driven by the test.

#include "management_answers.hpp"

#include <gtest/gtest.h>

#include "bravindle/driver/discovery.hpp"
#include "bravindle/driver/identity_file.hpp"
#include "bravindle/std/interface_build.hpp"
#include "node_shared.hpp"

namespace bravindle::driver {
namespace {

using Clock = std::chrono::steady_clock;

// A core and a clock origin whose two clocks the test sets: the node started at `start`, the
// monotonic clock reads `start + elapsed`, and the wall clock reads `wall` seconds.
struct Fixture {
  // A fixed reading rather than the machine's clock, so results don't depend on uptime or on how
  // fast the test runs.
  Clock::time_point start = Clock::time_point(std::chrono::hours(1000));
  std::chrono::milliseconds elapsed{0};
  double wall = 1'700'000'000.0;
  StdNodeCore core;
  ClockOrigin origin;
  detail::TrafficRegistry live;
  interfaces::NodeCore registry;

  // The clock functions hold `this` and read elapsed and wall at each call, so a test may change
  // either after construction. For the same reason a Fixture must stay where it was built: a copy
  // or a move would leave the clocks reading the old object.
  explicit Fixture(bool transport = false) : core(settings(transport)) {
    // The core and the origin each have their own start and monotonic clock. Both get the same
    // ones here, so that node times in milliseconds and Unix times line up; a test that wants them
    // apart moves origin.instant alone.
    core.transport.clock.start = start;
    core.transport.clock.now = [this] { return start + elapsed; };
    origin.instant = start;
    origin.monotonic_now = [this] { return start + elapsed; };
    origin.wall_now = [this] {
      return std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::duration<double>(wall)));
    };
  }
  static TransportSettings settings(bool transport) {
    TransportSettings s;
    s.enable_transport = transport;
    s.transport_identity_hash.fill(0x7A);
    return s;
  }
  // The Unix time of the node clock's zero.
  double origin_unix() const { return wall - std::chrono::duration<double>(elapsed).count(); }
  // The returned status is the same object the registry holds, so counters a test writes later
  // show up in the next document. An online interface and one without a handle both report status
  // true; add_live with false is how a test makes one offline.
  std::shared_ptr<interfaces::InterfaceStatus> add_live(InterfaceId id, bool online) {
    auto status = std::make_shared<interfaces::InterfaceStatus>(online);
    live.add(id, status);
    return status;
  }
  // Not a pure read: building the document also prunes old events from the core's rate rings, so a
  // second call may start from different rings.
  PickleValue stats(std::uint64_t peers = 0) {
    return build_interface_stats(core, origin, live, registry, peers);
  }
};

// A key that is not there fails the test but yields an empty value instead of a null dereference,
// so the remaining checks still run. That value is static because the function returns a
// reference.
const PickleValue& at(const PickleValue& dict, std::string_view key) {
  const PickleValue* v = dict.find(key);
  EXPECT_NE(v, nullptr) << key;
  static const PickleValue missing;
  return v != nullptr ? *v : missing;
}

// Keeps the dictionary's own order, which lets callers check sorting as well as content. It reads
// the text of each key, so it suits dictionaries with string keys.
std::vector<std::string> keys_of(const PickleValue& dict) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : dict.dict) keys.push_back(k.text);
  return keys;
}

// The interface dictionary whose "name" is `name`.
const PickleValue* interface_named(const PickleValue& doc, std::string_view name) {
  // The pointer returned leads into `doc`, so the document must be a named value that outlives it.
  for (const PickleValue& entry : at(doc, "interfaces").items) {
    if (at(entry, "name").text == name) return &entry;
  }
  return nullptr;
}

DestinationHash dest(std::uint8_t n) {
  DestinationHash d;
  d.bytes.fill(n);
  return d;
}

// The byte form in which the answers carry a 16-byte hash: bytes16(n) is what dest(n) looks like
// in a document.
std::vector<std::uint8_t> bytes16(std::uint8_t n) { return std::vector<std::uint8_t>(16, n); }

// An empty core still yields the full set of fixed keys: 36 without transport and four more with
// it. Values compare by kind as well as number, so a byte total is the integer 0 while a rate is
// the float 0.0.
TEST(InterfaceStats, FixedKeysWithAndWithoutTransport) {
  Fixture off;
  const PickleValue doc = off.stats();
  EXPECT_EQ(doc.dict.size(), 36u);
  EXPECT_TRUE(at(doc, "interfaces").items.empty());
  EXPECT_EQ(at(doc, "rxb"), PickleValue::of_int(0));
  EXPECT_EQ(at(doc, "rxs"), PickleValue::of_float(0.0));
  EXPECT_EQ(at(doc, "rss"), PickleValue::none());
  EXPECT_EQ(at(doc, "txq"), PickleValue::none());
  EXPECT_EQ(doc.find("transport_id"), nullptr);
  const auto keys = keys_of(doc);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << "built through build_dict_value";

  Fixture on(true);
  // The uptime keeps its fraction: 90,500 ms becomes 90.5 seconds.
  on.elapsed = std::chrono::milliseconds(90'500);
  const PickleValue with = on.stats();
  EXPECT_EQ(with.dict.size(), 40u);
  EXPECT_EQ(at(with, "transport_id"), PickleValue::of_bytes(bytes16(0x7A)));
  EXPECT_DOUBLE_EQ(at(with, "transport_uptime").number, 90.5);
  EXPECT_EQ(at(with, "network_id"), PickleValue::none());
  EXPECT_EQ(at(with, "probe_responder"), PickleValue::none());

  // The probe responder is the management destination named "rnstransport.probe".
  const NodeIdentity owner = NodeIdentity::generate();
  auto probe = Destination::create(owner.identity(), Direction::In, DestinationType::Single,
                                   "rnstransport", std::vector<std::string>{"probe"})
                   .value();
  // Taken before the destination is moved into the core, since the moved-from object can't be
  // relied on afterwards.
  const DestinationHash probe_hash = probe.hash;
  register_management_destination(on.core, std::move(probe));
  on.origin.instant = on.start + std::chrono::seconds(5);  // an origin ahead: no uptime
  // One second elapsed against an origin at five seconds would be an uptime of minus four; the
  // answer holds it at 0.0.
  on.elapsed = std::chrono::milliseconds(1000);
  const PickleValue probed = on.stats();
  EXPECT_EQ(at(probed, "probe_responder"),
            PickleValue::of_bytes({probe_hash.bytes.begin(), probe_hash.bytes.end()}));
  EXPECT_EQ(at(probed, "transport_uptime"), PickleValue::of_float(0.0));
}

// Each of the four rings on its own interface, at node time 100 s: incoming rings need three
// events, outgoing ones two; a ring whose oldest event is over 10 s old loses it.
TEST(InterfaceStats, RatesFromTheEventRings) {
  using Ring = std::deque<std::uint64_t>;
  using Rings = std::map<InterfaceId, Ring> TransportEngine::*;
  // The pointer to member lets one loop run the same cases on four different maps of the engine.
  // `incoming` picks which of the two expected rates applies.
  struct Key {
    const char* key;
    Rings rings;
    bool incoming;
  };
  const Key keys[] = {
      {"incoming_announce_frequency", &TransportEngine::announce_arrivals, true},
      {"outgoing_announce_frequency", &TransportEngine::outgoing_announce_times, false},
      {"incoming_pr_frequency", &TransportEngine::incoming_pr_times, true},
      {"outgoing_pr_frequency", &TransportEngine::outgoing_pr_times, false},
  };
  struct Case {
    Ring ring;
    double incoming_rate, outgoing_rate;
    Ring after;
  };
  // A rate is the number of events over the time since the oldest. At 100 s, two events with the
  // oldest at 99 s give 2 / 1 = 2.0 outgoing, but 0 incoming, where three are needed. Three events
  // with the oldest at 80 s give 3 / 20 = 0.15. Three at this very instant span no time, and the
  // rate is 0 rather than a division by zero.
  const Case cases[] = {
      {{99'000, 99'500}, 0.0, 2.0, {99'000, 99'500}},
      {{80'000, 90'000, 95'000}, 0.15, 0.15, {90'000, 95'000}},
      {{90'000, 95'000, 99'000}, 0.3, 0.3, {90'000, 95'000, 99'000}},  // exactly 10 s: kept
      {{100'000, 100'000, 100'000}, 0.0, 0.0, {100'000, 100'000, 100'000}},
      {{}, 0.0, 0.0, {}},
  };
  for (const Key& k : keys) {
    Fixture f;
    f.elapsed = std::chrono::milliseconds(100'000);
    TransportEngine& e = f.core.transport;
    // The interfaces come from interface_names, so every id needs a name even when its ring is
    // empty. The answer lists them by id, which is why items.at(id) below finds the right one.
    for (InterfaceId id = 0; id < std::size(cases); ++id) {
      e.interface_names[id] = "if" + std::to_string(id);
      (e.*k.rings)[id] = cases[id].ring;
    }
    const PickleValue doc = f.stats();
    for (InterfaceId id = 0; id < std::size(cases); ++id) {
      const Case& c = cases[id];
      const PickleValue& rate = at(at(doc, "interfaces").items.at(id), k.key);
      EXPECT_EQ(rate.kind, PickleValue::Kind::Float);
      EXPECT_DOUBLE_EQ(rate.number, k.incoming ? c.incoming_rate : c.outgoing_rate)
          << k.key << " case " << id;
      // The old event is removed after the rate is worked out. In the second case it still counts,
      // giving 3 / 20 = 0.15; had it gone first, the answer would be 2 / 10 = 0.2.
      EXPECT_EQ((e.*k.rings)[id], c.after) << k.key << " case " << id;
    }
  }
}

TEST(InterfaceStats, NamesBitratesBurstsAndDefaults) {
  Fixture f(true);
  f.elapsed = std::chrono::milliseconds(10'000);
  auto& e = f.core.transport;
  e.interface_names = {{1, "LocalInterface[shared]"},
                       {2, "TCPInterface[Alpha Link]"},
                       {3, "plain"},
                       {4, "odd]name["},
                       {5, "AutoInterface[lan]"},
                       {6, "AutoInterface[wan]"},
                       {7, "RNodeInterface[lora]"},
                       {8, "RNodeInterface[fast]"},
                       {9, "RNodeInterface[timed]"}};
  // Interface 7 has radio timing alone, 8 has the same timing plus a configured bitrate, and 9 has
  // frame slots with neither a bitrate nor a maximum. Together they show which source wins and
  // when the radio keys appear. The times are in milliseconds here and in seconds in the answer,
  // so 1500 reads 1.5.
  RadioTimingRecord lora;
  lora.tx_jitter_max = 1500;
  lora.tx_acquisition_max = 2250;
  lora.tx_acquisition_frame_slots = 8;
  lora.bitrate = 1200;
  e.interface_radio_timing[7] = lora;
  e.interface_radio_timing[8] = lora;
  AnnounceAirtime fast;
  fast.bitrate = 19200;
  e.announce_airtime[8] = fast;
  RadioTimingRecord partial;
  partial.tx_acquisition_frame_slots = 15;
  e.interface_radio_timing[9] = partial;
  // Interfaces listed here get their type from the class number; the others, such as "plain", have
  // theirs worked out from the name.
  e.interface_classes = {{1, 6}, {2, 0}, {5, 9}, {6, 9}};
  AnnounceAirtime configured;
  configured.bitrate = 9600;
  e.announce_airtime[3] = configured;
  e.interface_modes[2] = InterfaceMode::AccessPoint;
  e.interface_hw_mtu[2] = 1064;
  // Target and grace are set and the penalty is left out, so the answer mixes 120 and 2 with the
  // default penalty of 0.
  e.announce_rate_configs[2] = AnnounceRateConfig{120, std::nullopt, 2};
  BurstState burst;
  burst.ingress_active = true;
  burst.ingress_activated_at = 7'500;  // whole seconds: 7
  e.burst_states[2] = burst;
  e.held_announces[2][dest(1)] = HeldAnnounce{};
  // The 16 given here is in bytes while the answer is in bits, hence the 128 expected below.
  e.interface_ifac[2] =
      IfacConfig::create(std::nullopt, std::vector<std::uint8_t>{'k'}, 16).value();

  const PickleValue doc = f.stats(/*peers=*/4);
  ASSERT_EQ(at(doc, "interfaces").items.size(), 9u);
  struct Case {
    const char* name;
    const char* short_name;
    const char* type;
    std::int64_t bitrate;
  };
  // The short name is the text between the brackets. "odd]name[" has them the wrong way round, so
  // the whole name is kept. The bitrate falls back to a default that is higher for the local
  // interface; "plain" shows the 9600 configured for it.
  const Case cases[] = {
      {"LocalInterface[shared]", "shared", "LocalClientInterface", 1000000000},
      {"TCPInterface[Alpha Link]", "Alpha Link", "TCPClientInterface", 10000000},
      {"plain", "plain", "Interface", 9600},
      {"odd]name[", "odd]name[", "Interface", 10000000},
      {"AutoInterface[lan]", "lan", "AutoInterface", 10000000},
  };
  for (const Case& c : cases) {
    const PickleValue* i = interface_named(doc, c.name);
    ASSERT_NE(i, nullptr) << c.name;
    EXPECT_EQ(at(*i, "short_name").text, c.short_name) << c.name;
    EXPECT_EQ(at(*i, "type").text, c.type) << c.name;
    EXPECT_EQ(at(*i, "bitrate"), PickleValue::of_int(c.bitrate)) << c.name;
    EXPECT_EQ(at(*i, "status"), PickleValue::of_bool(true)) << "no live handle: " << c.name;
  }
  const PickleValue& tcp = *interface_named(doc, "TCPInterface[Alpha Link]");
  // Modes are shown as numbers: an access point is 3, and an interface with no mode set, such as
  // "plain" below, is 1.
  EXPECT_EQ(at(tcp, "mode"), PickleValue::of_int(3));
  EXPECT_EQ(at(tcp, "mtu"), PickleValue::of_int(1064));
  EXPECT_EQ(at(tcp, "announce_rate_target"), PickleValue::of_int(120));
  EXPECT_EQ(at(tcp, "announce_rate_penalty"), PickleValue::of_int(0)) << "transport default";
  EXPECT_EQ(at(tcp, "announce_rate_grace"), PickleValue::of_int(2));
  EXPECT_EQ(at(tcp, "burst_active"), PickleValue::of_bool(true));
  // The activation is cut to whole seconds and then moved to Unix time: the origin lies 10 s
  // before the wall clock, so 7 s after it is 1,699,999,997.
  EXPECT_DOUBLE_EQ(at(tcp, "burst_activated").number, f.origin_unix() + 7.0);
  EXPECT_EQ(at(tcp, "pr_burst_activated"), PickleValue::of_int(0)) << "never: the integer 0";
  EXPECT_EQ(at(tcp, "held_announces"), PickleValue::of_int(1));
  EXPECT_EQ(at(tcp, "ifac_size"), PickleValue::of_int(128));
  // The peer count passed to stats() is shown on automatic interfaces; a TCP interface has the key
  // with no value.
  EXPECT_EQ(at(tcp, "peers"), PickleValue::none());
  EXPECT_EQ(at(tcp, "clients"), PickleValue::none());
  // 56 is the size of an interface entry with no optional block. The radio entry below has 59,
  // from the two maximum times and the frame slots.
  EXPECT_EQ(tcp.dict.size(), 56u);
  const PickleValue& radio = *interface_named(doc, "RNodeInterface[lora]");
  EXPECT_EQ(at(radio, "bitrate"), PickleValue::of_int(1200)) << "the radio's own bitrate";
  EXPECT_DOUBLE_EQ(at(radio, "tx_jitter_max").number, 1.5);
  EXPECT_DOUBLE_EQ(at(radio, "tx_acquisition_max").number, 2.25);
  EXPECT_EQ(at(radio, "tx_acquisition_frame_slots"), PickleValue::of_int(8));
  EXPECT_EQ(radio.dict.size(), 59u);
  EXPECT_EQ(at(*interface_named(doc, "RNodeInterface[fast]"), "bitrate"),
            PickleValue::of_int(19200))
      << "a configured bitrate comes first";
  const PickleValue& timed = *interface_named(doc, "RNodeInterface[timed]");
  EXPECT_EQ(at(timed, "bitrate"), PickleValue::of_int(10000000)) << "no link speed";
  EXPECT_EQ(timed.find("tx_jitter_max"), nullptr);
  EXPECT_EQ(timed.find("tx_acquisition_frame_slots"), nullptr) << "slots need a maximum";
  const PickleValue& plain = *interface_named(doc, "plain");
  EXPECT_EQ(at(plain, "mode"), PickleValue::of_int(1));
  EXPECT_EQ(at(plain, "mtu"), PickleValue::none());
  EXPECT_EQ(at(plain, "ifac_size"), PickleValue::none());
  // With transport on, an interface without a rate configuration shows the transport defaults, not
  // an empty value.
  EXPECT_EQ(at(plain, "announce_rate_target"), PickleValue::of_int(3600));
  EXPECT_EQ(at(plain, "announce_rate_grace"), PickleValue::of_int(5));
  // Both automatic interfaces carry the full count of 4; it is not divided between them.
  EXPECT_EQ(at(*interface_named(doc, "AutoInterface[lan]"), "peers"), PickleValue::of_int(4));
  EXPECT_EQ(at(*interface_named(doc, "AutoInterface[wan]"), "peers"), PickleValue::of_int(4));
}

// A radio interface's handle as a builder returns it, registered by the driver.
TEST(InterfaceStats, RegisteredRadioHandleShowsItsTiming) {
  // Follows the timing along the driver's own path: node_interface converts the handle,
  // register_in_core stores the result under the id, and the statistics read it back. The link
  // speed ends up as the bitrate, with no configured bitrate to override it.
  Fixture f;
  interfaces::InterfaceHandle handle;
  handle.name = "RNodeInterface[lora]";
  interfaces::RadioTiming timing;
  timing.link_speed = 2400;
  timing.jitter.tx_jitter_max = 1500;
  timing.jitter.tx_acquisition_max = 4000;
  timing.jitter.tx_acquisition_frame_slots = 15;
  handle.radio = timing;
  register_in_core(f.core.transport, 3, node_interface(handle));
  const PickleValue doc = f.stats();
  const PickleValue& radio = *interface_named(doc, "RNodeInterface[lora]");
  EXPECT_EQ(at(radio, "bitrate"), PickleValue::of_int(2400));
  EXPECT_DOUBLE_EQ(at(radio, "tx_jitter_max").number, 1.5);
  EXPECT_DOUBLE_EQ(at(radio, "tx_acquisition_max").number, 4.0);
  EXPECT_EQ(at(radio, "tx_acquisition_frame_slots"), PickleValue::of_int(15));

  // A handle without radio timing must leave no record at all, since an entry in
  // interface_radio_timing would count as a radio's.
  interfaces::InterfaceHandle wired;
  wired.name = "TCPInterface[wired]";
  register_in_core(f.core.transport, 4, node_interface(wired));
  EXPECT_FALSE(f.core.transport.interface_radio_timing.contains(4));
}

// The counterpart of the defaults above: with transport off, a setting that was not configured
// stays none instead of showing 3600, 0 or 5.
TEST(InterfaceStats, WithoutTransportOnlyConfiguredRateSettings) {
  Fixture f;
  f.core.transport.interface_names[1] = "one";
  f.core.transport.announce_rate_configs[1] = AnnounceRateConfig{std::nullopt, 30, std::nullopt};
  const PickleValue doc = f.stats();
  const PickleValue& i = at(doc, "interfaces").items.at(0);
  EXPECT_EQ(at(i, "announce_rate_target"), PickleValue::none());
  EXPECT_EQ(at(i, "announce_rate_penalty"), PickleValue::of_int(30));
  EXPECT_EQ(at(i, "announce_rate_grace"), PickleValue::none());
}

// Joins three sources: names from the core, live counters by id, and the registry's records, which
// add parents, kinds and display names. Ids 10 and 11 exist in the registry alone, so whatever
// they show comes from their record or from their children.
TEST(InterfaceStats, LiveCountersTotalsRegistryParentsAndOrder) {
  Fixture f;
  auto& e = f.core.transport;
  e.interface_names = {
      {1, "tcp_server/1"}, {2, "tcp_server/2"}, {3, "uplink"}, {4, "local"}, {5, "orphan"}};
  // 1 and 2 are connections accepted by server 10; 5 names a parent the registry lacks.
  interfaces::InterfaceRecord server;
  server.name = "TCPServerInterface[srv]";
  server.display_name = "TCPServerInterface[srv]";
  server.kind = "TCPServerInterface";
  server.bitrate = 10000000;
  server.hw_mtu = 262144;
  server.mode = "gateway";
  server.ifac_configured = true;
  server.ifac_size_bits = 128;
  f.registry.register_interface(10, server);
  // The copy keeps ifac_size_bits at 128, so the none expected for this server's ifac_size shows
  // that the configured flag decides. With the mode reset it reports 1 instead of the gateway's 6.
  interfaces::InterfaceRecord idle = server;
  idle.name = idle.display_name = "TCPServerInterface[idle]";
  idle.mode.reset();
  idle.ifac_configured = false;
  f.registry.register_interface(11, idle);
  // The ids match those in interface_names, which is what ties a record to its core interface. The
  // display name replaces the core's name in the list, and the plain name becomes short_name.
  for (InterfaceId id : {1, 2}) {
    interfaces::InterfaceRecord child;
    child.parent = 10;
    child.display_name = "TCPInterface[Client on srv/" + std::to_string(id) + "]";
    child.name = "Client on srv";
    child.kind = "TCPClientInterface";
    f.registry.register_interface(id, child);
  }
  interfaces::InterfaceRecord orphan;
  orphan.parent = 99;
  orphan.display_name = "Orphan";
  orphan.name = "orphan";
  orphan.kind = "TCPClientInterface";
  f.registry.register_interface(5, orphan);
  // Puts interface 3 at the head of the list, ahead of the lower ids 1 and 2.
  f.registry.shared_instance_uplink = 3;
  e.local_client_interfaces.insert(4);  // a local program's traffic stays out of the totals

  const auto s1 = f.add_live(1, true);
  s1->rx_bytes = 100;
  s1->tx_bytes = 10;
  s1->dropped_frames = 3;
  s1->dropped_bytes = 300;
  s1->tx_unaccounted = 7;
  const auto s2 = f.add_live(2, false);
  s2->rx_bytes = 200;
  s2->tx_bytes = 20;
  // The rates sit in the registry's entry beside the status, not in the status itself, so they are
  // set through live.entries.
  f.live.entries[2]->rx_bps = 1.5;
  f.live.entries[2]->tx_bps = 0.5;
  f.add_live(4, true)->rx_bytes = 5000;
  const auto s3 = f.add_live(3, true);
  {
    // Scoped so that the lock is released before the document is built on this same thread, which
    // reads these radio figures.
    std::lock_guard lock(s3->radio_mutex);
    s3->radio.airtime_short = 1.25;
    s3->radio.noise_floor = -110;
    s3->radio.battery_state = 2;
    s3->radio.battery_percent = 80;
    s3->radio.last_snr = 6.5;
  }

  const PickleValue doc = f.stats();
  // The uplink comes first, then 1, 2, 4 and 5 by id, and last the two servers known from the
  // registry alone, 10 and 11.
  std::vector<std::string> order;
  for (const PickleValue& i : at(doc, "interfaces").items) order.push_back(at(i, "name").text);
  EXPECT_EQ(order, (std::vector<std::string>{
                       "uplink", "TCPInterface[Client on srv/1]", "TCPInterface[Client on srv/2]",
                       "local", "Orphan", "TCPServerInterface[srv]", "TCPServerInterface[idle]"}))
      << "the designated interface first, then by id";
  // 100 + 200 from the two connections, the second counted although it is offline. The local
  // program's 5000 is left out, and the server's own 300 is not added on top, as it is the same
  // traffic seen through the parent.
  EXPECT_EQ(at(doc, "rxb"), PickleValue::of_int(300));
  EXPECT_EQ(at(doc, "txb"), PickleValue::of_int(30));
  EXPECT_DOUBLE_EQ(at(doc, "rxs").number, 1.5);

  const PickleValue& c1 = *interface_named(doc, "TCPInterface[Client on srv/1]");
  EXPECT_EQ(at(c1, "short_name").text, "Client on srv");
  EXPECT_EQ(at(c1, "rxb"), PickleValue::of_int(100));
  // The count of dropped frames appears under two keys, tx_queue_drops and txdrp, while the
  // dropped bytes have a key of their own.
  EXPECT_EQ(at(c1, "tx_queue_drops"), PickleValue::of_int(3));
  EXPECT_EQ(at(c1, "txdrp"), PickleValue::of_int(3));
  EXPECT_EQ(at(c1, "txdrb"), PickleValue::of_int(300));
  EXPECT_EQ(at(c1, "tx_unaccounted"), PickleValue::of_int(7));
  EXPECT_EQ(at(c1, "parent_interface_name").text, "TCPServerInterface[srv]");
  EXPECT_EQ(at(c1, "parent_interface_hash").bytes.size(), 32u);
  // The 56 keys of a plain entry plus the parent's name and hash.
  EXPECT_EQ(c1.dict.size(), 58u);
  EXPECT_EQ(at(*interface_named(doc, "TCPInterface[Client on srv/2]"), "status"),
            PickleValue::of_bool(false));
  const PickleValue& o = *interface_named(doc, "Orphan");
  EXPECT_EQ(o.find("parent_interface_name"), nullptr) << "its parent is not listed";
  EXPECT_EQ(o.find("parent_interface_hash"), nullptr);

  const PickleValue& srv = *interface_named(doc, "TCPServerInterface[srv]");
  // A server has no live handle here, so its traffic is the sum over its children: 100 + 200
  // received, 10 + 20 sent, and the one child's rate of 1.5. It counts as online even though one
  // of its connections is not.
  EXPECT_EQ(at(srv, "clients"), PickleValue::of_int(2));
  EXPECT_EQ(at(srv, "rxb"), PickleValue::of_int(300));
  EXPECT_EQ(at(srv, "txb"), PickleValue::of_int(30));
  EXPECT_DOUBLE_EQ(at(srv, "rxs").number, 1.5);
  EXPECT_EQ(at(srv, "mtu"), PickleValue::of_int(262144));
  EXPECT_EQ(at(srv, "mode"), PickleValue::of_int(6));
  EXPECT_EQ(at(srv, "ifac_size"), PickleValue::of_int(128)) << "as the registry holds it";
  EXPECT_EQ(at(srv, "status"), PickleValue::of_bool(true));
  EXPECT_EQ(at(srv, "tx_queue_drops"), PickleValue::of_int(0));
  const PickleValue& spare = *interface_named(doc, "TCPServerInterface[idle]");
  // A server nobody is connected to shows 0 clients, unlike an interface that accepts none, where
  // the value is none.
  EXPECT_EQ(at(spare, "clients"), PickleValue::of_int(0));
  EXPECT_EQ(at(spare, "rxb"), PickleValue::of_int(0));
  EXPECT_EQ(at(spare, "mode"), PickleValue::of_int(1));
  EXPECT_EQ(at(spare, "ifac_size"), PickleValue::none());

  const PickleValue& up = *interface_named(doc, "uplink");
  EXPECT_DOUBLE_EQ(at(up, "airtime_short").number, 1.25);
  // Once an interface has radio figures, those not set show in three ways: airtime_long as 0.0,
  // cpu_temp as none, and last_rssi by having no key at all.
  EXPECT_EQ(at(up, "airtime_long"), PickleValue::of_float(0.0));
  EXPECT_EQ(at(up, "noise_floor"), PickleValue::of_int(-110));
  EXPECT_EQ(at(up, "cpu_temp"), PickleValue::none());
  EXPECT_EQ(at(up, "battery_state").text, "charging");
  EXPECT_EQ(at(up, "battery_percent"), PickleValue::of_int(80));
  EXPECT_EQ(up.find("last_rssi"), nullptr);
  EXPECT_EQ(at(up, "last_snr"), PickleValue::of_float(6.5));
  EXPECT_EQ(c1.find("airtime_short"), nullptr) << "no radio figures, no radio block";

  // With an empty registry the names come from the core alone and there are no parents.
  f.registry.interfaces.clear();
  // The designated uplink is a field of its own, so clearing the records does not clear it.
  f.registry.shared_instance_uplink.reset();
  const PickleValue bare = f.stats();
  // The five core interfaces remain; the two servers were known from the registry alone and go
  // with it.
  EXPECT_EQ(at(bare, "interfaces").items.size(), 5u);
  // Without its record this interface is typed by its core name, which says server, where the
  // registry had called it a client.
  EXPECT_EQ(at(*interface_named(bare, "tcp_server/1"), "type").text, "TCPServerInterface");
}

// A known kind settles the type, except that kind 0 looks at the name to tell a TCP server from a
// client. Kind 11 goes by the name, and gives the plain "Interface" when the name matches nothing.
// An unknown kind such as 200 ends up as a TCP client.
TEST(InterfaceStats, TypeNamesByKindAndName) {
  struct Case {
    std::uint8_t kind;
    const char* name;
    const char* type;
  };
  // Near misses mark where matching stops: "TCPServerX" is not a server and "AutoInterfac" or
  // "loca" match nothing, whereas "udp0" needs no separator after its prefix.
  const Case cases[] = {
      {0, "TCPServer", "TCPServerInterface"},
      {0, "tcp_server/1.2.3.4", "TCPServerInterface"},
      {0, "TCPServerX", "TCPClientInterface"},
      {1, "x", "UDPInterface"},
      {2, "x", "I2PInterface"},
      {3, "x", "SerialInterface"},
      {4, "x", "RNodeInterface"},
      {5, "x", "KISSInterface"},
      {6, "x", "LocalClientInterface"},
      {7, "x", "PipeInterface"},
      {8, "x", "ByteChannelInterface"},
      {9, "x", "AutoInterface"},
      {10, "x", "BLEInterface"},
      {12, "tcp_server", "TCPServerInterface"},
      {200, "x", "TCPClientInterface"},
      {11, "AutoInterface", "AutoInterface"},
      {11, "AutoInterfac", "Interface"},
      {11, "auto/peer", "AutoInterface"},
      {11, "tcp_client/x", "TCPClientInterface"},
      {11, "TCPClient", "TCPClientInterface"},
      {11, "TCPServer[a]", "TCPServerInterface"},
      {11, "udp0", "UDPInterface"},
      {11, "UDP", "UDPInterface"},
      {11, "local", "LocalClientInterface"},
      {11, "Local[x]", "LocalClientInterface"},
      {11, "loca", "Interface"},
      {11, "serial", "Interface"},
  };
  // The kind is cast to int for the message because a uint8_t would be streamed as a character.
  for (const Case& c : cases)
    EXPECT_EQ(interface_type_name(c.kind, c.name), c.type) << int(c.kind) << " " << c.name;
}

// Each step adds a slower candidate and expects the minimum to move: 9600 from the online
// interface, 4800 from a registry server, then 300 from a radio. The interface at 1200 is offline
// and has to stay out throughout, or the first two answers would be 1200.
TEST(InterfaceStats, LowestBitrateOverOnlineInterfacesAndParents) {
  Fixture f;
  auto& e = f.core.transport;
  // With no interface there is no lowest value, which is reported as nothing rather than as 0.
  EXPECT_EQ(lowest_interface_bitrate(f.core, f.live, f.registry), std::nullopt);

  e.interface_names = {{1, "Local[x]"}, {2, "slow"}, {3, "slower"}};
  AnnounceAirtime slow;
  slow.bitrate = 9600;
  e.announce_airtime[2] = slow;
  // The map already holds its own copy for interface 2, so changing the variable affects interface
  // 3 alone.
  slow.bitrate = 1200;
  e.announce_airtime[3] = slow;
  f.add_live(3, false);  // offline: left out
  f.add_live(2, true);
  EXPECT_EQ(lowest_interface_bitrate(f.core, f.live, f.registry), 9600u);

  interfaces::InterfaceRecord server;
  server.display_name = server.name = "srv";
  server.kind = "TCPServerInterface";
  // The server has no live handle and no core entry; its bitrate counts through the record alone.
  server.bitrate = 4800;
  f.registry.register_interface(10, server);
  EXPECT_EQ(lowest_interface_bitrate(f.core, f.live, f.registry), 4800u);

  e.interface_names[4] = "lora";
  e.interface_radio_timing[4].bitrate = 300;  // no handle: counted as online
  EXPECT_EQ(lowest_interface_bitrate(f.core, f.live, f.registry), 300u);
}

// `expires` is in milliseconds on the node's clock. Leaving out `next` makes a path heard
// directly, which the tables treat differently from one with a next hop.
PathEntry path_entry(InterfaceId iface, std::uint8_t hops, std::uint64_t expires,
                     std::optional<Hash16> next = std::nullopt) {
  return PathEntry{.random_blobs = {},
                   .expires = expires,
                   .interface = iface,
                   .next_hop = next,
                   .via_peer = std::nullopt,
                   .hops = hops};
}

TEST(TableAnswers, PathTableFiltersAndNames) {
  Fixture f;
  auto& e = f.core.transport;
  // The table holds no time of learning, so the timestamp is the expiry less this lifetime: 1500 s
  // - 1000 s = 500 s after the origin.
  e.settings.path_expiry_secs = 1000;
  e.interface_names[1] = "eth";
  Hash16 hop;
  hop.fill(0xEE);
  e.path_table.insert(dest(1), path_entry(1, 0, 1'500'000));
  // Interface 9 has no name in the core, so its row reads "unknown"; the row is kept.
  e.path_table.insert(dest(2), path_entry(9, 2, 2'000'000, hop));
  const double o = f.origin_unix();

  const PickleValue all = build_path_table(f.core, f.origin, std::nullopt);
  ASSERT_EQ(all.items.size(), 2u);
  const PickleValue& direct = all.items[0];
  EXPECT_EQ(at(direct, "hash"), PickleValue::of_bytes(bytes16(1)));
  EXPECT_EQ(at(direct, "via"), PickleValue::of_bytes(bytes16(1))) << "heard directly";
  EXPECT_EQ(at(direct, "interface").text, "eth");
  EXPECT_DOUBLE_EQ(at(direct, "expires").number, o + 1500.0);
  EXPECT_DOUBLE_EQ(at(direct, "timestamp").number, o + 500.0);
  EXPECT_EQ(keys_of(direct),
            (std::vector<std::string>{"expires", "hash", "hops", "interface", "timestamp", "via"}));
  EXPECT_EQ(at(all.items[1], "via"), PickleValue::of_bytes(bytes16(0xEE)));
  EXPECT_EQ(at(all.items[1], "interface").text, "unknown");

  // The limit is inclusive: 0 keeps the direct path, 2 keeps the one at exactly two hops as well,
  // and a negative limit matches nothing.
  EXPECT_EQ(build_path_table(f.core, f.origin, 0).items.size(), 1u);
  EXPECT_EQ(build_path_table(f.core, f.origin, 2).items.size(), 2u);
  EXPECT_TRUE(build_path_table(f.core, f.origin, -1).items.empty());
}

TEST(TableAnswers, RateTable) {
  Fixture f;
  // The fields are the last announce, the end of the block and the violations, with times in
  // milliseconds. An end of 0 means not blocked and stays 0.0, while a last announce of 0 is a
  // real time and is converted.
  f.core.transport.announce_rate_table.insert(dest(1), AnnounceRate{0, 0, 0});
  f.core.transport.announce_rate_table.insert(dest(2), AnnounceRate{2'000, 9'000, 3});
  const PickleValue rows = build_rate_table(f.core, f.origin);
  ASSERT_EQ(rows.items.size(), 2u);
  const double o = f.origin_unix();
  EXPECT_EQ(at(rows.items[0], "blocked_until"), PickleValue::of_float(0.0));
  EXPECT_DOUBLE_EQ(at(rows.items[0], "last").number, o) << "a stored 0 is the origin itself";
  EXPECT_EQ(at(rows.items[0], "timestamps"), PickleValue::of_list({}));
  EXPECT_DOUBLE_EQ(at(rows.items[1], "blocked_until").number, o + 9.0);
  EXPECT_DOUBLE_EQ(at(rows.items[1], "last").number, o + 2.0);
  EXPECT_EQ(at(rows.items[1], "rate_violations"), PickleValue::of_int(3));
  EXPECT_EQ(at(rows.items[1], "timestamps"), PickleValue::of_list({}));
}

// Three destinations of one identity registered and announced here, one announced by another
// node, and a cached packet that is no announce.
TEST(TableAnswers, IdentityTableFromTheAnnounceCache) {
  Fixture f;
  const NodeIdentity owner = NodeIdentity::generate();
  std::vector<DestinationHash> own;
  for (const char* aspect : {"one", "two", "three"}) {
    auto d = Destination::create(owner.identity(), Direction::In, DestinationType::Single, "fenra",
                                 std::vector<std::string>{aspect})
                 .value();
    own.push_back(d.hash);
    register_destination(f.core, std::move(d));
    // Announcing also puts the packet in this core's announce cache, which is where the identity
    // table takes its rows from.
    ASSERT_TRUE(announce_destination(f.core, own.back()).ok());
  }
  StdNodeCore other;
  const NodeIdentity stranger = NodeIdentity::generate();
  auto far = Destination::create(stranger.identity(), Direction::In, DestinationType::Single,
                                 "elsewhere", std::vector<std::string>{"app"})
                 .value();
  const DestinationHash far_hash = far.hash;
  register_destination(other, std::move(far));
  ASSERT_TRUE(announce_destination(other, far_hash).ok());
  auto& e = f.core.transport;
  // Copying the packet from the other core's cache stands for having heard it, without registering
  // the destination here. That leaves the row with an identity but no name.
  e.announce_cache.insert(far_hash, *other.transport.announce_cache.get(far_hash));
  // Forty bytes of 0xAB can't be read as an announce, so this entry must be skipped without
  // disturbing the other rows.
  e.announce_cache.insert(dest(0x00), std::vector<std::uint8_t>(40, 0xAB));
  Hash16 hop;
  hop.fill(0xEE);
  e.interface_names[1] = "eth";
  e.settings.path_expiry_secs = 1000;
  e.path_table.insert(own[0], path_entry(1, 0, 90'000'000));
  e.path_table.insert(far_hash, path_entry(4, 3, 90'000'000, hop));

  const PickleValue rows = build_identity_table(f.core, f.origin);
  ASSERT_EQ(rows.items.size(), 4u) << "the packet that is no announce has no row";
  // The identities are generated afresh on each run, so the hashes, and with them the row order,
  // are not predictable. The rows are looked up by destination instead of by position.
  std::map<DestinationHash, const PickleValue*> by_destination;
  for (const PickleValue& row : rows.items) {
    DestinationHash d;
    std::copy_n(at(row, "destination_hash").bytes.begin(), 16, d.bytes.begin());
    by_destination[d] = &row;
  }
  const Hash16 identity = owner.identity().hash();
  for (const DestinationHash& d : own) {
    const PickleValue& row = *by_destination.at(d);
    EXPECT_EQ(at(row, "identity_hash").bytes,
              std::vector<std::uint8_t>(identity.begin(), identity.end()));
    EXPECT_EQ(at(row, "name").kind, PickleValue::Kind::Str);
  }
  EXPECT_EQ(at(*by_destination.at(own[1]), "name").text, "fenra.two");
  const PickleValue& direct = *by_destination.at(own[0]);
  // Unlike the path table, which fills in the destination's own hash for a direct path, this table
  // leaves `via` empty.
  EXPECT_EQ(at(direct, "via"), PickleValue::none()) << "heard directly: no next hop";
  EXPECT_EQ(at(direct, "hops"), PickleValue::of_int(0));
  EXPECT_EQ(at(direct, "interface").text, "eth");
  // The expiry of 90,000 s less the 1000 s path lifetime gives 89,000 s after the origin.
  EXPECT_DOUBLE_EQ(at(direct, "last_seen").number, f.origin_unix() + 89'000.0)
      << "the path's expiry less its lifetime";
  // The third destination was announced but never given a path, so its row exists with all the
  // path columns empty.
  const PickleValue& pathless = *by_destination.at(own[2]);
  for (const char* k : {"hops", "interface", "via", "last_seen"})
    EXPECT_EQ(at(pathless, k), PickleValue::none()) << k;
  const PickleValue& stranger_row = *by_destination.at(far_hash);
  EXPECT_EQ(at(stranger_row, "name"), PickleValue::none()) << "not registered here";
  EXPECT_EQ(at(stranger_row, "via"), PickleValue::of_bytes(bytes16(0xEE)));
  EXPECT_EQ(at(stranger_row, "interface").text, "unknown");
  const Hash16 stranger_id = stranger.identity().hash();
  EXPECT_EQ(at(stranger_row, "identity_hash").bytes,
            std::vector<std::uint8_t>(stranger_id.begin(), stranger_id.end()));
}

// Ages are whole seconds, returned as floats: 100.9 s elapsed counts as 100, so a link established
// at 40 is 60.0 old. One established at 200, ahead of the clock, is held at 0.0. Links not yet
// established have no age.
TEST(TableAnswers, LinkTableStatesAgesAndInterfaces) {
  Fixture f;
  f.elapsed = std::chrono::milliseconds(100'900);  // 100 whole seconds
  f.core.transport.interface_names[1] = "eth";
  struct Case {
    std::uint8_t id;
    LinkState state;
    std::optional<std::uint64_t> established;
    std::optional<InterfaceId> iface;
    const char* word;
    PickleValue age;
    const char* iface_name;
  };
  const Case cases[] = {
      {1, LinkState::Pending, std::nullopt, std::nullopt, "pending", PickleValue::none(), ""},
      {2, LinkState::Handshake, std::nullopt, 1, "handshake", PickleValue::none(), "eth"},
      {3, LinkState::Active, 40, 7, "active", PickleValue::of_float(60.0), ""},
      {4, LinkState::Stale, 200, 1, "stale", PickleValue::of_float(0.0), "eth"},
      {5, LinkState::Closed, 100, std::nullopt, "closed", PickleValue::of_float(0.0), ""},
  };
  for (const Case& c : cases) {
    Link link;
    link.link_id.bytes.fill(c.id);
    link.destination_hash = dest(c.id + 0x10);
    link.state = c.state;
    link.established_at_s = c.established;
    link.attached_interface = c.iface;
    f.core.links.emplace(link.link_id, std::move(link));
  }
  const PickleValue rows = build_link_table(f.core);
  ASSERT_EQ(rows.items.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const PickleValue& row = rows.items[i];
    EXPECT_EQ(at(row, "link_id"), PickleValue::of_bytes(bytes16(c.id)));
    EXPECT_EQ(at(row, "destination_hash"), PickleValue::of_bytes(bytes16(c.id + 0x10)));
    EXPECT_EQ(at(row, "state").text, c.word);
    EXPECT_EQ(at(row, "age"), c.age) << c.word;
    EXPECT_EQ(at(row, "interface").text, c.iface_name) << c.word;
  }
}

// A stored discovery record with the fields the table cases leave alone.
DiscoveredInterface stored_record() {
  DiscoveredInterface r;
  r.type = "TCPServerInterface";
  r.name = "hub";
  r.transport_id = "aa";
  r.network_id = "bb";
  r.transport = true;
  return r;
}

// Both limits are inclusive: up to 86,400 s since last heard is available, up to 259,200 s is
// unknown, and half a second more is stale. A record heard 5 s in the future counts as fresh. The
// code falls with the status, so it can serve for sorting.
TEST(TableAnswers, DiscoveredInterfacesStatusAndOptionalKeys) {
  const double now = 1'000'000.0;
  struct Case {
    double age;
    const char* status;
    std::int64_t code;
  };
  const Case cases[] = {{0, "available", 1000},    {86400, "available", 1000},
                        {86400.5, "unknown", 100}, {259200, "unknown", 100},
                        {259200.5, "stale", 0},    {-5, "available", 1000}};
  std::vector<DiscoveredInterface> records;
  for (const Case& c : cases) {
    DiscoveredInterface r = stored_record();
    r.last_heard = now - c.age;
    records.push_back(r);
  }
  // The first record alone gets optional fields, so it can be compared with the second, which has
  // none. It ends up with two more keys, 20 against 18, while an unset latitude keeps its key with
  // the value none.
  records[0].port = 4242;
  records[0].latitude = 51.5;
  records[0].reachable_on = "hub.example";
  records[0].value = 17;
  records[0].heard_count = 3;
  const PickleValue rows = build_discovered_table(records, now);
  ASSERT_EQ(rows.items.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(at(rows.items[i], "status").text, cases[i].status) << cases[i].age;
    EXPECT_EQ(at(rows.items[i], "status_code"), PickleValue::of_int(cases[i].code)) << cases[i].age;
  }
  const PickleValue& full = rows.items[0];
  EXPECT_EQ(at(full, "port"), PickleValue::of_int(4242));
  EXPECT_EQ(at(full, "latitude"), PickleValue::of_float(51.5));
  EXPECT_EQ(at(full, "reachable_on").text, "hub.example");
  EXPECT_EQ(at(full, "value"), PickleValue::of_int(17));
  EXPECT_EQ(at(full, "heard_count"), PickleValue::of_int(3));
  // No stamp was set on the record, and the answer still carries 32 bytes for it.
  EXPECT_EQ(at(full, "stamp").bytes.size(), 32u);
  EXPECT_EQ(full.dict.size(), 20u);
  const PickleValue& bare = rows.items[1];
  EXPECT_EQ(bare.find("port"), nullptr) << "an absent port has no key at all";
  EXPECT_EQ(at(bare, "latitude"), PickleValue::none()) << "an absent latitude is none";
  EXPECT_EQ(bare.dict.size(), 18u);
  EXPECT_TRUE(build_discovered_table(std::vector<DiscoveredInterface>{}, now).items.empty());
}

TEST(TransportTables, FixedPartsWhateverTheRowsAsked) {
  StorageCaps caps;
  // An odd number, to show the rounding: the cap is split over the current and the previous packet
  // cache, and 1001 / 2 is reported as 500 for each.
  caps.packet_cache = 1001;
  Fixture f;
  // Replacing the core also drops the clock the fixture had set on it, so this test checks names,
  // sizes and capacities and no times.
  f.core = StdNodeCore(Fixture::settings(false), caps);
  KnownDestinations known;
  known[dest(1)] = {};
  known[dest(2)] = {};
  // With no rows asked for, the three fixed keys are still there and cover every collection and
  // table.
  const PickleValue none = build_transport_tables(f.core, f.origin, known, {});
  EXPECT_EQ(keys_of(none), (std::vector<std::string>{"collections", "rows_for", "table_sizes"}));
  EXPECT_TRUE(at(none, "rows_for").items.empty());
  const auto& collections = at(none, "collections").items;
  ASSERT_EQ(collections.size(), 22u);
  EXPECT_EQ(at(collections[0], "name").text, "packet_cache");
  EXPECT_EQ(at(collections[0], "capacity"), PickleValue::of_int(500));
  EXPECT_EQ(at(collections[1], "name").text, "packet_cache_prev");
  EXPECT_EQ(at(collections[1], "capacity"), PickleValue::of_int(500));
  EXPECT_EQ(at(collections[20], "name").text, "known_dest_use");
  EXPECT_EQ(at(collections[21], "name").text, "known_dest_entries");
  // These entries come from the `known` argument rather than from the core, and the map has no
  // limit, hence a capacity of none.
  EXPECT_EQ(at(collections[21], "entries"), PickleValue::of_int(2));
  EXPECT_EQ(at(collections[21], "capacity"), PickleValue::none());
  const auto& sizes = at(none, "table_sizes").items;
  std::vector<std::string> names;
  for (const auto& s : sizes) names.push_back(at(s, "name").text);
  EXPECT_EQ(names,
            (std::vector<std::string>{"path_table", "reverse_table", "link_table", "announce_table",
                                      "announce_cache", "tunnels", "local_links"}));

  // The tables are asked for in reverse order on purpose: rows_for repeats the request as given,
  // while the document's keys are sorted. All seven sizes are still listed, though two tables have
  // rows.
  const PickleValue some =
      build_transport_tables(f.core, f.origin, known, {"tunnels", "path_table"});
  EXPECT_EQ(keys_of(some), (std::vector<std::string>{"collections", "path_table", "rows_for",
                                                     "table_sizes", "tunnels"}));
  EXPECT_EQ(at(some, "rows_for"), PickleValue::of_list({PickleValue::of_str("tunnels"),
                                                        PickleValue::of_str("path_table")}));
  EXPECT_EQ(at(some, "table_sizes").items.size(), 7u);
}

// One dump over hand-filled tables. Interface 1 is named "eth" and the other ids used have no
// name, so each table can show both a known and an unknown interface. Times are stored in
// milliseconds from the origin and read back as Unix seconds.
TEST(TransportTables, RowsOfEveryTable) {
  Fixture f(true);
  auto& e = f.core.transport;
  e.interface_names[1] = "eth";
  const double o = f.origin_unix();

  PathEntry p = path_entry(1, 0, 5'000);
  RandomBlob older{}, newer{};
  // The emission time is a big-endian number in bytes 5 to 9 of a blob. A 5 in the last byte is 5,
  // and a 1 in the first is 256 to the fourth power, or 2^32. The path holds both and its row
  // shows 2^32; a path without blobs shows 0.
  older[9] = 5;
  newer[5] = 1;  // 2^32
  p.random_blobs = {newer, older};
  e.path_table.insert(dest(1), p);
  e.path_table.insert(dest(2), path_entry(9, 3, 6'000));
  // The fields are the time, the receiving interface and the outbound one. The larger key goes in
  // first, so that a row order by key differs from the order of insertion.
  e.reverse_table.insert(Hash16{9}, ReverseEntry{1'000, 1, 9});
  e.reverse_table.insert(Hash16{3}, ReverseEntry{2'000, 9, 1});
  LinkEntry relayed;
  relayed.destination_hash = dest(4);
  relayed.timestamp = 3'000;
  relayed.next_hop_interface = 1;
  relayed.receiving_interface = 8;
  relayed.proof_timeout = 4'000;
  relayed.remaining_hops = 2;
  relayed.hops = 1;
  relayed.validated = true;
  LinkId lid;
  lid.bytes.fill(0x44);
  e.link_table.insert(lid, relayed);
  // The first entry leaves the retransmit time and the attached interface unset, so they read
  // none. The copy sets both, and as interface 5 has no name it reads "unknown": an unset id and
  // an unnamed one stay distinguishable.
  AnnounceEntry waiting;
  waiting.raw = std::vector<std::uint8_t>(50, 1);
  waiting.received_at = 1'000;
  waiting.receiving_interface = 1;
  waiting.retries = 2;
  AnnounceEntry scheduled = waiting;
  scheduled.retransmit_timeout = 7'000;
  scheduled.attached_interface = 5;
  scheduled.block_rebroadcasts = true;
  e.announce_table.insert(dest(5), waiting);
  e.announce_table.insert(dest(6), scheduled);
  e.announce_cache.insert(dest(7), std::vector<std::uint8_t>(10, 0));
  e.announce_cache.insert(dest(8), std::vector<std::uint8_t>(20, 0));
  e.announce_cache.insert(dest(9), std::vector<std::uint8_t>(30, 0));
  // The use record holds the last use and whether the entry is retained. A last use of 0 means not
  // used and is shown as none, while 12,000 becomes 12 s after the origin. The third cached
  // announce has no record, and its last use is none too.
  e.known_dest_use.insert(dest(7), KnownDestUse{0, 1});
  e.known_dest_use.insert(dest(8), KnownDestUse{12'000, 0});
  TunnelEntry tunnel;
  tunnel.expires = 9'000;
  TunnelPath tp;
  tp.expires = 8'000;
  // A tunnel path keeps the moment it was associated, so its timestamp is that value, 0.5 s after
  // the origin, with no lifetime subtracted.
  tp.associated_at = 500;
  tp.hops = 1;
  tp.random_blobs = {older};
  tunnel.paths[dest(3)] = tp;
  Hash32 tid{};
  tid[0] = 0x33;
  e.tunnels[tid] = tunnel;

  const std::vector<std::string> all{"path_table",     "reverse_table",  "link_table",
                                     "announce_table", "announce_cache", "tunnels",
                                     "local_links"};
  const PickleValue dump = build_transport_tables(f.core, f.origin, {}, all);
  // The three fixed keys plus one for each of the seven tables asked for.
  EXPECT_EQ(dump.dict.size(), 10u);

  const auto& paths = at(dump, "path_table").items;
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(at(paths[0], "via"), at(paths[0], "hash"));
  EXPECT_EQ(at(paths[0], "announce_emitted"), PickleValue::of_int(std::int64_t{1} << 32));
  EXPECT_EQ(at(paths[0], "interface").text, "eth");
  EXPECT_EQ(at(paths[1], "announce_emitted"), PickleValue::of_int(0));
  EXPECT_EQ(at(paths[1], "interface").text, "unknown");

  const auto& reverse = at(dump, "reverse_table").items;
  ASSERT_EQ(reverse.size(), 2u);
  EXPECT_EQ(at(reverse[0], "hash").bytes.at(0), 3) << "in key order";
  EXPECT_EQ(at(reverse[0], "receiving_interface").text, "unknown");
  EXPECT_EQ(at(reverse[0], "outbound_interface").text, "eth");
  EXPECT_DOUBLE_EQ(at(reverse[0], "timestamp").number, o + 2.0);

  const auto& links = at(dump, "link_table").items;
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(keys_of(links[0]),
            (std::vector<std::string>{"destination_hash", "hops", "link_id", "next_hop_interface",
                                      "proof_timeout", "receiving_interface", "remaining_hops",
                                      "timestamp", "validated"}));
  EXPECT_EQ(at(links[0], "next_hop_interface").text, "eth");
  EXPECT_EQ(at(links[0], "receiving_interface").text, "unknown");
  EXPECT_EQ(at(links[0], "validated"), PickleValue::of_bool(true));
  EXPECT_DOUBLE_EQ(at(links[0], "proof_timeout").number, o + 4.0);

  const auto& announces = at(dump, "announce_table").items;
  ASSERT_EQ(announces.size(), 2u);
  EXPECT_EQ(at(announces[0], "retransmit_timeout"), PickleValue::none());
  EXPECT_EQ(at(announces[0], "attached_interface"), PickleValue::none());
  EXPECT_EQ(at(announces[0], "packet_length"), PickleValue::of_int(50));
  EXPECT_DOUBLE_EQ(at(announces[1], "retransmit_timeout").number, o + 7.0);
  EXPECT_EQ(at(announces[1], "attached_interface").text, "unknown");
  EXPECT_EQ(at(announces[1], "block_rebroadcasts"), PickleValue::of_bool(true));
  EXPECT_EQ(at(announces[1], "retries"), PickleValue::of_int(2));

  const auto& cache = at(dump, "announce_cache").items;
  ASSERT_EQ(cache.size(), 3u);
  EXPECT_EQ(at(cache[0], "retained"), PickleValue::of_bool(true));
  EXPECT_EQ(at(cache[0], "last_used"), PickleValue::none());
  EXPECT_EQ(at(cache[1], "retained"), PickleValue::of_bool(false));
  EXPECT_DOUBLE_EQ(at(cache[1], "last_used").number, o + 12.0);
  EXPECT_EQ(at(cache[2], "last_used"), PickleValue::none()) << "no usage state";
  EXPECT_EQ(at(cache[2], "packet_length"), PickleValue::of_int(30));

  const auto& tunnels = at(dump, "tunnels").items;
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(at(tunnels[0], "tunnel_id").bytes.size(), 32u);
  EXPECT_EQ(at(tunnels[0], "interface"), PickleValue::none()) << "a voided tunnel";
  const PickleValue& tpath = at(tunnels[0], "paths").items.at(0);
  EXPECT_EQ(at(tpath, "via"), at(tpath, "hash"));
  EXPECT_EQ(at(tpath, "announce_emitted"), PickleValue::of_int(5));
  EXPECT_DOUBLE_EQ(at(tpath, "timestamp").number, o + 0.5);

  // The node's own links, kept apart from the relayed ones in link_table, come through the same
  // builder as the separate link answer. This core has none, so both lists are empty.
  EXPECT_EQ(at(dump, "local_links"), build_link_table(f.core));
  // Collected by name, so this comparison checks the counts and leaves the order of the list
  // aside.
  std::map<std::string, std::int64_t> sizes;
  for (const auto& s : at(dump, "table_sizes").items)
    sizes[at(s, "name").text] = at(s, "entries").integer;
  EXPECT_EQ(sizes, (std::map<std::string, std::int64_t>{{"announce_cache", 3},
                                                        {"announce_table", 2},
                                                        {"link_table", 1},
                                                        {"local_links", 0},
                                                        {"path_table", 2},
                                                        {"reverse_table", 2},
                                                        {"tunnels", 1}}));
}

// The origin's Unix time is the wall clock less the time elapsed: 1000 - 2.5 = 997.5. An origin
// ahead of the clock counts as no time elapsed, giving 1000. A wall clock before 1970 is taken as
// 0, so -10 gives 0 - 2.5 = -2.5 and not -12.5.
TEST(DictValues, UnixTimeOfTheOrigin) {
  struct Case {
    std::chrono::milliseconds elapsed;
    std::chrono::seconds origin_after_start;
    double wall;
    double unix;
  };
  const Case cases[] = {
      {std::chrono::milliseconds(2'500), std::chrono::seconds(0), 1000.0, 997.5},
      {std::chrono::milliseconds(0), std::chrono::seconds(5), 1000.0, 1000.0},   // ahead
      {std::chrono::milliseconds(2'500), std::chrono::seconds(0), -10.0, -2.5},  // before 1970
  };
  for (const Case& c : cases) {
    Fixture f;
    f.elapsed = c.elapsed;
    f.wall = c.wall;
    f.origin.instant = f.start + c.origin_after_start;
    EXPECT_DOUBLE_EQ(instant_to_unix_seconds(f.origin), c.unix) << c.wall;
  }
  // An instant alone reads the system's clocks.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const double expected = std::chrono::duration<double>(now).count() - 60.0;
  // A bare time point converts to a ClockOrigin that reads the real clocks. The two clocks are
  // read at slightly different moments, so the check allows 5 s either way.
  const ClockOrigin minute_ago = Clock::now() - std::chrono::seconds(60);
  EXPECT_NEAR(instant_to_unix_seconds(minute_ago), expected, 5.0);
}

// Keys sort by kind first, none before integers before strings, and then by value. The repeated
// "b" is kept once with its later value 4, so five pairs become four.
TEST(DictValues, OrderedByKeyLaterValueWins) {
  const PickleValue d = build_dict_value({{PickleValue::of_str("b"), PickleValue::of_int(1)},
                                          {PickleValue::of_int(5), PickleValue::of_int(2)},
                                          {PickleValue::of_str("a"), PickleValue::of_int(3)},
                                          {PickleValue::of_str("b"), PickleValue::of_int(4)},
                                          {PickleValue::none(), PickleValue::of_int(5)}});
  ASSERT_EQ(d.dict.size(), 4u);
  EXPECT_EQ(d.dict[0].first, PickleValue::none());
  EXPECT_EQ(d.dict[1].first, PickleValue::of_int(5));
  EXPECT_EQ(d.dict[2].first, PickleValue::of_str("a"));
  EXPECT_EQ(d.dict[3], (std::pair{PickleValue::of_str("b"), PickleValue::of_int(4)}));
  // The largest unsigned value doesn't fit a signed 64-bit integer, so it becomes a big integer.
  // Its bytes are little-endian two's complement: eight of 0xFF alone would read as -1, and the
  // zero byte at the end keeps it positive.
  EXPECT_EQ(count_value(UINT64_MAX).kind, PickleValue::Kind::BigInt);
  EXPECT_EQ(count_value(UINT64_MAX).big,
            (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}));
}

}  // namespace
}  // namespace bravindle::driver
