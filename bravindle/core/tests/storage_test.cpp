/*
 * Checks how the tables of known destinations and packet hashes are encoded, merged, bounded and
 * written to disk. The tests build values with small helpers, work in a temporary folder of their
 * own, and go both ways: a saved table is compared byte for byte or loaded back, and hand-made
 * MessagePack is put in place and loaded. Saving reads the existing destinations file first, so
 * what a test leaves on disk is input to its next save. Failures of a save are observed through
 * captured log events.
 */
#include "bravindle/core/storage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bravindle/core/msgpack.hpp"
#include "crypto/tests/test_support.hpp"
#include "fenra/base/log.hpp"
#include "fenra/testing/temp_dir.hpp"

namespace bravindle {
namespace {

// Lets the debug events of a save reach a capture.
struct DebugLevelGuard {
  // The member initialiser runs before the constructor body, so this holds the level from before
  // the switch to debug. The destructor puts it back even when an ASSERT leaves the test early.
  fenra::base::log::Level saved = fenra::base::log::level();
  DebugLevelGuard() { fenra::base::log::set_level(fenra::base::log::Level::kDebug); }
  ~DebugLevelGuard() { fenra::base::log::set_level(saved); }
};

namespace fs = std::filesystem;
namespace log = fenra::base::log;
using fenra::crypto::test::hex;
using V = MsgpackValue;

// Repeats a piece of hex text. The count is in copies and not in characters, so rep("11", 16)
// gives 32 digits, which stand for 16 bytes.
std::string rep(const char* b, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += b;
  return s;
}

// Owns one temporary folder and deletes it with its contents at the end of the scope. Keep it as a
// single local: a copy would share the path, and its destructor would remove the folder under the
// original.
struct StorageDir {
  fs::path path;
  StorageDir() { path = fenra::test_support::make_temp_folder("bravindle-storage-"); }
  ~StorageDir() { fs::remove_all(path); }
  fs::path file(const char* name) const { return path / name; }
  // The stream is a temporary, so it is flushed and closed when the statement ends and a load
  // right after sees all the bytes. Opening it truncates, so a second put under the same name
  // replaces the first.
  void put(const char* name, const std::vector<std::uint8_t>& bytes) const {
    std::ofstream(file(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // A file that cannot be opened reads as an empty vector, so a comparison with expected bytes
  // fails without a crash.
  std::vector<std::uint8_t> get(const char* name) const {
    std::ifstream in(file(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

// All bytes are equal, so hashes sort by the argument: dest(0x11) comes before dest(0x22).
DestinationHash dest(std::uint8_t b) {
  DestinationHash d;
  d.bytes.fill(b);
  return d;
}

// Leaves app_data and mark at their defaults; a test that needs them sets them afterwards.
KnownDestination entry(double at, std::uint8_t fill) {
  KnownDestination e;
  e.timestamp = at;
  e.packet_hash.assign(32, fill);
  e.public_key.fill(fill);
  return e;
}

TEST(KnownDestinationsFile, LayoutInHashOrderAndRoundTrip) {
  KnownDestinations table;
  auto b = entry(1.5, 0x22);
  b.app_data = std::vector<std::uint8_t>{0x01, 0x02};
  b.mark = {DestinationMark::State::Positive, 2.0};
  table[dest(0x22)] = b;
  // Inserted after 0x22 but expected first in the bytes, which shows that the order comes from the
  // hash and not from insertion.
  auto a = entry(1.5, 0x11);
  a.mark.state = DestinationMark::State::Negative;
  table[dest(0x11)] = a;
  // 82 opens a map of two, c410 a 16-byte key, 95 an array of five: the timestamp as a float
  // (3ff8... is 1.5), packet hash, public key, app data, mark. The first entry has no app data
  // (c0) and a negative mark (ff, which is -1); the second has two bytes of app data (c402) and
  // the positive mark 2.0 as a float.
  const std::string wire = "82" "c410" + rep("11", 16) + "95" "cb3ff8000000000000" "c420" +
                           rep("11", 32) + "c440" + rep("11", 64) + "c0" "ff" + "c410" +
                           rep("22", 16) + "95" "cb3ff8000000000000" "c420" + rep("22", 32) +
                           "c440" + rep("22", 64) + "c4020102" "cb4000000000000000";
  EXPECT_EQ(hex(encode_known_destinations(table)), wire);

  StorageDir dir;
  // An absent table means that its file is not touched, which the last check of this test confirms
  // for the packet hash list.
  save_tables(dir.path, table, std::nullopt);
  EXPECT_EQ(hex(dir.get(kKnownDestinationsFile)), wire);
  EXPECT_EQ(load_known_destinations(dir.file(kKnownDestinationsFile)).value(), table);
  EXPECT_FALSE(fs::exists(dir.file("known_destinations.tmp")));
  EXPECT_FALSE(fs::exists(dir.file(kPacketHashlistFile)));
}

TEST(KnownDestinationsFile, TheMergeKeepsTheFileWithinTheBound) {
  StorageDir dir;
  KnownDestinations on_disk;
  // Ten entries, 0x40 to 0x49. Only 0x41 is also in the snapshot, so an unbounded merge would hold
  // 10 + 3 - 1 = 12.
  for (std::uint8_t i = 0; i < 10; ++i) on_disk.emplace(dest(0x40 + i), entry(i, i));
  dir.put(kKnownDestinationsFile, encode_known_destinations(on_disk));
  KnownDestinations snapshot{{dest(0x01), entry(7, 0x07)}, {dest(0x41), entry(8, 0x08)},
                             {dest(0x02), entry(9, 0x09)}};
  // With a bound of 5, the three snapshot entries leave two places for the nine others in the
  // file. Which two get them is not asserted.
  save_tables(dir.path, snapshot, std::nullopt, 5);
  const auto saved = load_known_destinations(dir.file(kKnownDestinationsFile)).value();
  ASSERT_EQ(saved.size(), 5u) << "a file that only grew would outlive every bound";
  for (const auto& [hash, e] : snapshot) EXPECT_EQ(saved.at(hash), e) << "the snapshot is kept whole";

  // A snapshot already at the bound leaves no room for the file's other entries.
  save_tables(dir.path, snapshot, std::nullopt, 3);
  EXPECT_EQ(load_known_destinations(dir.file(kKnownDestinationsFile)).value(), snapshot);
}

TEST(KnownDestinationsFile, SaveMergesWithTheFileAndTheSnapshotWins) {
  DebugLevelGuard debug;
  StorageDir dir;
  // 0x0B is on both sides with different contents, 0x0C only in the file and 0x0A only in the
  // snapshot, so the merge has three entries and the one for 0x0B must be the snapshot's.
  KnownDestinations on_disk{{dest(0x0B), entry(1, 0x01)}, {dest(0x0C), entry(2, 0x02)}};
  dir.put(kKnownDestinationsFile, encode_known_destinations(on_disk));
  KnownDestinations snapshot{{dest(0x0A), entry(3, 0x03)}, {dest(0x0B), entry(4, 0x04)}};
  log::Capture capture;
  save_tables(dir.path, snapshot, std::nullopt);
  const auto merged = load_known_destinations(dir.file(kKnownDestinationsFile)).value();
  EXPECT_EQ(merged, (KnownDestinations{{dest(0x0A), entry(3, 0x03)},
                                       {dest(0x0B), entry(4, 0x04)},
                                       {dest(0x0C), entry(2, 0x02)}}));
  // An assertion and not an expectation, because back() on an empty list is undefined.
  ASSERT_FALSE(capture.events().empty());
  EXPECT_EQ(capture.events().back().message, "Saved 3 known destinations to storage");

  // A file that is not MessagePack: the snapshot is written alone.
  dir.put(kKnownDestinationsFile, {0xC1});
  // MessagePack never assigns the byte 0xC1, so reading the old file for the merge fails, and the
  // save must go on without it.
  save_tables(dir.path, snapshot, std::nullopt);
  EXPECT_EQ(load_known_destinations(dir.file(kKnownDestinationsFile)).value(), snapshot);
}

TEST(KnownDestinationsFile, LoadSkipsBrokenEntriesAndNormalisesFields) {
  const auto bin = [](std::size_t n, std::uint8_t fill) {
    return V::of_binary(std::vector<std::uint8_t>(n, fill));
  };
  const auto key = [&](std::uint8_t fill) { return bin(16, fill); };
  // Supplies a valid timestamp, packet hash and public key, so the tail starts at the fourth
  // element, the app data. One tail value makes an array of four, two make five.
  const auto fields = [&](std::vector<V> tail) {
    std::vector<V> v = {V::of_f64(7.0), bin(32, 0xAA), bin(64, 0xBB)};
    for (auto& t : tail) v.push_back(std::move(t));
    return V::of_array(std::move(v));
  };
  // A list of pairs and not a map, so that the repeated key, the mixed key types and the order all
  // reach the encoded bytes.
  std::vector<std::pair<V, V>> entries = {
      // 1: four elements, empty app data bin: no app data, zero state.
      {key(1), fields({bin(0, 0)})},
      // 2: fifth -5: negative; nil packet hash: 32 zero bytes; integer timestamp.
      {key(2), V::of_array({V::of_uint(9), V::nil(), bin(64, 0xBB), V::nil(), V::of_int(-5)})},
      // 3: a 63-byte public key: skipped.
      {key(3), V::of_array({V::of_f64(1), bin(32, 0), bin(63, 0xBB), V::nil(), V::of_uint(0)})},
      // 4: a str key of 16 bytes, app data, a positive integer mark, an extra element.
      {V::of_string("0123456789abcdef"),
       fields({bin(2, 0x05), V::of_uint(3), V::of_string("ignored")})},
      // 5: a 15-byte key, a three-element array, a non-array: skipped.
      {bin(15, 5), fields({V::nil()})},
      {key(6), V::of_array({V::of_f64(1), bin(32, 0), bin(64, 0)})},
      {key(7), V::of_uint(1)},
      // 8: a string timestamp: skipped. 9: NaN mark: zero state.
      {key(8), V::of_array({V::of_string("x"), bin(32, 0), bin(64, 0), V::nil()})},
      {key(9), fields({V::nil(), V::of_f64(std::nan(""))})},
      // A later entry replaces an earlier one.
      {key(1), fields({V::nil(), V::of_f64(0.5)})},
  };
  std::vector<std::uint8_t> bytes;
  write_msgpack_value(bytes, V::of_map(entries));
  StorageDir dir;
  dir.put(kKnownDestinationsFile, bytes);
  const auto table = load_known_destinations(dir.file(kKnownDestinationsFile)).value();
  // Ten entries go in. Five are skipped (keys 3, 6, 7, 8 and the 15-byte one) and key 1 occurs
  // twice, which leaves 1, 2, the string key and 9.
  ASSERT_EQ(table.size(), 4u);
  const auto& one = table.at(dest(1));
  EXPECT_EQ(one.mark, (DestinationMark{DestinationMark::State::Positive, 0.5}));
  const auto& two = table.at(dest(2));
  EXPECT_EQ(two.timestamp, 9.0);
  EXPECT_EQ(two.packet_hash, std::vector<std::uint8_t>(32, 0));
  EXPECT_EQ(two.mark.state, DestinationMark::State::Negative);
  EXPECT_FALSE(two.app_data.has_value());
  DestinationHash str_key;
  std::string k = "0123456789abcdef";
  std::copy(k.begin(), k.end(), str_key.bytes.begin());
  EXPECT_EQ(table.at(str_key).app_data, std::vector<std::uint8_t>(2, 0x05));
  EXPECT_EQ(table.at(str_key).mark, (DestinationMark{DestinationMark::State::Positive, 3.0}));
  // NaN is neither above nor below zero, so it has no sign to take a state from.
  EXPECT_EQ(table.at(dest(9)).mark.state, DestinationMark::State::Zero);

  // Written back: the negative state as -1, no app data as nil.
  const std::string back = hex(encode_known_destinations({{dest(2), two}}));
  // The last four hex digits are the last two bytes, app data and mark. The mark was read as -5
  // and returns as -1: a negative mark keeps its sign but not its size.
  EXPECT_EQ(back.substr(back.size() - 4), "c0ff");

  // Four elements load with the zero state and without app data.
  std::vector<std::uint8_t> four;
  // In the large map the later duplicate of key 1 hid this form, so it needs a file of its own.
  write_msgpack_value(four, V::of_map({{key(1), fields({bin(0, 0)})}}));
  dir.put(kKnownDestinationsFile, four);
  const auto f = load_known_destinations(dir.file(kKnownDestinationsFile)).value().at(dest(1));
  EXPECT_EQ(f.mark.state, DestinationMark::State::Zero);
  EXPECT_FALSE(f.app_data.has_value());
}

TEST(StoredTables, LoadErrorsAndTheMissingFile) {
  StorageDir dir;
  // A missing file is an empty table and not an error, so a first start needs no special case.
  EXPECT_TRUE(load_known_destinations(dir.file(kKnownDestinationsFile)).value().empty());
  EXPECT_TRUE(load_packet_hashlist(dir.file(kPacketHashlistFile)).value().empty());
  // A well-formed array [1, 2], so decoding succeeds and only the check of the outer type can
  // fail. The 0x80 below is likewise a valid empty map.
  dir.put(kKnownDestinationsFile, {0x92, 0x01, 0x02});
  EXPECT_EQ(load_known_destinations(dir.file(kKnownDestinationsFile)).error().message,
            "known_destinations: expected map");
  dir.put(kPacketHashlistFile, {0x80});
  EXPECT_EQ(load_packet_hashlist(dir.file(kPacketHashlistFile)).error().message,
            "packet_hashlist: expected array");
  // Announces two elements, then ends after the type byte of the first, before its length. The
  // text after the prefix is left open; rfind with position 0 is a test for the start of the
  // string.
  dir.put(kPacketHashlistFile, {0x92, 0xC4});
  EXPECT_EQ(load_packet_hashlist(dir.file(kPacketHashlistFile)).error().message.rfind(
                "msgpack decode error: ", 0),
            0u);
}

TEST(PacketHashlistFile, LayoutAndOnlyWhole32ByteHashesLoad) {
  Hash32 a, b;
  a.fill(0x01);
  b.fill(0x02);
  EXPECT_EQ(hex(encode_packet_hashlist({a, b})), "92c420" + rep("01", 32) + "c420" + rep("02", 32));
  StorageDir dir;
  // b before a, so a save that sorted the hashes would fail the comparison.
  save_tables(dir.path, std::nullopt, std::vector<Hash32>{b, a});
  EXPECT_EQ(load_packet_hashlist(dir.file(kPacketHashlistFile)).value(), (std::vector<Hash32>{b, a}));
  EXPECT_FALSE(fs::exists(dir.file(kKnownDestinationsFile)));

  std::vector<std::uint8_t> bytes;
  // The 31-byte binary and the integer are dropped without failing the load. A 32-byte string
  // counts as a hash just like a binary, and the survivors keep their order.
  write_msgpack_value(bytes, V::of_array({V::of_binary(std::vector<std::uint8_t>(31, 9)),
                                          V::of_string(std::string(32, 'x')), V::of_uint(4),
                                          V::of_binary(a)}));
  dir.put(kPacketHashlistFile, bytes);
  Hash32 x;
  x.fill('x');
  EXPECT_EQ(load_packet_hashlist(dir.file(kPacketHashlistFile)).value(), (std::vector<Hash32>{x, a}));
}

TEST(StoredTables, FailedWritesLeaveThePreviousFileAndReportTheStep) {
  StorageDir dir;
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  // The parent folder does not exist, so the step that fails is creating the temporary file.
  const auto missing = write_file_atomic(dir.path / "absent" / "packet_hashlist", bytes);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->message.rfind("Failed to write temp file: ", 0), 0u);
  // A non-empty directory in the file's place cannot be replaced by a rename.
  fs::create_directories(dir.file(kPacketHashlistFile) / "inner");
  const auto blocked = write_file_atomic(dir.file(kPacketHashlistFile), bytes);
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(blocked->message.rfind("Failed to rename temp file: ", 0), 0u);

  log::Capture capture;
  // The directory still blocks the name. An empty list is still written, unlike an absent one, so
  // this save gets as far as the rename, and its failure appears as one error event and not as an
  // exception.
  save_tables(dir.path, std::nullopt, std::vector<Hash32>{});
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].level, log::Level::kError);
  EXPECT_EQ(capture.events()[0].message.rfind("Failed to save packet_hashlist: Failed to rename temp file: ", 0), 0u);
}

}  // namespace
}  // namespace bravindle
