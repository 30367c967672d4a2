// The inbound, announce and data-packet handlers' diagnostic events as a subscriber receives
// them: level, target, the message or key, and the names of the further fields, in the order
// the handler emits them.

#include <gtest/gtest.h>

#include "bravindle/core/announce.hpp"
#include "bravindle/core/destination.hpp"
#include "bravindle/core/transport.hpp"
#include "fixtures.hpp"
#include "transport_fixtures.hpp"

namespace bravindle {
namespace {

using namespace bravindle::test;
namespace log = fenra::base::log;

constexpr std::uint64_t kEmission = 1'800'000'000;

struct Seen {
  log::Level level;
  std::string target;
  std::string head;  // the message, or the key of a structured event
  std::vector<std::string> fields;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  os << log::level_name(s.level) << " " << s.target << " [" << s.head << "]";
  for (const auto& f : s.fields) os << " " << f;
  return os;
}

std::vector<Seen> seen(const log::Capture& capture) {
  std::vector<Seen> out;
  for (const auto& e : capture.events()) {
    Seen s{e.level, e.target, e.message, {}};
    std::size_t first = 0;
    if (e.message.empty() && !e.fields.empty() && e.fields[0].name == "event") {
      s.head = e.fields[0].value.value_or("");
      first = 1;
    }
    for (std::size_t i = first; i < e.fields.size(); ++i) s.fields.push_back(e.fields[i].name);
    out.push_back(std::move(s));
  }
  return out;
}

// Drops the intake's own lines (the incoming-packet trace and PKT_RX), which are not the
// announce handler's.
std::vector<Seen> handler_events(const log::Capture& capture) {
  std::vector<Seen> out;
  for (auto& s : seen(capture)) {
    if (s.head == "PKT_RX" || s.head.starts_with("incoming packet ")) continue;
    out.push_back(std::move(s));
  }
  return out;
}

TEST(TransportHandlerEvents, AnnounceHandlerEventsInOrder) {
  const std::string tid = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
  struct Case {
    const char* name;
    // Prepares the engine and returns the frame to feed on interface 2 ("wire").
    std::function<std::vector<std::uint8_t>(TransportEngine&, Destination&)> setup;
    std::function<std::vector<Seen>(const std::string& dest)> expected;
  };
  const auto T = log::Level::kTrace;
  const auto D = log::Level::kDebug;
  const std::string tr = "bravindle_core::transport";
  const auto received = [&](const std::string& dest, unsigned hops) {
    return std::vector<Seen>{
        {D, tr,
         "received announce dest=<" + dest + "> iface=wire hops=" + std::to_string(hops) +
             " path_response=false",
         {}},
        {D, tr, "ANN_RX", {"dst", "hops", "iface", "path_response"}}};
  };
  const auto learned = [&](std::vector<Seen> v, const std::string& dest, const std::string& where,
                           unsigned hops) {
    v.push_back({D, tr, "PATH_ADD",
                 {"dst", "hops", "iface", "next_hop", "source", "reason", "ok", "table_len"}});
    v.push_back({D, tr,
                 "Destination <" + dest + "> is now " + std::to_string(hops) + " hops away " +
                     where + " on wire",
                 {}});
    v.push_back({D, tr, "announce rebroadcast decision",
                 {"dest", "hops", "transport", "from_local", "is_path_response", "rate_blocked",
                  "rate_limited", "should_rebroadcast"}});
    return v;
  };
  const std::vector<Case> cases = {
      {"new destination, direct",
       [](TransportEngine&, Destination& d) { return announce_frame(d, kEmission, 1, 0); },
       [&](const std::string& dest) {
         auto v = learned(received(dest, 1), dest, "(direct)", 1);
         v.push_back({D, tr,
                      "announce queued for rebroadcast dest=<" + dest +
                          "> hops=1 retransmit_at_ms=Some(2196) retries=0",
                      {}});
         return v;
       }},
      {"new destination, via a transport node",
       [&](TransportEngine&, Destination& d) {
         Packet p = build_announce(d, scripted(std::vector<std::uint8_t>(16, 1)), 0, kEmission,
                                   std::nullopt)
                        .value();
         p.header_type = HeaderType::Header2;
         p.transport_type = TransportType::Transport;
         p.transport_id = h16(tid);
         p.hops = 2;
         std::vector<std::uint8_t> out(MTU);
         out.resize(pack_packet(p, out).value());
         return out;
       },
       [&](const std::string& dest) {
         auto v = learned(received(dest, 3), dest, "via <" + tid + ">", 3);
         v.push_back({D, tr,
                      "announce queued for rebroadcast dest=<" + dest +
                          "> hops=3 retransmit_at_ms=Some(2196) retries=0",
                      {}});
         return v;
       }},
      {"replayed random hash",
       [](TransportEngine& e, Destination& d) {
         EXPECT_TRUE(feed(e, 1, announce_frame(d, kEmission, 1, 0)).ok());
         return announce_frame(d, kEmission, 1, 3);
       },
       [&](const std::string& dest) {
         auto v = received(dest, 4);
         v.push_back({T, tr, "Dropped announce, random hash already seen (replay)", {"dest"}});
         return v;
       }},
      {"worse path, same emission",
       [](TransportEngine& e, Destination& d) {
         EXPECT_TRUE(feed(e, 1, announce_frame(d, kEmission, 1, 0)).ok());
         return announce_frame(d, kEmission, 2, 4);
       },
       [&](const std::string& dest) {
         auto v = received(dest, 5);
         v.push_back({T, tr,
                      "Valid announce for <" + dest +
                          "> 5 hops away on wire, but path not updated (current path is equal "
                          "or better)",
                      {}});
         return v;
       }},
      {"over the hop limit",
       [](TransportEngine& e, Destination& d) {
         return announce_frame(d, kEmission, 1, e.settings.max_hops);
       },
       [&](const std::string& dest) {
         auto v = received(dest, 129);
         v.push_back({D, tr, "Dropped announce, hops exceed max_hops", {"dest", "hops", "max_hops"}});
         return v;
       }},
      {"echo of an own destination",
       [](TransportEngine& e, Destination& d) {
         e.local_destinations.insert(d.hash.bytes);
         return announce_frame(d, kEmission, 1, 1);
       },
       [&](const std::string&) {
         return std::vector<Seen>{
             {T, tr, "Dropped announce for own destination (echo)", {"dest"}}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Destination d = Destination::create(identity_of(0x31), Direction::In,
                                        DestinationType::Single, "fenra",
                                        std::vector<std::string>{"mesh"})
                        .value();
    TransportEngine e(settings(true));
    auto now = drive_clock(e, 2000);
    e.interface_names[1] = "radio";
    e.interface_names[2] = "wire";
    const auto frame = c.setup(e, d);
    log::Level previous = log::level();
    log::set_level(log::Level::kTrace);
    log::Capture capture;
    ASSERT_TRUE(feed(e, 2, frame).ok());
    log::set_level(previous);
    const auto got = handler_events(capture);
    const auto want = c.expected(to_hex(d.hash.bytes));
    EXPECT_EQ(got, want);
  }
}


// True when `want` occurs in `got` in order (other events may come between).
bool in_order(const std::vector<Seen>& got, const std::vector<Seen>& want) {
  std::size_t k = 0;
  for (const auto& g : got) {
    if (k < want.size() && g == want[k]) ++k;
  }
  return k == want.size();
}

TEST(TransportHandlerEvents, DataHandlerEventsInOrder) {
  const auto T = log::Level::kTrace;
  const auto D = log::Level::kDebug;
  const std::string tr = "bravindle_core::transport";
  const std::string pkt = "bravindle_core::pkt";
  const std::vector<std::string> pkt_tx{"ph", "iface", "hops", "len"};
  const auto link_entry = [](TransportEngine& e) {
    LinkEntry l;
    l.destination_hash = dest(kDest);
    l.next_hop_interface = 1;
    l.receiving_interface = 2;
    l.remaining_hops = 1;
    l.hops = 1;
    l.validated = true;
    e.link_table.insert(LinkId{h16(kDest)}, l);
  };
  struct Case {
    const char* name;
    InterfaceId in;
    std::function<std::vector<std::uint8_t>(TransportEngine&)> setup;
    std::vector<Seen> want;
  };
  const std::vector<Case> cases = {
      {"relayed by the path table", 2,
       [](TransportEngine& e) {
         PathEntry p;
         p.interface = 1;
         p.hops = 2;
         p.next_hop = h16(kOtherId);
         p.expires = 999'999'999;
         e.path_table.insert(dest(kDest), p);
         return frame("50", "00", kOwnId, kDest, "00", kBody);
       },
       {{T, tr, "Data packet for <" + kDest + "> forwarding via path table", {}},
        {D, pkt, "PKT_TX", pkt_tx}}},
      {"another transport node addressed", 2,
       [](TransportEngine&) { return frame("50", "00", kOtherId, kDest, "00", kBody); },
       {{T, tr,
         "Dropped packet for <" + kDest + "> on wire, transport ID mismatch: transport_id=<" +
             kOtherId + "> expected=<" + kOwnId + ">",
         {}}}},
      {"overheard", 2, [](TransportEngine&) { return frame("00", "00", "", kDest, "00", kBody); },
       {{T, tr,
         "Ignoring overheard data packet for <" + kDest +
             "> on wire, no transport header addresses us",
         {}}}},
      {"link data through the link table", 2,
       [&](TransportEngine& e) {
         link_entry(e);
         return frame("0c", "00", "", kDest, "00", kBody);
       },
       {{T, tr, "Data packet for <" + kDest + "> forwarding via link table to radio", {}},
        {D, pkt, "PKT_TX", pkt_tx}}},
      {"link data from neither side", 3,
       [&](TransportEngine& e) {
         link_entry(e);
         return frame("0c", "00", "", kDest, "00", kBody);
       },
       {{T, tr, "Dropped data packet for <" + kDest + "> on client, unknown link direction",
         {}}}},
      {"plain broadcast from the network", 2,
       [](TransportEngine& e) {
         e.local_client_interfaces.insert(3);
         return frame("08", "00", "", kDest, "00", kBody);
       },
       {{D, tr, "Plain broadcast from wire for <" + kDest + ">, forwarding to local clients", {}},
        {D, pkt, "PKT_TX", pkt_tx}}},
      {"plain broadcast from a local client", 3,
       [](TransportEngine& e) {
         e.local_client_interfaces.insert(3);
         return frame("08", "00", "", kDest, "00", kBody);
       },
       {{D, tr, "Plain broadcast from local client on client, forwarding to all interfaces", {}}}},
      {"local destination", 2,
       [](TransportEngine& e) {
         e.local_destinations.insert(h16(kDest));
         return frame("00", "00", "", kDest, "00", kBody);
       },
       {{D, tr, "Data packet for <" + kDest + "> delivered to local destination on wire", {}},
        {D, tr, "PKT_LOCAL", {"dst", "iface", "matched"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportEngine e(settings(true));
    auto now = drive_clock(e, 2000);
    e.interface_names[1] = "radio";
    e.interface_names[2] = "wire";
    e.interface_names[3] = "client";
    const auto f = c.setup(e);
    log::Level previous = log::level();
    log::set_level(log::Level::kTrace);
    log::Capture capture;
    ASSERT_TRUE(feed(e, c.in, f).ok());
    log::set_level(previous);
    const auto got = seen(capture);
    EXPECT_TRUE(in_order(got, c.want)) << ::testing::PrintToString(got);
  }
}


TEST(TransportHandlerEvents, InboundHandlerEventsInOrder) {
  const auto T = log::Level::kTrace;
  const auto D = log::Level::kDebug;
  const std::string tr = "bravindle_core::transport";
  const std::string pkt = "bravindle_core::pkt";
  const std::vector<std::string> pkt_drop{"ph", "dst", "type", "hops", "iface_in", "reason"};
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> frames;  // fed in order on "wire"
    std::vector<Seen> want;                         // among the last frame's events
    const char* drop_reason;                        // of its PKT_DROP, when it has one
  };
  const std::vector<Case> cases = {
      {"announce to a PLAIN destination",
       {frame("09", "00", "", kDest, "00", kBody)},
       {{T, tr, "Dropped invalid PLAIN/GROUP announce for <" + kDest + "> on wire", {}},
        {D, pkt, "PKT_DROP", pkt_drop}},
       "invalid-announce"},
      {"PLAIN packet that did not arrive direct",
       {frame("08", "03", "", kDest, "00", kBody)},
       {{T, tr, "Dropped PLAIN/GROUP packet for <" + kDest + "> on wire, hops=4, not direct", {}},
        {D, pkt, "PKT_DROP", pkt_drop}},
       "plain-group-multihop"},
      {"duplicate LRPROOF",
       {frame("0f", "00", "", kDest, "ff", kBody), frame("0f", "00", "", kDest, "ff", kBody)},
       {{D, tr, "Dropped duplicate LRPROOF for <" + kDest + "> on wire", {}},
        {D, pkt, "DEDUP_DROP", {"ph", "dst", "iface", "type", "context"}}},
       nullptr},
      {"link request for a destination without a path",
       {frame("52", "00", kOwnId, kDest, "00", std::string(128, 'a'))},
       {{D, tr, "Link request for <" + kDest + "> on wire, no path known, dropping", {}},
        {D, pkt, "PKT_DROP", pkt_drop}},
       "no-path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportEngine e(settings(true));
    auto now = drive_clock(e, 2000);
    e.interface_names[2] = "wire";
    for (std::size_t k = 0; k + 1 < c.frames.size(); ++k) (void)feed(e, 2, c.frames[k]);
    log::Level previous = log::level();
    log::set_level(log::Level::kTrace);
    log::Capture capture;
    (void)feed(e, 2, c.frames.back());
    log::set_level(previous);
    const auto got = seen(capture);
    EXPECT_TRUE(in_order(got, c.want)) << ::testing::PrintToString(got);
    if (!c.drop_reason) continue;
    std::vector<std::string> reasons;
    for (const auto& ev : capture.events()) {
      if (ev.fields.empty() || ev.fields[0].value != "PKT_DROP") continue;
      for (const auto& f : ev.fields) {
        if (f.name == "reason") reasons.push_back(f.value.value_or(""));
      }
    }
    EXPECT_EQ(reasons, std::vector<std::string>{c.drop_reason});
  }
}

}  // namespace
}  // namespace bravindle
