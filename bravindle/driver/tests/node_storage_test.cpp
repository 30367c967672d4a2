// Node errors, the transport identity file and the tables a node reads at construction.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>

#include "../src/node_shared.hpp"
#include "bravindle/core/error.hpp"
#include "bravindle/core/msgpack.hpp"
#include "bravindle/core/storage.hpp"
#include "bravindle/driver/node.hpp"
#include "fenra/base/log.hpp"
#include "fenra/testing/scoped_env.hpp"
#include "fixtures.hpp"

namespace bravindle::driver::test {
namespace {

// Expected texts are written out in full, except for the wrapped link error: its tail comes from
// LinkError's own display, so this test fixes the prefix and leaves the inner wording to that
// type.
TEST(NodeErrorText, EachKindShowsItsFixedText) {
  struct Case {
    NodeError error;
    std::string text;
  };
  const Case cases[] = {
      {NodeError::not_running(), "node event loop is not running"},
      {NodeError::config("node already running"), "configuration error: node already running"},
      {NodeError::storage("failed to load identity: x"),
       "storage error: failed to load identity: x"},
      {NodeError::serialization("msgpack decode error: y"),
       "serialization error: msgpack decode error: y"},
      {NodeError::io("broken pipe"), "I/O error: broken pipe"},
      {NodeError::name_in_use("default"),
       "shared-instance name default is already served by another Reticulum daemon on this host "
       "(bnsd or rnsd). Stop that daemon, or give this one a different instance_name in its "
       "config."},
      {NodeError::from(LinkError::table_full(4)),
       "link error: " + LinkError::table_full(4).display()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

// Debug names the outer kind and puts the inner error in parentheses, so table_full(4) becomes
// Link(TableFull { max: 4 }). Display puts a plain prefix before the inner error's text instead.
TEST(NodeErrorText, TheDebugFormNestsTheWrappedErrorsOwnAndTheDisplayKeepsItsText) {
  struct Case {
    NodeError error;
    std::string debug;
    std::string display;
  };
  // The four packet_too_large numbers all differ, so two swapped fields would show in the text.
  // The Config case has quotes and a newline: debug escapes them, display leaves them raw.
  const Case cases[] = {
      {NodeError::from(AnnounceError::packet_too_large(600, 500, 420, 400)),
       "Announce(PacketTooLarge { packed: 600, mtu: 500, app_data: 420, budget: 400 })",
       "announce error: " + AnnounceError::packet_too_large(600, 500, 420, 400).display()},
      {NodeError::from(AnnounceError::pack(PacketError::Kind::TooLong)), "Announce(Pack(TooLong))",
       "announce error: " + AnnounceError::pack(PacketError::Kind::TooLong).display()},
      {NodeError::from(SendError::pacing_delay(1500)), "Send(PacingDelay { ready_at_ms: 1500 })",
       "send error: " + SendError::pacing_delay(1500).display()},
      {NodeError::from(LinkError::table_full(4)), "Link(TableFull { max: 4 })",
       "link error: " + LinkError::table_full(4).display()},
      {NodeError::from(ResourceError::source_failed(ResourceSourceError::Kind::LengthChanged)),
       "Resource(SourceFailed(LengthChanged))",
       "resource error: " +
           ResourceError::source_failed(ResourceSourceError::Kind::LengthChanged).display()},
      {NodeError::from(RequestError(RequestError::Kind::LinkNotActive)), "Request(LinkNotActive)",
       "request error: " + RequestError(RequestError::Kind::LinkNotActive).display()},
      {NodeError::name_in_use("default"), "SharedInstanceNameInUse { name: \"default\" }",
       NodeError::name_in_use("default").display()},
      {NodeError::not_running(), "NotRunning", "node event loop is not running"},
      {NodeError::config("bad \"port\"\n"), "Config(\"bad \\\"port\\\"\\n\")",
       "configuration error: bad \"port\"\n"},
      {NodeError::io("broken pipe"), "Io(\"broken pipe\")", "I/O error: broken pipe"},
  };
  for (const auto& c : cases) {
    // The display check below prints the debug form on failure, which tells the cases apart.
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.display(), c.display) << c.debug;
  }
  // Both errors have the same kind and differ in the wrapped limit alone, so equality has to look
  // inside.
  EXPECT_NE(NodeError::from(LinkError::table_full(4)), NodeError::from(LinkError::table_full(5)))
      << "errors that wrap different core errors differ";
}

// A file that cannot be opened reads as an empty vector, just like an empty file. Check existence
// separately where the difference matters.
std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Three builds share one directory: the first finds no file and makes one, the second must load
// it, and the third is given an identity that must take its place on disk.
TEST(TransportIdentityFile, MadeOnceThenLoadedAndAGivenOneReplacesIt) {
  TempDir dir;
  auto first = ReticulumNodeBuilder().storage_path(dir.path()).build();
  ASSERT_TRUE(first.ok()) << first.error().display();
  const auto file = dir.path() / "transport_identity";
  // These bytes are kept to compare with the file after the second build.
  const auto bytes = read_all(file);
  ASSERT_EQ(bytes.size(), 64u);
  // A private key: readable by the owner only, whatever the umask.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The hash is taken before the reset, since the node is gone afterwards.
  const Hash16 hash = first.value()->identity_hash();
  first.value().reset();

  auto second = ReticulumNodeBuilder().storage_path(dir.path()).build();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value()->identity_hash(), hash);
  EXPECT_EQ(read_all(file), bytes) << "a loaded identity is never rewritten";
  // The write goes through a temporary name, which must not stay behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "transport_identity.tmp"));

  NodeIdentity given = NodeIdentity::generate();
  // The hash is read before the identity is moved into the builder.
  const Hash16 given_hash = given.hash();
  auto third = ReticulumNodeBuilder().storage_path(dir.path()).identity(std::move(given)).build();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third.value()->identity_hash(), given_hash);
  auto reloaded = load_identity_file(file);
  // The loader returns a result that holds an optional, so both layers are checked before the
  // identity is used.
  ASSERT_TRUE(reloaded.ok() && reloaded.value().has_value());
  EXPECT_EQ(reloaded.value()->hash(), given_hash);
}

TEST(TransportIdentityFile, AFileOfTheWrongSizeStopsConstructionAndIsKept) {
  // One byte short, one byte long and empty. Size 0 matters because an empty file must not be
  // taken for a missing one, which would lead to a new identity being written over it.
  for (const std::size_t size : {std::size_t{63}, std::size_t{65}, std::size_t{0}}) {
    TempDir dir;
    const auto file = dir.path() / "transport_identity";
    const std::vector<std::uint8_t> junk(size, 0x5A);
    {
      // The stream lives in its own block, so it is closed and its bytes are on disk before the
      // build reads the file.
      std::ofstream out(file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(junk.data()), static_cast<std::streamsize>(size));
    }
    auto built = ReticulumNodeBuilder().storage_path(dir.path()).build();
    ASSERT_FALSE(built.ok()) << size;
    EXPECT_EQ(built.error().kind, NodeError::Kind::Storage);
    const std::string text = built.error().display();
    // The message names the full path and the size found. For the first case it reads "has wrong
    // size: 63 (expected 64)".
    EXPECT_EQ(text, "storage error: failed to load identity: " + file.string() +
                        " has wrong size: " + std::to_string(size) +
                        " (expected 64); refusing to replace it, restore a backup or move the "
                        "file aside");
    EXPECT_EQ(read_all(file), junk) << "the damaged file is left for the operator";
  }
}

// Both files are written before the build, because the tables are read during construction and not
// at start.
TEST(NodeTables, KnownDestinationsAndPacketHashesAreLoadedAtConstruction) {
  TempDir dir;
  const NodeIdentity peer = NodeIdentity::generate();
  KnownDestinations table;
  DestinationHash good;
  good.bytes.fill(0x11);
  KnownDestination entry;
  entry.timestamp = 1.0;
  entry.packet_hash.assign(32, 0);
  entry.public_key = peer.identity().public_key();
  table.emplace(good, entry);
  // 64 bytes that are no valid key pair: decoded, counted, but no identity made.
  DestinationHash bad;
  bad.bytes.fill(0x22);
  // The same entry is reused with another key, so the two table rows differ in nothing but
  // destination and public key.
  entry.public_key.fill(0xFF);
  table.emplace(bad, entry);
  // write_file_atomic returns something that tests false on success, hence ASSERT_FALSE around a
  // write that must work.
  ASSERT_FALSE(
      write_file_atomic(dir.path() / "known_destinations", encode_known_destinations(table)));
  Hash32 seen{};
  seen.fill(0x33);
  ASSERT_FALSE(
      write_file_atomic(dir.path() / "packet_hashlist", encode_packet_hashlist({seen, seen})));

  auto built = ReticulumNodeBuilder().storage_path(dir.path()).build();
  ASSERT_TRUE(built.ok());
  // The node was never started, so the core can be read without the mutex.
  const StdNodeCore& core = built.value()->driver().core;
  // Two entries were stored, but the one with the unusable key yields no identity, leaving one.
  ASSERT_EQ(core.known_identities.size(), 1u);
  EXPECT_EQ(core.known_identities.at(good).hash(), peer.hash());
  EXPECT_TRUE(core.transport.packet_cache.contains(seen));
}

// The INFO count is taken from the decoded entries, before identities are made from them: a
// key of the wrong length is no entry, 64 bytes that form no key pair still are one.
TEST(NodeTables, TheLoadedCountsNameDecodedEntriesAndDuplicateHashesCollapse) {
  const NodeIdentity peer = NodeIdentity::generate();
  // The record is put together from raw msgpack values because KnownDestination has a key of fixed
  // size and could not express one of 63 bytes.
  const auto entry_of = [](std::vector<std::uint8_t> key) {
    std::vector<MsgpackValue> fields;
    fields.push_back(MsgpackValue::of_f64(1.0));
    fields.push_back(MsgpackValue::of_binary(std::vector<std::uint8_t>(32, 0)));
    fields.push_back(MsgpackValue::of_binary(std::move(key)));
    fields.push_back(MsgpackValue::nil());
    return MsgpackValue::of_array(std::move(fields));
  };
  struct Case {
    std::vector<std::uint8_t> second_key;
    const char* line;
  };
  const auto good_key = peer.identity().public_key();
  // The first row of the table is good in both cases. A second key of 63 bytes is dropped while
  // decoding, so the count is 1; one of 64 bytes is decoded, so the count is 2, although it gives
  // no identity.
  const Case cases[] = {
      {std::vector<std::uint8_t>(63, 0x07), "Loaded 1 known destinations from storage"},
      {std::vector<std::uint8_t>(64, 0xFF), "Loaded 2 known destinations from storage"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::pair<MsgpackValue, MsgpackValue>> table;
    table.emplace_back(MsgpackValue::of_binary(std::vector<std::uint8_t>(16, 0x11)),
                       entry_of({good_key.begin(), good_key.end()}));
    table.emplace_back(MsgpackValue::of_binary(std::vector<std::uint8_t>(16, 0x22)),
                       entry_of(c.second_key));
    std::vector<std::uint8_t> bytes;
    write_msgpack_value(bytes, MsgpackValue::of_map(std::move(table)));
    ASSERT_FALSE(write_file_atomic(dir.path() / "known_destinations", bytes));
    Hash32 seen{};
    seen.fill(0x33);
    ASSERT_FALSE(
        write_file_atomic(dir.path() / "packet_hashlist", encode_packet_hashlist({seen, seen})));

    // The capture must exist before the build, since the lines are logged during construction.
    fenra::base::log::Capture capture;
    auto built = ReticulumNodeBuilder().storage_path(dir.path()).build();
    ASSERT_TRUE(built.ok());
    std::vector<std::string> messages;
    for (const auto& e : capture.events()) messages.push_back(e.message);
    EXPECT_NE(std::find(messages.begin(), messages.end(), c.line), messages.end()) << c.line;
    // The file held the same hash twice, yet one is reported: the count is taken after duplicates
    // collapse.
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        std::string("Loaded 1 packet hashes from storage")),
              messages.end());
    // Both cases end with one usable identity, whatever the logged count says.
    EXPECT_EQ(built.value()->driver().core.known_identities.size(), 1u) << c.line;
  }
}

// Unlike a transport identity of the wrong size, a broken table does not stop the build: the node
// starts out with an empty one.
TEST(NodeTables, AnUndecodableTableIsPassedOverAndConstructionGoesOn) {
  TempDir dir;
  // 0xC1 is the one byte that the msgpack format never uses, so decoding fails at the first byte.
  const std::vector<std::uint8_t> garbage{0xC1, 0xC1, 0xC1};
  ASSERT_FALSE(write_file_atomic(dir.path() / "known_destinations", garbage));
  ASSERT_FALSE(write_file_atomic(dir.path() / "packet_hashlist", garbage));
  auto built = ReticulumNodeBuilder().storage_path(dir.path()).build();
  ASSERT_TRUE(built.ok()) << built.error().display();
  EXPECT_TRUE(built.value()->driver().core.known_identities.empty());
}

}  // namespace
}  // namespace bravindle::driver::test

namespace bravindle::driver::test {
namespace {

// Values come from the config, from the storage profile and from builder calls, and the test
// checks which one wins where they overlap.
TEST(NodeBuilder, SettingsReachTheCoreAndTheStorageProfileSetsItsLimits) {
  TempDir dir;
  ReticulumConfig config;
  config.enable_transport = true;
  config.keepalive_interval = 30;
  // The profile supplies the limits and the explicit cap replaces one of them: the path table ends
  // up with 77 entries, while the link table keeps the compact profile's number.
  config.storage.storage_profile = "compact";
  config.storage.path_table_cap = 77;
  // The config asks for transport and the builder call turns it off, so the two disagree on
  // purpose.
  auto built = ReticulumNodeBuilder()
                   .config(config)
                   .storage_path(dir.path() / "nested" / "store")
                   .enable_transport(false)
                   .max_links(3)
                   .event_channels(false)
                   .build();
  ASSERT_TRUE(built.ok()) << built.error().display();
  ReticulumNode& node = *built.value();
  const StdNodeCore& core = node.driver().core;
  EXPECT_FALSE(core.transport.settings.enable_transport) << "the builder's override wins";
  EXPECT_EQ(core.keepalive_override, 30u);
  EXPECT_EQ(core.link_cap, 3u);
  EXPECT_EQ(core.transport.path_table.max_entries(), 77u);
  EXPECT_EQ(core.transport.link_table.max_entries(), StorageCaps::compact().link_entries);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "nested" / "store" / "transport_identity"))
      << "missing parents of the storage directory are made";
  EXPECT_FALSE(node.take_events().has_value()) << "no host event channels were asked for";
  // The core is already built and can be read through the driver, but with_core refuses until the
  // loop runs.
  EXPECT_EQ(node.with_core([](StdNodeCore&) {})->kind, NodeError::Kind::NotRunning)
      << "a built node is inert until started";
}

TEST(NodeBuilder, AStorageDirectoryThatCannotBeMadeFailsTheBuild) {
  TempDir dir;
  { std::ofstream(dir.path() / "file") << "x"; }
  // A regular file stands where a parent directory is needed. This fails for any user, even one
  // whom permissions would not stop.
  auto built = ReticulumNodeBuilder().storage_path(dir.path() / "file" / "below").build();
  ASSERT_FALSE(built.ok());
  // Just the start of the text is compared, because the rest is not fixed by this test.
  EXPECT_TRUE(built.error().display().starts_with("storage error: Failed to create storage dir: "));
}

}  // namespace
}  // namespace bravindle::driver::test

namespace bravindle::driver::test {
namespace {

// Builds one stored record: a msgpack map with a 32-byte key and, when given, the time in seconds.
// Leaving out the time makes the record broken. The repeated key byte lets a test tell which
// record it got back.
std::vector<std::uint8_t> dozizoz_record(std::optional<double> received, std::uint8_t key_byte) {
  std::vector<std::pair<MsgpackValue, MsgpackValue>> entries;
  const std::vector<std::uint8_t> key(32, key_byte);
  entries.emplace_back(MsgpackValue::of_string("dozizoz"), MsgpackValue::of_binary(key));
  if (received)
    entries.emplace_back(MsgpackValue::of_string("received"), MsgpackValue::of_f64(*received));
  std::vector<std::uint8_t> out;
  write_msgpack_value(out, MsgpackValue::of_map(std::move(entries)));
  return out;
}

TEST(NodeTables, StoredDozizozsAndKeysAreLoadedAndBrokenRecordsDeleted) {
  TempDir dir;
  // The umask is set to a known value so that the group-read check below does not depend on the
  // environment: with 022, group read stays allowed. It belongs to the whole process, so it is put
  // back before the node is built.
  const mode_t umask_was = ::umask(022);
  const auto dozizozs = dir.path() / "dozizozs";
  const double now = static_cast<double>(std::time(nullptr));
  // Record 1 is 100 s old, record 2 lies 10 s in the future, and record 3 has no time at all. The
  // plain text file for 4 stands for a write that stopped before its rename.
  ASSERT_FALSE(write_hash_named_file(dozizozs, filled(0x01), dozizoz_record(now - 100, 0xA1)));
  ASSERT_FALSE(write_hash_named_file(dozizozs, filled(0x02), dozizoz_record(now + 10, 0xA2)));
  ASSERT_FALSE(write_hash_named_file(dozizozs, filled(0x03), dozizoz_record(std::nullopt, 0xA3)));
  { std::ofstream(dozizozs / (to_hex(filled(0x04)) + ".tmp")) << "partial"; }
  const std::vector<std::uint8_t> keys{1, 2, 3};
  // The last argument asks for the owner-only mode checked below; the records above are written
  // without it.
  ASSERT_FALSE(write_hash_named_file(dir.path() / "dozizozkeys", filled(0x05), keys, true));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "dozizozkeys" / to_hex(filled(0x05))));
  // Masking with perms::all keeps the permission bits and drops the set-id and sticky bits.
  const auto mode = [](const std::filesystem::path& p) {
    return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
  };
  EXPECT_EQ(mode(dir.path() / "dozizozkeys" / to_hex(filled(0x05))),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
      << "key material is readable by its owner only";
  EXPECT_TRUE((mode(dozizozs / to_hex(filled(0x01))) & std::filesystem::perms::group_read) !=
              std::filesystem::perms::none)
      << "a public record keeps the umask's mode";
  ::umask(umask_was);

  auto built = ReticulumNodeBuilder().storage_path(dir.path()).build();
  ASSERT_TRUE(built.ok());
  const auto& t = built.value()->driver().core.transport;
  DestinationHash d1, d2, d3, d5;
  d1.bytes = filled(0x01);
  d2.bytes = filled(0x02);
  d3.bytes = filled(0x03);
  d5.bytes = filled(0x05);
  ASSERT_NE(t.known_dozizozs.get(d1), nullptr);
  // Stored times are wall-clock seconds, while the node counts milliseconds from its own start. A
  // record 100 s old would come out negative, so it is held at 0.
  EXPECT_EQ(t.known_dozizozs.get(d1)->received_at, 0u) << "received before the node: time 0";
  EXPECT_EQ(t.known_dozizozs.get(d1)->public_key[0], 0xA1);
  ASSERT_NE(t.known_dozizozs.get(d2), nullptr);
  // Ten seconds ahead become 10,000 ms. The tolerance of 2,000 ms covers the whole-second clock
  // and the time spent between writing and loading.
  EXPECT_NEAR(static_cast<double>(t.known_dozizozs.get(d2)->received_at), 10'000.0, 2'000.0)
      << "a record from a clock ahead keeps its lead";
  EXPECT_EQ(t.known_dozizozs.get(d3), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dozizozs / to_hex(filled(0x03)))) << "a broken record goes";
  EXPECT_TRUE(std::filesystem::exists(dozizozs / (to_hex(filled(0x04)) + ".tmp")))
      << "an interrupted write is passed over, not deleted";
  ASSERT_NE(t.dest_dozizoz_keys.get(d5), nullptr);
  // The key file is loaded as it is, byte for byte; its three bytes need no particular form.
  EXPECT_EQ(*t.dest_dozizoz_keys.get(d5), keys);
}

}  // namespace
}  // namespace bravindle::driver::test

namespace bravindle::driver::test {
namespace {

TEST(NetworkIdentity, PathsResolveAgainstHomeOrTheStorageDirectory) {
  const fenra::test_support::ScopedEnv home("HOME");
  struct Case {
    const char* home;  // nullptr: unset
    const char* value;
    std::filesystem::path expected;
  };
  const std::filesystem::path store = "/srv/node";
  // A leading "~/" is replaced when HOME is set, so "~/net_id" becomes /home/u/net_id. Without
  // HOME, or in "~x/net_id", the tilde is an ordinary character and the path is taken relative to
  // the storage directory. An absolute path stays as given.
  const Case cases[] = {
      {"/home/u", "~/net_id", "/home/u/net_id"},   {"/home/u", "net_id", "/srv/node/net_id"},
      {nullptr, "~/net_id", "/srv/node/~/net_id"}, {"/home/u", "~x/net_id", "/srv/node/~x/net_id"},
      {"/home/u", "/abs/id", "/abs/id"},
  };
  for (const auto& c : cases) {
    // HOME is changed for the whole process, so it is set anew for each case, right before the
    // call that reads it.
    home.set(c.home);
    EXPECT_EQ(detail::network_identity_path(c.value, store), c.expected) << c.value;
  }
}

TEST(NetworkIdentity, MadeOnceReadAfterAndABadFileIsKeptAndIgnored) {
  TempDir dir;
  ReticulumConfig config;
  // A relative value is placed under the storage directory, here as keys/net_id. The keys
  // directory does not exist yet, so the first build has to make it.
  config.network_identity = "keys/net_id";
  auto first = ReticulumNodeBuilder().config(config).storage_path(dir.path()).build();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first.value()->network_identity().has_value());
  // The hash is kept to show that the second build reads the file rather than making a new
  // identity.
  const Hash16 made = first.value()->network_identity()->hash();
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "keys" / "net_id"), 64u);
  EXPECT_EQ(std::filesystem::status(dir.path() / "keys" / "net_id").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
      << "a private key is readable by its owner only";
  auto second = ReticulumNodeBuilder().config(config).storage_path(dir.path()).build();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value()->network_identity()->hash(), made);

  { std::ofstream(dir.path() / "keys" / "net_id", std::ios::trunc) << "0123456789"; }
  // The file now holds 10 bytes instead of 64. A transport identity of the wrong size fails the
  // build, but here the node goes on without a network identity.
  auto third = ReticulumNodeBuilder().config(config).storage_path(dir.path()).build();
  ASSERT_TRUE(third.ok()) << "a bad network identity never fails the build";
  EXPECT_FALSE(third.value()->network_identity().has_value());
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "keys" / "net_id"), 10u) << "left untouched";
}

}  // namespace
}  // namespace bravindle::driver::test

namespace bravindle::driver::test {
namespace {

// A node's stored tables as the flush sees them: the shared state without a running loop.
struct FlushBench {
  TempDir dir;
  // The shared state is made with default settings and caps and has no thread, so the helpers
  // below touch it without taking the mutex.
  NodeShared shared{TransportSettings{}, StorageCaps{}};
  StdNodeCore& core() { return shared.driver.core; }
  // Loading fills two places: identities go to the core, and the decoded file entries stay in
  // known_destinations. The flush gets that same table, which is how fields the core does not hold
  // survive a rewrite.
  void load() { detail::load_tables(core(), dir.path(), shared.known_destinations); }
  // One flush carried to its end; false when nothing was dirty.
  bool flush() {
    // Starting and completing are separate steps. Both must be done before a test looks at the
    // files or the dirty flags.
    auto f = detail::start_storage_flush(shared.driver, dir.path(), shared.known_destinations);
    if (!f) return false;
    // The result of the writes is settled here: a table that reached the disk loses its dirty
    // flag, one that failed keeps it for the next flush.
    detail::complete_storage_flush(shared.driver, *f);
    return true;
  }
  KnownDestinations stored() {
    // Reads the file afresh instead of the table in memory. If decoding fails, the failure is
    // recorded and an empty table is returned, so value() is not called on an error.
    auto t = load_known_destinations(dir.path() / "known_destinations");
    EXPECT_TRUE(t.ok());
    return t.ok() ? t.value() : KnownDestinations{};
  }
};

TEST(NodeTables, AFlushKeepsWhatTheFileHeldBesideTheKey) {
  FlushBench b;
  const NodeIdentity peer = NodeIdentity::generate();
  DestinationHash d;
  d.bytes.fill(0x11);
  KnownDestination entry;
  // A time far in the past, so that the stamp made by the flush is clearly later.
  entry.timestamp = 5.0;
  // Seven bytes is not the usual 32, which shows that the stored hash is written back unchanged
  // and not padded or cut.
  entry.packet_hash.assign(7, 0xAB);
  entry.public_key = peer.identity().public_key();
  entry.app_data = std::vector<std::uint8_t>{1, 2, 3};
  entry.mark = {DestinationMark::State::Positive, 12.25};
  ASSERT_FALSE(write_file_atomic(b.dir.path() / "known_destinations",
                                 encode_known_destinations({{d, entry}})));
  // The load has to follow the write, or the table would know nothing of the old entry.
  b.load();
  ASSERT_EQ(b.core().known_identities.size(), 1u);

  // Another destination is learned: the table is dirty and the whole of it is written.
  DestinationHash learned;
  learned.bytes.fill(0x22);
  // The identity is put into the core directly, so the changed flag must be set by hand; without
  // it the flush would find nothing to do.
  b.core().known_identities.insert_or_assign(learned, NodeIdentity::generate().identity());
  b.core().known_identities_changed = true;
  ASSERT_TRUE(b.flush());

  const KnownDestinations stored = b.stored();
  ASSERT_EQ(stored.size(), 2u);
  const KnownDestination& kept = stored.at(d);
  EXPECT_GT(kept.timestamp, 5.0) << "the flush that found the identity stamps it";
  EXPECT_EQ(kept.packet_hash, entry.packet_hash);
  EXPECT_EQ(kept.app_data, entry.app_data);
  EXPECT_EQ(kept.mark, entry.mark) << "a value the node does not interpret is carried through";
  const KnownDestination& fresh = stored.at(learned);
  // A destination the file did not know gets defaults: 32 zero bytes as packet hash, no
  // application data and an empty mark.
  EXPECT_EQ(fresh.packet_hash, std::vector<std::uint8_t>(32, 0));
  EXPECT_FALSE(fresh.app_data.has_value());
  EXPECT_EQ(fresh.mark, DestinationMark{});
}

TEST(NodeTables, ATableThatCouldNotBeWrittenIsWrittenByTheNextFlush) {
  FlushBench b;
  // The directory is empty, so this starts from tables without entries.
  b.load();
  DestinationHash d;
  d.bytes.fill(0x33);
  b.core().known_identities.insert_or_assign(d, NodeIdentity::generate().identity());
  b.core().known_identities_changed = true;
  Hash32 seen{};
  seen.fill(0x44);
  // Both tables are made dirty, so that one flush has two writes to fail and to retry.
  b.core().transport.packet_cache.insert(seen);
  b.core().transport.packet_cache_dirty = true;
  // A directory where the temporary files go: both writes fail.
  std::filesystem::create_directory(b.dir.path() / "known_destinations.tmp");
  std::filesystem::create_directory(b.dir.path() / "packet_hashlist.tmp");
  // True means that something was dirty, not that it was written.
  ASSERT_TRUE(b.flush());
  EXPECT_FALSE(std::filesystem::exists(b.dir.path() / "known_destinations"));
  EXPECT_TRUE(b.core().known_identities_changed) << "still to be written";
  EXPECT_TRUE(b.core().transport.packet_cache_dirty);

  // Clearing the obstacles is the only change before the retry; no new entry is added and no flag
  // is set.
  std::filesystem::remove(b.dir.path() / "known_destinations.tmp");
  std::filesystem::remove(b.dir.path() / "packet_hashlist.tmp");
  ASSERT_TRUE(b.flush()) << "nothing changed since, but the tables were never written";
  EXPECT_TRUE(b.stored().contains(d));
  auto hashes = load_packet_hashlist(b.dir.path() / "packet_hashlist");
  ASSERT_TRUE(hashes.ok());
  // The hash that missed the first flush is in the file exactly once.
  EXPECT_EQ(hashes.value(), std::vector<Hash32>{seen});
  EXPECT_FALSE(b.core().known_identities_changed);
  // With both flags cleared there is nothing to start, so flush returns false.
  EXPECT_FALSE(b.flush()) << "written: nothing is dirty";
}

}  // namespace
}  // namespace bravindle::driver::test

namespace bravindle::driver::test {
namespace {

TEST(NodeTables, ADozizozLearnedFromAnAnnounceIsStoredAndReadByTheNextNode) {
  TempDir dir;
  const Identity peer = NodeIdentity::generate().identity();
  auto d = Destination::create(peer, Direction::In, DestinationType::Single, "fenra",
                               std::vector<std::string>{"node"})
               .value();
  ASSERT_FALSE(enable_dozizozs(d, false).has_value());
  // The time passed in equals the full interval, which makes a rotation due, so the announce
  // carries a dozizoz.
  auto built_announce = build_announce(d, secure_random, d.dozizoz_interval_ms, 1);
  ASSERT_TRUE(built_announce.ok());
  // The buffer has room for the larger header plus the payload. pack_packet returns the length it
  // used, and the frame is cut to that.
  std::vector<std::uint8_t> frame(HEADER_2_SIZE + built_announce.value().payload.size());
  frame.resize(pack_packet(built_announce.value(), frame).value());
  // The announce is parsed here to learn which dozizoz the store must hold at the end.
  const auto announced = parse_announce(built_announce.value());
  ASSERT_TRUE(announced.ok() && announced.value().has_dozizoz);

  {
    auto node = ReticulumNodeBuilder().storage_path(dir.path()).build();
    ASSERT_TRUE(node.ok());
    NodeDriver& driver = node.value()->driver();
    // The lock is declared after the node, so it is released before the node and its mutex are
    // destroyed at the end of the block.
    auto lock = lock_recovering(driver.core_mutex);
    (void)handle_announce(driver.core.transport, built_announce.value(), 0, frame, false, false);
    ASSERT_TRUE(driver.core.transport.known_dozizozs.contains(d.hash));
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "dozizozs" / to_hex(d.hash.bytes)))
      << "written when learned, not at a flush";

  // A second node on the same directory can know the dozizoz from the stored file alone, since no
  // announce is given to it.
  auto next = ReticulumNodeBuilder().storage_path(dir.path()).build();
  ASSERT_TRUE(next.ok());
  const auto* stored = next.value()->driver().core.transport.known_dozizozs.get(d.hash);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->public_key, announced.value().dozizoz);
}

}  // namespace
}  // namespace bravindle::driver::test

namespace bravindle::driver::test {
namespace {

// A local destination's dozizoz keys are its private keys: they reach their owner-only file the
// moment they change, so a restarted node still decrypts what was sent to its older dozizozs.
TEST(NodeTables, AnOwnDestinationsDozizozKeysAreStoredOwnerOnlyAndReadByTheNextNode) {
  TempDir dir;
  Destination d = Destination::create(NodeIdentity::generate().identity(), Direction::In,
                                      DestinationType::Single, "fenra",
                                      std::vector<std::string>{"keys"})
                      .value();
  ASSERT_FALSE(enable_dozizozs(d, false).has_value());
  // Its first dozizoz is made by an announce once the rotation is due; the keys stay unsaved.
  ASSERT_TRUE(build_announce(d, secure_random, d.dozizoz_interval_ms, 1).ok());
  ASSERT_TRUE(d.dozizozs_dirty && !d.dozizozs.empty());
  // The hash is read before the destination is moved into the core.
  const DestinationHash h = d.hash;
  std::vector<std::uint8_t> kept;
  {
    auto node = ReticulumNodeBuilder().storage_path(dir.path()).build();
    ASSERT_TRUE(node.ok());
    NodeDriver& driver = node.value()->driver();
    auto lock = lock_recovering(driver.core_mutex);
    // The destination comes in with keys that are not saved yet. Registering it and announcing it
    // must together bring them to disk.
    register_destination(driver.core, std::move(d));
    ASSERT_TRUE(announce_destination(driver.core, h).ok());
    ASSERT_NE(driver.core.transport.dest_dozizoz_keys.get(h), nullptr);
    // A copy is taken because the table disappears with the node at the end of the block.
    kept = *driver.core.transport.dest_dozizoz_keys.get(h);
  }
  const auto file = dir.path() / "dozizozkeys" / to_hex(h.bytes);
  ASSERT_TRUE(std::filesystem::exists(file)) << "written when the keys changed";
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "dozizozs" / to_hex(h.bytes)))
      << "its own announced dozizoz is a known dozizoz like any other";

  // An empty keys file holds nothing: it is deleted when read, the others load.
  DestinationHash empty;
  empty.bytes = filled(0x06);
  { std::ofstream(dir.path() / "dozizozkeys" / to_hex(empty.bytes)); }
  // One build meets both files, the good one and the empty one, so this also shows that a bad file
  // does not keep the other from loading.
  auto next = ReticulumNodeBuilder().storage_path(dir.path()).build();
  ASSERT_TRUE(next.ok());
  const auto& t = next.value()->driver().core.transport;
  ASSERT_NE(t.dest_dozizoz_keys.get(h), nullptr);
  // Equal bytes mean that the restarted node has the same private keys as the first.
  EXPECT_EQ(*t.dest_dozizoz_keys.get(h), kept);
  EXPECT_EQ(t.dest_dozizoz_keys.get(empty), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "dozizozkeys" / to_hex(empty.bytes)));
}

}  // namespace
}  // namespace bravindle::driver::test
