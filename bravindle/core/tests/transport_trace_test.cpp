// The engine's diagnostic events under target filters: the per-packet trace switches on and
// off by itself, and the engine's values are written in their fixed forms.

#include <gtest/gtest.h>

#include "bravindle/core/transport.hpp"
#include "transport_fixtures.hpp"

namespace bravindle {
namespace {

using namespace bravindle::test;
namespace log = fenra::base::log;

// Installs a filter for its life and keeps every event that passes it.
class FilteredLog {
 public:
  explicit FilteredLog(std::string_view filter) : previous_(log::level()) {
    EXPECT_TRUE(log::set_filter(filter));
  }
  ~FilteredLog() { log::set_level(previous_); }
  std::vector<log::Event> events() const { return capture_.events(); }
  // The `event` key of each structured event, or the message of each plain one.
  std::vector<std::string> heads() const {
    std::vector<std::string> out;
    for (const auto& e : capture_.events()) {
      if (e.message.empty() && !e.fields.empty() && e.fields[0].value) {
        out.push_back(*e.fields[0].value);
      } else {
        out.push_back(e.message);
      }
    }
    return out;
  }

 private:
  log::Level previous_;
  log::Capture capture_;
};

bool has(const std::vector<std::string>& v, std::string_view prefix) {
  return std::any_of(v.begin(), v.end(),
                     [&](const std::string& s) { return s.starts_with(prefix); });
}

// A relayed data packet for a destination without a path, and a duplicate of another.
void drive(TransportEngine& e) {
  ASSERT_TRUE(feed(e, 1, frame("50", "00", kOwnId, kDest, "00", kBody)).ok());
  const auto plain = frame("08", "00", "", kOtherId, "00", kBody);
  ASSERT_TRUE(feed(e, 7, plain).ok());
  ASSERT_TRUE(feed(e, 7, plain).ok());
}

TEST(TransportTrace, PacketTraceAndEngineMessagesFilterApart) {
  {
    TransportEngine e(settings(true));
    FilteredLog only_packets("error,bravindle_core::pkt=debug");
    EXPECT_TRUE(packet_trace_enabled());
    drive(e);
    const auto heads = only_packets.heads();
    EXPECT_TRUE(has(heads, "PKT_RX"));
    EXPECT_TRUE(has(heads, "PKT_DROP"));
    EXPECT_TRUE(has(heads, "DEDUP_DROP"));
    EXPECT_FALSE(has(heads, "PATH_LOOKUP"));
    EXPECT_FALSE(has(heads, "Cannot forward packet"));
    for (const auto& ev : only_packets.events()) EXPECT_EQ(ev.target, "bravindle_core::pkt");
  }
  {
    TransportEngine e(settings(true));
    FilteredLog only_engine("error,bravindle_core::transport=debug");
    EXPECT_FALSE(packet_trace_enabled());
    drive(e);
    const auto heads = only_engine.heads();
    EXPECT_TRUE(has(heads, "PATH_LOOKUP"));
    EXPECT_TRUE(has(heads, "Cannot forward packet for <" + kDest + ">, no path known, dropping"));
    EXPECT_FALSE(has(heads, "PKT_"));
    EXPECT_FALSE(has(heads, "DEDUP_DROP"));
  }
}

TEST(TransportTrace, ValuesAreWrittenInTheirFixedForms) {
  TransportEngine e(settings(true));
  e.interface_names[1] = "eth0";
  FilteredLog packets("error,bravindle_core::pkt=debug");
  // Destination bytes 0..15, an unnamed context byte, arriving twice on an unnamed interface.
  const std::string counting = "000102030405060708090a0b0c0d0e0f";
  const auto f = frame("08", "00", "", counting, "c8", kBody);
  ASSERT_TRUE(feed(e, 7, f).ok());
  ASSERT_TRUE(feed(e, 7, f).ok());
  ASSERT_TRUE(feed(e, 1, frame("50", "00", kOwnId, kDest, "00", kBody)).ok());

  std::map<std::string, std::map<std::string, std::string>> by_key;
  for (const auto& ev : packets.events()) {
    std::map<std::string, std::string> fields;
    for (const auto& fl : ev.fields) fields[fl.name] = fl.value.value_or("");
    by_key[fields["event"] + "@" + fields["iface"] + fields["iface_in"]] = fields;
  }
  const auto& dedup = by_key.at("DEDUP_DROP@iface:7");
  EXPECT_EQ(dedup.at("dst"), counting);
  EXPECT_EQ(dedup.at("context"), "Unknown(200)");
  EXPECT_EQ(dedup.at("type"), "Data");
  EXPECT_EQ(dedup.at("ph"), to_hex(hash_prefix(full_packet_hash(f))));
  const auto& drop = by_key.at("PKT_DROP@eth0");
  EXPECT_EQ(drop.at("reason"), "no-path");
  EXPECT_EQ(drop.at("hops"), "1");
}

}  // namespace
}  // namespace bravindle
