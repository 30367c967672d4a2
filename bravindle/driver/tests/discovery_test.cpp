// Interface discovery: the record files under <storage>/discovery/interfaces (their bytes, the
// reader's forms, ageing, order and corrupt files), the advertisement a node builds of its own
// sections, and the receiving side that turns a heard advertisement into a record.

#include "bravindle/driver/discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "bravindle/core/destination.hpp"
#include "bravindle/core/identity.hpp"
#include "bravindle/core/msgpack.hpp"
#include "bravindle/core/node.hpp"
#include "bravindle/core/node_driver.hpp"
#include "bravindle/core/sync_ext.hpp"
#include "bravindle/core/token.hpp"
#include "bravindle/lxmf/stamp.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fixtures.hpp"

namespace bravindle::driver::test {
namespace {

namespace fs = std::filesystem;
using interfaces::InterfaceConfig;

// The store, the status codes and the hearing side all take the time as a parameter, so the tests
// age records against this fixed moment. As a whole number it is exact in a double, and limits
// such as kNow - 604800 can be hit to the second.
constexpr double kNow = 1'700'000'000.0;

// A file that can't be opened yields an empty vector and no error.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Truncating matters where a test rewrites a file with fewer bytes, as the old tail would
// otherwise survive. The stream does not create directories, so the records directory must exist
// before a test writes into it.
void write_bytes(const fs::path& p, std::span<const std::uint8_t> b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The tag fills the whole discovery_hash, and that hash names the file, so two records with the
// same tag share one file and the later put replaces the earlier. One time serves as received,
// discovered and last_heard; tests that need them apart change the result.
DiscoveredInterface record(std::string type, std::uint8_t tag, double last_heard,
                           std::uint32_t value = 0) {
  DiscoveredInterface r;
  r.type = std::move(type);
  r.name = "iface " + std::to_string(tag);
  r.transport_id = std::string(32, 'a');
  r.network_id = std::string(32, 'b');
  r.received = r.discovered = r.last_heard = last_heard;
  r.stamp.fill(0x11);
  r.discovery_hash.fill(tag);
  r.value = value;
  r.transport = true;
  return r;
}

// Level and text must both match, so an info or debug line with the same words is not counted.
std::vector<std::string> warn_lines(const fenra::base::log::Capture& log, std::string_view has) {
  std::vector<std::string> out;
  for (const auto& e : log.events())
    if (e.level == fenra::base::log::Level::kWarn && e.message.find(has) != std::string::npos)
      out.push_back(e.message);
  return out;
}
// Debug lines kept for the life of the guard.
struct DebugLevel {
  // The member initializer runs before the constructor body, so the old level is saved before it
  // is changed. The destructor puts it back on every way out of the test, a failed ASSERT
  // included, and later tests do not inherit debug logging.
  fenra::base::log::Level previous = fenra::base::log::level();
  DebugLevel() { fenra::base::log::set_level(fenra::base::log::Level::kDebug); }
  ~DebugLevel() { fenra::base::log::set_level(previous); }
};

// Unlike warn_lines this accepts a line of any level and looks at the message alone, not at its
// target.
bool logged(const fenra::base::log::Capture& log, std::string_view text) {
  for (const auto& e : log.events())
    if (e.message.find(text) != std::string::npos) return true;
  return false;
}

// A hand-written record map: `entries` pairs of fixstr key and raw value bytes.
std::vector<std::uint8_t> map_of(
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& entries) {
  // The one-byte map header has room for a count up to 15. The tests stay below that: nine
  // required entries plus at most one give 0x80 | 10 = 0x8A, whereas 16 entries would give 0x90,
  // an array header.
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(0x80 | entries.size())};
  for (const auto& [k, v] : entries) {
    msgpack_write_str(out, k);
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}
std::vector<std::uint8_t> str(std::string_view s) {
  std::vector<std::uint8_t> out;
  msgpack_write_str(out, s);
  return out;
}
std::vector<std::uint8_t> bin32(std::uint8_t fill) {
  // 0xC4 opens a binary value with a one-byte length, and 0x20 is 32, the size of both the stamp
  // and the discovery_hash.
  std::vector<std::uint8_t> out{0xC4, 0x20};
  out.insert(out.end(), 32, fill);
  return out;
}
// MessagePack stores a float 64 as 0xCB and eight bytes, highest first, so the shift runs from 56
// down to 0 whatever the byte order of the host. For 100.5 the output is CB 40 59 20 00 00 00 00
// 00.
std::vector<std::uint8_t> f64(double v) {
  std::vector<std::uint8_t> out{0xCB};
  const auto bits = std::bit_cast<std::uint64_t>(v);
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(bits >> s));
  return out;
}
// A map the reader accepts as it stands, from which cases remove a key or to which they add one.
// The single bytes are complete values too: 0xC3 is true and 0x05 is the integer 5.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> required_entries() {
  return {{"received", f64(100.5)},    {"type", str("TCPServerInterface")},
          {"transport", {0xC3}},       {"name", str("n")},
          {"stamp", bin32(1)},         {"value", {0x05}},
          {"transport_id", str("t")},  {"network_id", str("w")},
          {"discovery_hash", bin32(2)}};
}

TEST(DiscoveredRecordFile, WritesMap16WithFixstrKeysInItsOrderAndReadsItBack) {
  DiscoveredInterface r = record("TCPServerInterface", 7, kNow, 300);
  r.reachable_on = "10.0.0.1";
  r.port = 4242;
  r.latitude = 1.5;
  r.heard_count = 3;
  r.hops = 2;
  const auto bytes = encode_discovered_interface(r);
  // Map 16 even for 18 entries (16 always, reachable_on and port), keys as fixstr.
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_EQ(bytes[0], 0xDE);
  EXPECT_EQ(bytes[1], 0x00);
  EXPECT_EQ(bytes[2], 18);
  EXPECT_EQ(bytes[3], 0xA4);  // "type"
  std::vector<std::string> keys;
  // The cursor starts behind the three header bytes, and each turn reads one key and steps over
  // its value. Landing exactly on the end afterwards shows that the count in the header matches
  // the entries and that no bytes follow them.
  std::size_t cursor = 3;
  for (int i = 0; i < 18; ++i) {
    keys.push_back(*msgpack_read_text(bytes, cursor));
    ASSERT_TRUE(skip_msgpack_value(bytes, cursor, 4));
  }
  EXPECT_EQ(cursor, bytes.size());
  // The test sets no longitude and no height, yet both keys are expected: an unset position is
  // written out, while reachable_on and port take part only because they were given.
  const std::vector<std::string> order = {
      "type",         "transport",  "name",           "received",   "stamp",      "value",
      "transport_id", "network_id", "hops",           "latitude",   "longitude",  "height",
      "reachable_on", "port",       "discovery_hash", "discovered", "last_heard", "heard_count"};
  EXPECT_EQ(keys, order);
  const auto back = decode_discovered_interface(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(DiscoveredRecordFile, TheReaderTakesItsFormsAndRefusesAWholeFileForAnyFlaw) {
  using Entries = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;
  // The entry is appended, not exchanged, so for "name" and "stamp" the map holds a good value
  // followed by the one under test. The refusals below show that a valid first copy does not
  // excuse a bad second one.
  const auto with = [](std::string key, std::vector<std::uint8_t> value) {
    Entries e = required_entries();
    e.emplace_back(std::move(key), std::move(value));
    return e;
  };
  const auto without = [](std::string_view key) {
    Entries e = required_entries();
    std::erase_if(e, [&](const auto& p) { return p.first == key; });
    return e;
  };
  // 0xDB with a four-byte length of 1 is a correct MessagePack string, so the refusal of this name
  // is about the form the reader takes, not about damaged bytes.
  std::vector<std::uint8_t> str32_name = {0xDB, 0, 0, 0, 1, 'n'};
  // Three levels deep: a map of one entry whose key "k" holds an array of one element, itself an
  // empty map. The reader has to step over the whole value of a key it does not know.
  std::vector<std::uint8_t> nested = {0x81, 0xA1, 'k', 0x91, 0x80};
  // A repeated key replaces the value read before it.
  std::vector<std::uint8_t> bin31 = {0xC4, 31};
  // The length byte says 31 and 31 bytes follow, so this value is well formed and is refused for
  // its size, not for being cut short.
  bin31.insert(bin31.end(), 31, 1);
  struct Case {
    const char* what;
    Entries entries;
    bool loads;
  };
  // The two port and hops cases mark the integer limits: the eight bytes ending in 0x10 0x92 are
  // 4242, so a wide form is fine while the value fits, and 0xFF is -1, which a count cannot hold.
  // The integer 5 for last_heard is refused although it is a number, because times must be floats.
  const Case cases[] = {
      {"the required keys alone", required_entries(), true},
      {"no discovery_hash", without("discovery_hash"), false},
      {"no received", without("received"), false},
      {"nil latitude", with("latitude", {0xC0}), true},
      {"string latitude", with("latitude", str("north")), false},
      {"float 32 last_heard", with("last_heard", {0xCA, 0x42, 0xC8, 0x00, 0x00}), true},
      {"integer last_heard", with("last_heard", {0x05}), false},
      {"unknown key holding a nested map", with("extra", nested), true},
      {"name as str 32", with("name", str32_name), false},
      {"stamp of 31 bytes", with("stamp", bin31), false},
      {"port in uint 64", with("port", {0xCF, 0, 0, 0, 0, 0, 0, 0x10, 0x92}), true},
      {"negative hops", with("hops", {0xFF}), false},
  };
  for (const auto& c : cases) {
    const auto bytes = map_of(c.entries);
    EXPECT_EQ(decode_discovered_interface(bytes).has_value(), c.loads) << c.what;
  }
  // Defaults: both times read as "received", both counts as 0.
  const auto plain = decode_discovered_interface(map_of(required_entries()));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->discovered, 100.5);
  EXPECT_EQ(plain->last_heard, 100.5);
  EXPECT_EQ(plain->hops, 0u);
  EXPECT_EQ(plain->heard_count, 0u);
  EXPECT_FALSE(plain->latitude);
  // Float 32 widens; an empty map and a cut-short file are not records.
  const auto f32 =
      decode_discovered_interface(map_of(with("last_heard", {0xCA, 0x42, 0xC8, 0, 0})));
  // The bytes 42 C8 00 00 are 1.5625 times 2 to the 6th, which is 100. That value is exact in both
  // widths, so plain equality is enough here.
  EXPECT_EQ(f32->last_heard, 100.0);
  EXPECT_FALSE(decode_discovered_interface(std::vector<std::uint8_t>{0x80}));
  // heard_count is the last key written, so dropping one byte cuts into its value. The header
  // still promises that entry, and the record is refused instead of falling back to the default
  // count.
  auto whole = encode_discovered_interface(record("RNodeInterface", 1, kNow));
  whole.pop_back();
  EXPECT_FALSE(decode_discovered_interface(whole));
}

// Each test gets a fresh directory. Records go in through put, are checked on disk through
// file_of, and come back through tags in the order the store offers them.
class DiscoveredStore : public ::testing::Test {
 protected:
  // The ASSERT inside this helper returns from the helper alone. A failed store marks the test as
  // failed, but the lines after the call still run.
  void put(const DiscoveredInterface& r) {
    ASSERT_FALSE(store_discovered_interface(dir.path(), r).has_value());
  }
  // The file name is the hash in hex without an extension: tag 1 gives "01" repeated 32 times, 64
  // characters.
  fs::path file_of(std::uint8_t tag) const {
    Hash32 h{};
    h.fill(tag);
    return discovered_interfaces_dir(dir.path()) / to_hex(h);
  }
  // Loading is not a pure read. It also deletes the files of aged-out records and of types that
  // are not kept, so a call here can change what a later fs::exists sees.
  std::vector<std::uint8_t> tags(double now) const {
    std::vector<std::uint8_t> out;
    for (const auto& r : discovered_interfaces(dir.path(), now)) out.push_back(r.discovery_hash[0]);
    return out;
  }
  TempDir dir;
};

TEST_F(DiscoveredStore, AgesRecordsOutByLastHeardAndDeletesTypesNotKept) {
  struct Case {
    std::uint8_t tag;
    const char* type;
    double age;
    bool kept;
    std::uint32_t status;
  };
  // The ages sit on both sides of each limit, in seconds: 604800 is seven days and still kept, one
  // second more is deleted. In the same way 86400 (one day) is the last age with status 1000 and
  // 259200 (three days) the last with 100. Tags 3 and 4 are only ten seconds old, so their type
  // alone removes them.
  const Case cases[] = {
      {1, "TCPServerInterface", 604801, false, 0}, {2, "TCPServerInterface", 604800, true, 0},
      {3, "UDPInterface", 10, false, 0},           {4, "TCPClientInterface", 10, false, 0},
      {5, "I2PInterface", 86400, true, 1000},      {6, "KISSInterface", 86401, true, 100},
      {7, "WeaveInterface", 259200, true, 100},    {8, "RNodeInterface", 259201, true, 0},
  };
  for (const auto& c : cases) put(record(c.type, c.tag, kNow - c.age));
  // Comparisons with NaN are false, so a plain "age greater than the limit" would keep this record
  // for good. The test demands that it is deleted like an old one.
  DiscoveredInterface nan = record("BackboneInterface", 9, std::nan(""));
  put(nan);
  fenra::base::log::Capture log;
  const auto loaded = discovered_interfaces(dir.path(), kNow);
  for (const auto& c : cases) {
    const auto found = std::find_if(loaded.begin(), loaded.end(),
                                    [&](const auto& r) { return r.discovery_hash[0] == c.tag; });
    EXPECT_EQ(found != loaded.end(), c.kept) << c.type << " " << c.age;
    EXPECT_EQ(fs::exists(file_of(c.tag)), c.kept) << c.type << " " << c.age;
    // The status column of the deleted rows is a placeholder, since a record that was not loaded
    // has no status to compare.
    if (found != loaded.end()) {
      EXPECT_EQ(discovered_status_code(*found, kNow), c.status) << c.age;
    }
  }
  EXPECT_FALSE(fs::exists(file_of(9)));  // last heard is not a number
  EXPECT_TRUE(log.events().empty());     // deletions say nothing
  EXPECT_STREQ(discovered_status_word(1000), "available");
  EXPECT_STREQ(discovered_status_word(100), "unknown");
  EXPECT_STREQ(discovered_status_word(0), "stale");
}

TEST_F(DiscoveredStore, OffersByStatusThenStampValueThenLastHeard) {
  put(record("TCPServerInterface", 1, kNow - 2 * 86400, 20));  // status 100
  put(record("TCPServerInterface", 2, kNow - 3600, 0));        // status 1000
  put(record("TCPServerInterface", 3, kNow - 5 * 86400, 50));  // status 0
  put(record("TCPServerInterface", 4, kNow - 10, 0));          // 1000, heard later than 2
  put(record("TCPServerInterface", 5, kNow - 7200, 9));        // 1000, higher value
  // Status comes first, so record 3 is last despite its stamp value of 50. Within status 1000
  // record 5 leads with value 9; 4 and 2 both have 0 and are split by last_heard, ten seconds ago
  // against an hour.
  EXPECT_EQ(tags(kNow), (std::vector<std::uint8_t>{5, 4, 2, 1, 3}));
  // A missing directory is an empty list.
  EXPECT_TRUE(discovered_interfaces(dir.path() / "none", kNow).empty());
}

TEST_F(DiscoveredStore, ACorruptFileIsReportedOncePerContentAndKeptWhileOthersLoad) {
  put(record("TCPServerInterface", 1, kNow));
  const fs::path records = discovered_interfaces_dir(dir.path());
  const fs::path bad = records / "not-a-record";
  // This map is still whole; it turns corrupt through the cuts. Leaving off five bytes, or three
  // later on, ends the file inside the 32 bytes of discovery_hash, the last entry. The two lengths
  // give two different corrupt contents.
  auto broken = map_of(required_entries());
  write_bytes(bad, std::span(broken).first(broken.size() - 5));
  // Ignored without a word: a file being written and a subdirectory.
  write_bytes(records / (std::string(64, 'c') + ".tmp"), broken);
  fs::create_directory(records / "sub");

  fenra::base::log::Capture log;
  EXPECT_EQ(tags(kNow), std::vector<std::uint8_t>{1});
  EXPECT_EQ(tags(kNow), std::vector<std::uint8_t>{1});
  const std::string line = "discovery: corrupt record " + bad.string() + ", skipping";
  EXPECT_EQ(warn_lines(log, "corrupt"), std::vector<std::string>{line});
  EXPECT_EQ(log.events().size(), 1u);
  EXPECT_TRUE(fs::exists(bad));
  EXPECT_EQ(log.events()[0].target, "bravindle_std::discovery");

  // New content is new news; so is the same content once the file was fine in between.
  write_bytes(bad, std::span(broken).first(broken.size() - 3));
  (void)tags(kNow);
  EXPECT_EQ(warn_lines(log, "corrupt").size(), 2u);
  // One load without the file makes the store forget the content it reported. The same bytes
  // written again are then reported a third time, where an unbroken run of loads would have stayed
  // silent.
  fs::remove(bad);
  (void)tags(kNow);
  write_bytes(bad, std::span(broken).first(broken.size() - 3));
  (void)tags(kNow);
  EXPECT_EQ(warn_lines(log, "corrupt").size(), 3u);
}

TEST_F(DiscoveredStore, AWriteGoesThroughItsTmpFileSoAFailedOneLeavesTheRecordWhole) {
  DiscoveredInterface r = record("TCPServerInterface", 1, kNow);
  put(r);
  const fs::path target = file_of(1);
  const auto before = read_bytes(target);
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
  // A directory where the temporary file goes: the write fails before the record is touched.
  fs::create_directory(target.string() + ".tmp");
  r.heard_count = 9;
  const auto failed = store_discovered_interface(dir.path(), r);
  ASSERT_TRUE(failed.has_value());
  // This is the system's own text for opening a directory for writing, passed through without a
  // prefix. It shows that the failure came from the temporary path.
  EXPECT_EQ(*failed, "Is a directory");
  EXPECT_EQ(read_bytes(target), before);
  fs::remove(target.string() + ".tmp");
  EXPECT_FALSE(store_discovered_interface(dir.path(), r).has_value());
  EXPECT_EQ(decode_discovered_interface(read_bytes(target))->heard_count, 9u);
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

// ---- advertising

InterfaceConfig tcp_server(std::string name) {
  InterfaceConfig c;
  c.name = std::move(name);
  c.type = "TCPServerInterface";
  c.discoverable = true;
  c.listen_ip = "0.0.0.0";
  c.listen_port = 4242;
  return c;
}
// The same radio settings as radio_advert, here as a configuration section. Taking one of the four
// away, as the test does with coding_rate, is enough to keep it from being advertised.
InterfaceConfig rnode() {
  InterfaceConfig c;
  c.name = "radio";
  c.type = "RNodeInterface";
  c.discoverable = true;
  c.frequency = 868100000;
  c.bandwidth = 125000;
  c.spreading_factor = 8;
  c.coding_rate = 5;
  return c;
}

DiscoverableInterface radio_advert() {
  DiscoverableInterface r;
  r.type = "RNodeInterface";
  r.frequency = 868100000;
  r.bandwidth = 125000;
  r.spreading_factor = 8;
  r.coding_rate = 5;
  return r;
}

TEST(DiscoverableSections, OnlyEnabledDiscoverableSectionsWithTheirValuesAreAdvertised) {
  InterfaceConfig reach = tcp_server("reach");
  reach.reachable_on = "example.net";
  InterfaceConfig no_port = tcp_server("noport");
  no_port.listen_port.reset();
  InterfaceConfig no_cr = rnode();
  no_cr.coding_rate.reset();
  InterfaceConfig off = tcp_server("off");
  off.enabled = false;
  InterfaceConfig hidden = tcp_server("hidden");
  hidden.discoverable = false;
  InterfaceConfig udp;
  udp.name = "udp";
  udp.type = "UDPInterface";
  udp.discoverable = true;
  InterfaceConfig ifac = tcp_server("ifac");
  ifac.publish_ifac = true;
  ifac.networkname = "net";
  fenra::base::log::Capture log;
  const auto out = discoverable_interfaces(
      {tcp_server("listen"), reach, no_port, rnode(), no_cr, off, hidden, udp, ifac});
  // Nine sections go in, and listen, reach, radio and ifac come out in that order. A missing port,
  // a missing coding rate, a disabled section and an undiscoverable one drop out without a line;
  // the UDP section drops out with one.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].reachable_on, "0.0.0.0");  // the listen address stands in
  EXPECT_EQ(out[0].port, 4242);
  EXPECT_EQ(out[1].reachable_on, "example.net");
  EXPECT_EQ(out[2].type, "RNodeInterface");
  EXPECT_EQ(out[2].coding_rate, 5);
  EXPECT_TRUE(out[3].publish_ifac);
  EXPECT_EQ(out[3].ifac_netname, "net");
  // A key that is not configured stays unset instead of becoming an empty text, which is what lets
  // the payload carry nil for it.
  EXPECT_FALSE(out[3].ifac_netkey);
  ASSERT_EQ(log.events().size(), 1u);  // the incomplete ones go silently
  EXPECT_EQ(log.events()[0].message,
            "discovery: interface type UDPInterface is not discoverable, skipping");
}

TEST(DiscoveryAdvertisement, ThePayloadIsTheKeyedMapInItsOrderAndForms) {
  Hash16 id{};
  id.fill(0xAB);
  DiscoverableInterface s;
  s.type = "TCPServerInterface";
  // The payload must hold "my node": line breaks, spaces and the no-break space U+00A0 are trimmed
  // from both ends, while the space inside the name stays.
  s.discovery_name = " \r\nmy node\u00A0\n";
  s.reachable_on = "  host\n";
  s.port = 4242;
  // 0x89 announces nine entries. The keys follow a fixed order, not a numeric one: 0x02 comes
  // after 0x05. The keys 0xFE and 0xFF need the prefix 0xCC because a single-byte integer ends at
  // 127. The three 0xC0 bytes are the unset position and height, sent as nil.
  std::vector<std::uint8_t> expect{0x89, 0x00};
  msgpack_write_str(expect, "TCPServerInterface");
  expect.insert(expect.end(), {0x01, 0xC3, 0xCC, 0xFE, 0xC4, 0x10});
  expect.insert(expect.end(), id.begin(), id.end());
  expect.insert(expect.end(), {0xCC, 0xFF});
  msgpack_write_str(expect, "my node");
  expect.insert(expect.end(), {0x03, 0xC0, 0x04, 0xC0, 0x05, 0xC0, 0x02});
  msgpack_write_str(expect, "host");
  expect.insert(expect.end(), {0x06, 0xCD, 0x10, 0x92});
  EXPECT_EQ(build_discovery_app_data(s, id, true), expect);

  // A radio: four settings, shortest forms; published IFAC adds 7 and 8, nil when unset.
  DiscoverableInterface r = radio_advert();
  r.publish_ifac = true;
  r.ifac_netkey = "pw";
  const auto radio = build_discovery_app_data(r, id, false);
  ASSERT_TRUE(radio);
  // Thirteen is seven entries that both kinds carry (type, transport, id, name and three nils),
  // four radio settings and the two IFAC entries.
  EXPECT_EQ((*radio)[0], 0x80 | 13);
  // Each number takes its shortest form: 868100000 is 33 BE 27 A0 and 125000 is 00 01 E8 48, both
  // too large for 16 bits and so behind 0xCE, while 8 and 5 fit in one byte. Key 0x07 carries nil
  // because no network name was set.
  std::vector<std::uint8_t> tail{0x09, 0xCE, 0x33, 0xBE, 0x27, 0xA0, 0x0A, 0xCE, 0x00, 0x01,
                                 0xE8, 0x48, 0x0B, 0x08, 0x0C, 0x05, 0x07, 0xC0, 0x08};
  msgpack_write_str(tail, "pw");
  // The ranges are compared from their ends, so the test pins the radio and IFAC entries and
  // leaves the part before them to the TCP case above.
  EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), radio->rbegin()));
  r.coding_rate.reset();
  EXPECT_FALSE(build_discovery_app_data(r, id, false));
}

TEST(DiscoveryAdvertisement, IntervalsAndTheTickOrder) {
  struct Case {
    std::optional<std::uint64_t> announce_interval, explicit_secs;
    std::uint64_t secs;
  };
  // announce_interval counts minutes and is raised to at least 300 seconds: 1 gives 60 and becomes
  // 300, 10 gives 600. The explicit value is in seconds, wins over the other and has no such
  // floor, hence 5. The largest input stays at the maximum instead of wrapping round to a short
  // interval.
  const Case cases[] = {{1, std::nullopt, 300},
                        {10, std::nullopt, 600},
                        {std::nullopt, 5, 5},
                        {10, 5, 5},
                        {std::nullopt, std::nullopt, 21600},
                        {~std::uint64_t{0}, std::nullopt, ~std::uint64_t{0}}};
  for (const auto& c : cases) {
    InterfaceConfig s = tcp_server("s");
    s.announce_interval = c.announce_interval;
    s.discovery_announce_interval_secs = c.explicit_secs;
    EXPECT_EQ(discovery_advert_interval(s), c.secs);
  }
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  DiscoveryAnnouncer a;
  a.adverts.resize(2);
  a.adverts[0].interval = a.adverts[1].interval = 10;
  // Never sent, both: the later one first, then the other.
  EXPECT_EQ(due_advert(a, t0), 1u);
  a.adverts[1].last_sent = t0;
  EXPECT_EQ(due_advert(a, t0), 0u);
  // At t0 + 5 the adverts have waited 4 and 5 of their 10 seconds, so none is due. At t0 + 11 they
  // have waited 10 and 11, and advert 1 goes first as the longer waiting.
  a.adverts[0].last_sent = t0 + std::chrono::seconds(1);
  EXPECT_FALSE(due_advert(a, t0 + std::chrono::seconds(5)));
  // Both due: the one that waited longest.
  EXPECT_EQ(due_advert(a, t0 + std::chrono::seconds(11)), 1u);
  a.adverts[0].last_sent = t0;  // a tie goes to the later advert
  EXPECT_EQ(due_advert(a, t0 + std::chrono::seconds(11)), 1u);
}

// ---- a node that advertises, and one that hears it

std::unique_ptr<ReticulumNode> bare_node(const fs::path& dir) {
  // With a storage path alone the node has no sections and needs no interface runtime. The fixture
  // does not start it, so announcer ticks and heard announces happen just when a test calls for
  // them.
  ReticulumNodeBuilder b;
  b.storage_path(dir);
  auto built = b.build();
  EXPECT_TRUE(built.ok());
  return std::move(built).value();
}

ReceivedAnnounce heard(const Identity& identity, std::vector<std::uint8_t> app_data) {
  ReceivedAnnounce a;
  a.public_key = identity.public_key();
  // The receiver recognises a discovery announce by this name hash; the last test step that flips
  // one bit of it is ignored altogether.
  a.name_hash =
      destination_name_digest("rnstransport", std::vector<std::string>{"discovery", "interface"});
  // An arbitrary filling, not derived from the key. Tests find it again as "5a" sixteen times in
  // the line about a failed validation.
  a.destination_hash.bytes.fill(0x5A);
  a.app_data = std::move(app_data);
  return a;
}

// Node b advertises and node a hears, with no transport between them: advertise builds the
// adverts, heard wraps their app_data into an announce, hear hands that to a's receiving side, and
// records reads what was stored.
class DiscoveryNodes : public ::testing::Test {
 protected:
  // B's announcer over its sections, with the network identity when given.
  std::optional<DiscoveryAnnouncer> advertise(std::vector<InterfaceConfig> sections,
                                              const Identity* network) {
    return start_discovery_announcer(b->driver(), sections, b_identity.identity(), network, 0);
  }
  void hear(const ReceivedAnnounce& a, const Identity* network, double now, InterfaceId on = 0) {
    handle_discovery_announce(a_node->driver(), a_dir.path(), a, network, on, ifac, hearing, now);
  }
  std::vector<DiscoveredInterface> records() const {
    // Later than every hearing in these tests and far inside the age limit, so loading neither
    // deletes a record nor meets one from the future.
    return discovered_interfaces(a_dir.path(), kNow + 100);
  }
  // Members are built in this order and destroyed in reverse. The directories must stay ahead of
  // the nodes, which take their storage paths from them while being built and must be gone before
  // the directories are.
  TempDir a_dir, b_dir;
  std::unique_ptr<ReticulumNode> a_node = bare_node(a_dir.path());
  std::unique_ptr<ReticulumNode> b = bare_node(b_dir.path());
  NodeIdentity b_identity = NodeIdentity::generate();
  NodeIdentity network = NodeIdentity::generate();
  // The first table says which interfaces have an access code, by interface id; the second
  // collects, by discovery hash, the code of the interface a record was heard on. Both outlive a
  // single hear call, so a test can look at the effect of several.
  std::map<InterfaceId, IfacConfig> ifac;
  HearingIfacTable hearing;
};

TEST_F(DiscoveryNodes, NoDiscoverableSectionMeansNoAnnouncerNoLineNoDestination) {
  fenra::base::log::Capture log;
  InterfaceConfig hidden = tcp_server("hidden");
  hidden.discoverable = false;
  std::size_t before = 0;
  {
    // The inner scope gives the lock back before the announcer is started on the same driver. The
    // count taken here is compared afterwards to show that no destination was registered.
    auto lock = lock_recovering(b->driver().core_mutex);
    before = b->driver().core.destinations.size();
  }
  EXPECT_FALSE(advertise({hidden}, nullptr));
  EXPECT_TRUE(log.events().empty());
  auto lock = lock_recovering(b->driver().core_mutex);
  EXPECT_EQ(b->driver().core.destinations.size(), before);
}

TEST_F(DiscoveryNodes, ATickSendsTheDueAdvertOnceAndAGoneDestinationFailsWithItsLine) {
  InterfaceConfig open = tcp_server("open");
  open.discovery_name = "Open door";
  auto announcer = advertise({open}, nullptr);
  ASSERT_TRUE(announcer);
  DebugLevel debug;
  fenra::base::log::Capture log;
  const auto t0 = std::chrono::steady_clock::now();
  const NodeOutput sent = discovery_tick(*announcer, b->driver(), t0);
  EXPECT_FALSE(sent.actions.empty());  // the announce, for every interface
  EXPECT_EQ(announcer->adverts[0].last_sent, t0);
  EXPECT_TRUE(logged(log, "discovery: self-advertised interface \"Open door\" (" +
                              std::to_string(announcer->adverts[0].app_data.size()) + "B)"));
  // Not due again within its interval (6 hours by default).
  EXPECT_TRUE(discovery_tick(*announcer, b->driver(), t0 + std::chrono::hours(1)).actions.empty());
  b->deregister_destination(announcer->destination_hash);
  // Seven hours are 25200 seconds, past the default interval of 21600, so the tick really tries to
  // send. The failed attempt still moves last_sent; otherwise this advert would stay the longest
  // waiting and be picked again on every tick, ahead of the others.
  const auto later = t0 + std::chrono::hours(7);
  EXPECT_TRUE(discovery_tick(*announcer, b->driver(), later).actions.empty());
  EXPECT_EQ(announcer->adverts[0].last_sent, later);  // set whatever the outcome
  EXPECT_EQ(warn_lines(log, "self-advertise announce for \"Open door\" failed: ").size(), 1u);
}

TEST(DiscoveryCollection, AStartWithItOffSaysSo) {
  TempDir dir;
  fenra::base::log::Capture log;
  ReticulumConfig config;
  config.discover_interfaces = false;
  ReticulumNodeBuilder builder;
  builder.config(config).storage_path(dir.path());
  auto node = std::move(builder.build()).value();
  ASSERT_FALSE(node->start().has_value());
  EXPECT_TRUE(logged(log,
                     "discovery: discover_interfaces = no, not collecting interface "
                     "information announced by other transport instances"));
  node->stop();
}

TEST_F(DiscoveryNodes, AHeardAdvertisementIsStoredAndCountedAndSealedOnesNeedTheNetworkIdentity) {
  InterfaceConfig open = tcp_server("open");
  open.discovery_name = "Open door";
  open.reachable_on = "127.0.0.1";
  InterfaceConfig sealed = tcp_server("sealed");
  sealed.discovery_name = "Back door";
  sealed.discovery_encrypt = true;
  sealed.listen_port = 4343;
  DebugLevel debug;
  fenra::base::log::Capture log;
  // Without a network identity the sealed section is refused at start and the open one stays.
  auto plain_only = advertise({open, sealed}, nullptr);
  ASSERT_TRUE(plain_only);
  ASSERT_EQ(plain_only->adverts.size(), 1u);
  EXPECT_TRUE(logged(log,
                     "discovery: interface Some(\"Back door\") requests discovery_encrypt but "
                     "no network_identity is configured, skipping"));
  EXPECT_TRUE(logged(log,
                     "discovery: self-advertising 1 interface(s) on "
                     "rnstransport.discovery.interface every 1s"));

  auto both = advertise({open, sealed}, &network.identity());
  ASSERT_TRUE(both);
  ASSERT_EQ(both->adverts.size(), 2u);
  // The app_data is one flag byte, the payload and a 32-byte stamp. The flag byte is 0x02 for the
  // sealed advert and 0x00 for the open one.
  EXPECT_EQ(both->adverts[0].app_data[0], 0x00);
  EXPECT_EQ(both->adverts[1].app_data[0], 0x02);
  EXPECT_EQ(both->adverts[1].name, "Back door");

  const Identity& announcer = network.identity();
  // Heard three times: one file, counted twice after the first, first and last hearing kept.
  for (int i = 0; i < 3; ++i)
    hear(heard(announcer, both->adverts[0].app_data), nullptr, kNow + i * 10);
  auto got = records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "Open door");
  EXPECT_EQ(got[0].heard_count, 2u);
  EXPECT_EQ(got[0].discovered, kNow);
  EXPECT_EQ(got[0].last_heard, kNow + 20);
  EXPECT_EQ(got[0].received, kNow + 20);
  EXPECT_EQ(got[0].hops, 1u);  // no path to the announcer
  EXPECT_EQ(got[0].reachable_on, "127.0.0.1");
  EXPECT_EQ(got[0].port, 4242);
  // The announcer's stamps reach 16, above the 14 the receiving side asks for. The search may land
  // on a higher value by chance, so the test sets a lower bound and not an exact number.
  EXPECT_GE(got[0].value, 16u);
  EXPECT_EQ(got[0].transport_id, to_hex(b_identity.hash()));
  // The two ids have different sources: transport_id comes out of the payload, which b filled with
  // its own identity, while network_id is the hash of the key that signed the announce, here the
  // network identity.
  EXPECT_EQ(got[0].network_id, to_hex(announcer.hash()));
  // The suggested entry is meant for the connecting side, so a heard TCPServerInterface turns into
  // a BackboneInterface with remote and target_port.
  EXPECT_EQ(got[0].config_entry,
            "[[Open door]]\n  type = BackboneInterface\n  enabled = yes\n  remote = 127.0.0.1\n"
            "  target_port = 4242\n  transport_identity = " +
                to_hex(b_identity.hash()));
  // The hash covers the transport id as hex text directly followed by the name, with no separator.
  // Port and address take no part, so a section that changes them updates its old record, while a
  // renamed one gets a new file.
  std::string hashed = to_hex(b_identity.hash()) + "Open door";
  EXPECT_EQ(got[0].discovery_hash,
            fenra::crypto::sha256(
                std::span(reinterpret_cast<const std::uint8_t*>(hashed.data()), hashed.size())));

  // The sealed one: refused without the network identity (nothing stored), taken with it.
  log.clear();
  hear(heard(announcer, both->adverts[1].app_data), nullptr, kNow + 30, 3);
  EXPECT_EQ(records().size(), 1u);
  std::string dest;
  for (int i = 0; i < 16; ++i) dest += "5a";
  EXPECT_TRUE(logged(
      log, "discovery: announce on discovery destination failed validation dest=" + dest +
               " app_data_len=" + std::to_string(both->adverts[1].app_data.size()) + " iface=3"));
  hear(heard(announcer, both->adverts[1].app_data), &network.identity(), kNow + 30);
  got = records();
  ASSERT_EQ(got.size(), 2u);
  // Both records have the same status and their stamp values depend on chance, so their order in
  // the list is not fixed and the record is looked up by name.
  const auto back =
      std::find_if(got.begin(), got.end(), [](const auto& r) { return r.name == "Back door"; });
  ASSERT_NE(back, got.end());
  EXPECT_EQ(back->port, 4343);
  EXPECT_TRUE(
      logged(log, "discovery: stored TCPServerInterface \"Back door\" (1 hop(s), stamp value " +
                      std::to_string(back->value) + ")"));

  // An announce of another destination is not looked at.
  auto other = heard(announcer, both->adverts[0].app_data);
  other.name_hash[0] ^= 1;
  log.clear();
  hear(other, nullptr, kNow + 40);
  EXPECT_TRUE(log.events().empty());
}

// A stamp of exactly the value asked for over the payload: candidates until one has it.
Hash32 stamp_of_value(std::span<const std::uint8_t> payload, unsigned value) {
  // The work block depends on the payload alone, so its state is computed once and each candidate
  // costs just one more digest.
  const auto state =
      lxmf::workblock_state(fenra::crypto::sha256(payload), lxmf::kDiscoveryWorkblockBlocks);
  Hash32 c{};
  for (;;) {
    secure_random(c);
    // Equality, not "at least": the test needs one stamp just below the limit and one exactly on
    // it. A better stamp is thrown away and the search goes on.
    if (lxmf::stamp_value(lxmf::stamp_digest(state, c)) == value) return c;
  }
}

TEST_F(DiscoveryNodes, ValidationTheStampFloorACorruptRecordAndTheHearingIfac) {
  const auto payload = *build_discovery_app_data(radio_advert(), b_identity.hash(), true);
  const auto app_data = [&](unsigned value) {
    std::vector<std::uint8_t> out{0x00};
    out.insert(out.end(), payload.begin(), payload.end());
    const auto stamp = stamp_of_value(payload, value);
    out.insert(out.end(), stamp.begin(), stamp.end());
    return out;
  };
  const Identity& who = b_identity.identity();
  // Value 13 is refused here and 14 is stored further down with the same payload, which places the
  // floor between them.
  hear(heard(who, app_data(13)), nullptr, kNow);
  EXPECT_TRUE(records().empty());
  // Thirty-three bytes are just the flag byte and a stamp, with nothing left over for a payload.
  hear(heard(who, std::vector<std::uint8_t>(33, 0)), nullptr, kNow);
  EXPECT_TRUE(records().empty());

  // A corrupt file where the record goes counts as none: rewritten as a first hearing.
  const std::string name = to_hex(b_identity.hash()) + "Discovered RNodeInterface";
  // No name was advertised, so "Discovered " and the type stand in for it, in the hash as well as
  // in the record. The hash computed here must match the receiver's, or the corrupt file would lie
  // beside the record instead of in its place.
  const Hash32 h = fenra::crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  // Both earlier hearings were refused, so the test makes the directory itself instead of relying
  // on a stored record to have done so.
  fs::create_directories(discovered_interfaces_dir(a_dir.path()));
  const fs::path file = discovered_interfaces_dir(a_dir.path()) / to_hex(h);
  // A map of one entry whose one-character key is cut off, so it can't be read as a record.
  write_bytes(file, std::vector<std::uint8_t>{0x81, 0xA1});
  auto code = IfacConfig::create(std::nullopt,
                                 ByteView(reinterpret_cast<const std::uint8_t*>("pw"), 2), 16);
  ASSERT_TRUE(code.ok());
  // Interface 2 now has an access code. Hearing the announce there, and not on the default
  // interface 0, is what fills the hearing table under the record's hash.
  ifac.emplace(2, code.value());
  hear(heard(who, app_data(14)), nullptr, kNow, 2);
  const auto got = records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "Discovered RNodeInterface");  // no name advertised
  EXPECT_EQ(got[0].heard_count, 0u);
  EXPECT_EQ(got[0].value, 14u);
  EXPECT_EQ(got[0].sf, 8u);
  // A radio's serial port and transmit power are not part of the advertisement, so both lines end
  // after the equals sign for the user to complete.
  EXPECT_EQ(got[0].config_entry,
            "[[Discovered RNodeInterface]]\n  type = RNodeInterface\n  enabled = yes\n  port = \n"
            "  frequency = 868100000\n  bandwidth = 125000\n  spreadingfactor = 8\n"
            "  codingrate = 5\n  txpower = ");
  ASSERT_EQ(hearing.count(h), 1u);
  EXPECT_EQ(hearing.at(h).primary.key, code.value().primary.key);
  // A later hearing on an open interface leaves the table as it was.
  hear(heard(who, app_data(14)), nullptr, kNow + 1, 0);
  EXPECT_EQ(hearing.count(h), 1u);
  EXPECT_EQ(records()[0].heard_count, 1u);
}

TEST(DiscoveryAutoconnect, AnI2PRecordIsWarnedAboutOnceOtherTypesNever) {
  // The caller owns the set of hashes already warned about and passes it to each call. Six calls
  // over three rounds therefore leave a single line, for the I2P record in the first round.
  std::set<Hash32> warned;
  fenra::base::log::Capture log;
  const auto i2p = record("I2PInterface", 1, kNow);
  for (int round = 0; round < 3; ++round) {
    warn_i2p_autoconnect(warned, i2p);
    warn_i2p_autoconnect(warned, record("RNodeInterface", 2, kNow));
  }
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.events()[0].target, "bravindle_std::autoconnect");
  EXPECT_EQ(log.events()[0].message,
            "discovery: auto-connecting discovered I2P interfaces is not yet implemented; obtain "
            "the config entry and add it manually via `bnstatus -D`");
}

}  // namespace
}  // namespace bravindle::driver::test
