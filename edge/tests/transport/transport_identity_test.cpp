// The transport identity's two tiers against a real directory and a recording keystore: the file
// made once and read on every later start, the keystore entry that outranks a file, a file
// adopted into the keystore and moved aside, generation inside the keystore, every refusal by
// its text; then the heal verdict over stored bindings and the record an own-announce frame
// becomes.

#include "fenra/edge/transport/transport_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "bravindle/core/destination.hpp"
#include "bravindle/driver/identity_file.hpp"
#include "bravindle/std/interface_config.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/transport_keystore.hpp"
#include "fenra/testing/temp_dir.hpp"

namespace fenra::edge::transport {
namespace {

namespace fs = std::filesystem;
namespace bd = bravindle::driver;
namespace log = base::log;

using test_support::TempDir;

// A path that cannot be opened gives an empty vector rather than a failure, so a missing file
// shows up in the caller's comparison as zero bytes against the expected 64.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncation makes the file hold exactly these bytes, which is how the tests plant a 63-byte file
// as well as a valid 64-byte one. The parent directory must already exist, since an output stream
// does not create it.
void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Copies the secret out, so the result stays valid after the identity is gone; generate_and_store
// below relies on that when it passes a temporary. The identity file and the keystore entries hold
// this same raw form, so one helper serves to compare both.
std::vector<std::uint8_t> private_of(const bd::NodeIdentity& identity) {
  return {identity.private_bytes().begin(), identity.private_bytes().end()};
}

// Derives the destination that "fenra" with the aspect "edge" has under this identity. The same
// keys give the same hash, so comparing two results shows that a reloaded identity is still
// reachable under its old name.
bravindle::DestinationHash named_of(const bd::NodeIdentity& identity) {
  static const std::vector<std::string> aspects{"edge"};
  auto made = bravindle::Destination::create(identity.identity(), bravindle::Direction::In,
                                             bravindle::DestinationType::Single, "fenra", aspects);
  // This has to be an EXPECT: a fatal ASSERT returns without a value, which does not compile in a
  // function that returns a hash.
  EXPECT_TRUE(made.ok());
  return made.value().hash;
}

// Runs the call and hands back the text of the configuration error it must throw. An exception of
// another type is not caught here and fails the test through the framework. When nothing is
// thrown, the failure is recorded and the empty string returned also fails the caller's prefix
// check.
std::string config_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Config);
    return e.what();
  }
  ADD_FAILURE() << "no TransportError";
  return {};
}

// Returns a copy of the first event whose message matches in full. Being a copy, it stays usable
// after the capture it came from is cleared.
std::optional<log::Event> find_event(const std::vector<log::Event>& events,
                                     std::string_view message) {
  for (const auto& event : events)
    if (event.message == message) return event;
  return std::nullopt;
}

// Gives nullopt both for a field that is absent and for one logged without a value. Comparing the
// result with a text therefore fails in both cases, and no separate presence check is needed.
std::optional<std::string> field(const log::Event& event, std::string_view name) {
  for (const auto& f : event.fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

// Keeps entries in memory and counts every call; each operation can be made to fail, and
// generation can break the contract by keeping nothing.
class RecordingKeystore final : public keyring::TransportKeystore {
 public:
  // The transparent comparator lets load look up a string_view without building a string first. A
  // test that plants an entry directly must give it 64 bytes, because load reads that many.
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> entries;
  // The counters go up before the failure switches are looked at, so a call that throws is counted
  // too.
  int stores = 0, loads = 0, generates = 0;
  bool fail_store = false, fail_load = false, fail_generate = false;
  bool generate_keeps_nothing = false;
  bool hardware = false;

  // Overwrites an entry already under this id. When the store is set to fail, the throw comes
  // before the assignment and leaves the map as it was.
  void store(std::string_view key_id, std::span<const std::uint8_t, 64> bytes) override {
    ++stores;
    if (fail_store) throw keyring::KeyringError::storage_failed("disk full");
    entries[std::string(key_id)] = {bytes.begin(), bytes.end()};
  }
  // A missing entry and a keystore that cannot answer are kept apart: the first is an empty
  // optional, which lets the caller go on to the file or to generation, the second is an
  // exception, which must stop it.
  std::optional<crypto::SecretBytes<64>> load(std::string_view key_id) override {
    ++loads;
    if (fail_load) throw keyring::KeyringError::platform_error("keystore locked");
    const auto it = entries.find(key_id);
    if (it == entries.end()) return std::nullopt;
    // The fixed-extent span takes its length on trust from the literal 64, so the vector behind it
    // must hold at least that many bytes.
    return crypto::SecretBytes<64>(std::span<const std::uint8_t, 64>(it->second.data(), 64));
  }
  // Returns nothing, as the key is made inside the keystore; a caller that wants the identity has
  // to load it afterwards.
  void generate_and_store(std::string_view key_id) override {
    ++generates;
    if (fail_generate) throw keyring::KeyringError::key_generation_failed("no entropy");
    // With the switch set, the call returns normally and leaves no entry, so the caller can notice
    // only when its next load comes back empty.
    if (!generate_keeps_nothing)
      entries[std::string(key_id)] = private_of(bd::NodeIdentity::generate());
  }
  void delete_identity(std::string_view key_id) override { entries.erase(std::string(key_id)); }
  bool is_hardware_backed() const override { return hardware; }
};

// Two calls on one path: the first has to build both missing directories and the file, the second
// has to take the identity from that file.
TEST(MeshIdentityFile, MadeOnceWithItsDirectoriesOwnerOnlyThenReadBack) {
  TempDir dir;
  const fs::path path = dir.path() / "a" / "b" / "transport_identity";
  log::Capture capture;
  const bd::NodeIdentity first = load_or_create_file_identity(path);
  ASSERT_TRUE(fs::is_directory(dir.path() / "a" / "b"));
  EXPECT_EQ(read_file(path), private_of(first));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field. What is left, 0600, is
  // read and write for the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto made = find_event(capture.events(), "generated new Reticulum transport identity");
  ASSERT_TRUE(made);
  EXPECT_EQ(field(*made, "path"), path.string());

  // Without this the message from the first call would still be in the capture, and the check at
  // the end that nothing was generated would fail.
  capture.clear();
  const bd::NodeIdentity second = load_or_create_file_identity(path);
  EXPECT_EQ(second.identity().public_key(), first.identity().public_key());
  EXPECT_EQ(named_of(second).bytes, named_of(first).bytes);
  EXPECT_FALSE(find_event(capture.events(), "generated new Reticulum transport identity"));
}

// A bare name has an empty parent path, so there is no directory to create before writing; this
// covers that edge.
TEST(MeshIdentityFile, BareFileNameIsWrittenInTheWorkingDirectory) {
  TempDir dir;
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process. It is put back before the checks, so a
  // failing check cannot leave later tests running inside a directory that is about to be removed.
  fs::current_path(dir.path());
  const bd::NodeIdentity made = load_or_create_file_identity("bare_identity");
  fs::current_path(before);
  EXPECT_EQ(read_file(dir.path() / "bare_identity"), private_of(made));
  // One entry in total means that writing left no helper file beside the identity.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(MeshIdentityFile, AFileOfTheWrongSizeIsRefusedAndKept) {
  TempDir dir;
  const fs::path path = dir.path() / "transport_identity";
  // One byte short of the 64 an identity takes, the nearest size that must be refused.
  const std::vector<std::uint8_t> short_file(63, 0x41);
  write_file(path, short_file);
  const std::string text = config_text([&] { (void)load_or_create_file_identity(path); });
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // reason that follows the colon is left open.
  EXPECT_EQ(text.rfind("transport configuration error: parse identity " + path.string() + ": ", 0),
            0u)
      << text;
  // A replacement identity written over the damaged file would change the node's address, so the
  // old bytes must still be there after the refusal.
  EXPECT_EQ(read_file(path), short_file);
}

TEST(MeshIdentityKeystore, AnEntryOutranksTheFileWhichIsLeftAlone) {
  TempDir dir;
  const fs::path path = dir.path() / "transport_identity";
  // The file and the keystore get different identities, so the public key that comes back tells
  // which of the two was used.
  const auto file_identity = bd::NodeIdentity::generate();
  write_file(path, private_of(file_identity));
  const auto kept = bd::NodeIdentity::generate();
  RecordingKeystore keystore;
  keystore.hardware = true;
  keystore.entries["alias-1"] = private_of(kept);
  log::Capture capture;
  const bd::NodeIdentity loaded = load_keystore_identity(path, "alias-1", keystore);
  EXPECT_EQ(loaded.identity().public_key(), kept.identity().public_key());
  EXPECT_EQ(read_file(path), private_of(file_identity));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // Neither counter can be negative, so a sum of zero proves that nothing was stored and nothing
  // generated.
  EXPECT_EQ(keystore.stores + keystore.generates, 0);
  const auto event = find_event(capture.events(), "loaded RNS transport identity from keystore");
  ASSERT_TRUE(event);
  EXPECT_EQ(field(*event, "key_id"), "alias-1");
  EXPECT_EQ(field(*event, "hardware_backed"), "true");
}

// The two names show how the archive name is formed: with no extension the suffix is appended,
// while in "id.key" it takes the place of ".key" and gives "id.migrated-" followed by digits.
TEST(MeshIdentityKeystore, AFileIsAdoptedExactlyAndMovedAside) {
  struct Case {
    const char* file;
    const char* archived_prefix;
  };
  for (const Case c : {Case{"transport_identity", "transport_identity.migrated-"},
                       Case{"id.key", "id.migrated-"}}) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    const fs::path path = dir.path() / c.file;
    const auto file_identity = bd::NodeIdentity::generate();
    write_file(path, private_of(file_identity));
    RecordingKeystore keystore;
    log::Capture capture;
    const bd::NodeIdentity adopted = load_keystore_identity(path, "fed-key", keystore);
    EXPECT_EQ(adopted.identity().public_key(), file_identity.identity().public_key());
    EXPECT_EQ(keystore.stores, 1);
    // The keystore must receive the very bytes of the file, not a key derived from them or made
    // anew.
    EXPECT_EQ(keystore.entries.at("fed-key"), private_of(file_identity));
    EXPECT_FALSE(fs::exists(path));
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path());
    // Fatal, because the lines below index the first element. It also rules out a stray copy of
    // the secret next to the archive.
    ASSERT_EQ(left.size(), 1u);
    const std::string name = left[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(std::string(c.archived_prefix) + "[0-9]+")))
        << name;
    // The archive is the original file under another name, so the identity can still be recovered
    // from it.
    EXPECT_EQ(read_file(left[0]), private_of(file_identity));
    const auto event =
        find_event(capture.events(),
                   "adopted RNS transport identity from file into keystore; original archived "
                   "(keystore-tier now load-bearing)");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->level, log::Level::kWarn);
    EXPECT_EQ(field(*event, "archived"), left[0].string());

    // The next start finds the entry and reads nothing from disk.
    const bd::NodeIdentity again = load_keystore_identity(path, "fed-key", keystore);
    EXPECT_EQ(again.identity().public_key(), file_identity.identity().public_key());
    // Still one store after two starts: the second call found the entry and did not adopt again.
    EXPECT_EQ(keystore.stores, 1);
  }
}

TEST(MeshIdentityKeystore, NeitherEntryNorFileGeneratesInsideTheKeystore) {
  TempDir dir;
  const fs::path path = dir.path() / "transport_identity";
  RecordingKeystore keystore;
  log::Capture capture;
  const bd::NodeIdentity made = load_keystore_identity(path, "fed-key", keystore);
  EXPECT_EQ(keystore.generates, 1);
  // The first load finds no entry and the second fetches what generate_and_store made, since that
  // call returns nothing itself.
  EXPECT_EQ(keystore.loads, 2);
  EXPECT_EQ(keystore.stores, 0);
  EXPECT_EQ(private_of(made), keystore.entries.at("fed-key"));
  // A key born in the keystore must not be copied to the path of the file tier.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(find_event(capture.events(), "generated fresh RNS transport identity in keystore"));
}

// One keystore failure or bad file for each step of the load, adopt and generate path. The chosen
// file steers the path: an absent one leads to generation, a present one to adoption.
TEST(MeshIdentityKeystore, EveryRefusalCarriesItsText) {
  TempDir dir;
  const fs::path present = dir.path() / "present";
  write_file(present, private_of(bd::NodeIdentity::generate()));
  const fs::path short_file = dir.path() / "short";
  write_file(short_file, std::vector<std::uint8_t>(63, 7));
  const fs::path absent = dir.path() / "absent";
  const std::string p = "transport configuration error: ";
  struct Case {
    const char* name;
    fs::path path;
    std::function<void(RecordingKeystore&)> arrange;
    std::string expected_prefix;
  };
  const std::vector<Case> cases{
      {"load fails", absent, [](RecordingKeystore& k) { k.fail_load = true; },
       p + "keystore load for transport identity K: "},
      {"short file", short_file, [](RecordingKeystore&) {},
       p + "adopt: identity " + short_file.string() + " is 63 bytes, expected 64"},
      {"store fails", present, [](RecordingKeystore& k) { k.fail_store = true; },
       p + "adopt: keystore store for K: "},
      {"generate fails", absent, [](RecordingKeystore& k) { k.fail_generate = true; },
       p + "generate_and_store transport identity K: "},
      {"contract broken", absent, [](RecordingKeystore& k) { k.generate_keeps_nothing = true; },
       p + "post-generate load for K returned None \u2014 keystore contract violation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingKeystore keystore;
    c.arrange(keystore);
    const std::string text =
        config_text([&] { (void)load_keystore_identity(c.path, "K", keystore); });
    EXPECT_EQ(text.rfind(c.expected_prefix, 0), 0u) << text;
    // Holds for the refused adoptions and for the failed generations alike: no half-made entry is
    // left for the next start to pick up.
    EXPECT_TRUE(keystore.entries.empty());
  }
  // Neither refusal touched the files it read.
  EXPECT_TRUE(fs::exists(present));
  // The file whose adoption failed is still at its own path, and the short one has kept its 63
  // bytes.
  EXPECT_EQ(read_file(short_file).size(), 63u);
}

// The transport chooses its tier by whether it was given a keystore: a node that ran on its
// identity file keeps that identity, now kept under the alias, across the move to a keystore.
TEST(MeshIdentityKeystore, TheTransportKeepsItsIdentityAcrossTheMoveIntoAKeystore) {
  TempDir dir;
  MeshTransportConfig config;
  config.storage_dir = dir.path();
  // Deliberately different from the alias set further down, so the test can tell which of the two
  // names the entry is kept under.
  config.federation_key_id = "key-moving";
  auto file_tier = std::make_unique<MeshTransport>(config);
  const auto keys = file_tier->transport_public_keys();
  const auto named = file_tier->destination();
  // The first transport is destroyed before another one opens the same storage directory, as in a
  // real restart.
  file_tier.reset();
  const fs::path file = dir.path() / bd::kTransportIdentityFile;
  const auto file_bytes = read_file(file);
  ASSERT_EQ(file_bytes.size(), 64u);

  // Shared between the test and the configuration, so its entries and counters outlive each
  // transport built in the loop.
  auto keystore = std::make_shared<RecordingKeystore>();
  config.transport_keystore = keystore;
  config.keystore_alias = "alias-moving";
  // Round 0 finds the file and adopts it; round 1 finds the entry. The same checks hold in both,
  // including a store count that stays at 1.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    MeshTransport keystore_tier(config);
    EXPECT_EQ(keystore_tier.transport_public_keys(), keys);
    EXPECT_EQ(keystore_tier.destination(), named);
    EXPECT_EQ(keystore->entries.count("key-moving"), 0u);
    ASSERT_EQ(keystore->entries.count("alias-moving"), 1u);
    EXPECT_EQ(keystore->entries.at("alias-moving"), file_bytes);
    EXPECT_EQ(keystore->stores, 1) << "adopted once, loaded from the keystore after";
    // The secret lives in the keystore alone: the stack writes no identity file back.
    EXPECT_FALSE(fs::exists(file));
  }
  std::size_t archived = 0;
  // The comparison is a bool and adds 1 for a name with the archive prefix and 0 for others. A
  // second archive would mean that the file had come back and been adopted again.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    archived += entry.path().filename().string().rfind("transport_identity.migrated-", 0) == 0;
  EXPECT_EQ(archived, 1u);
}

// 64 public-key bytes whose Ed25519 half is not a point of the curve.
std::array<std::uint8_t, 64> keys_without_ed25519_point() {
  std::array<std::uint8_t, 64> keys{};
  // Tries one repeated byte value after another in the upper 32 bytes until identity_hash_of
  // yields nothing, which is how it reports an encoding it cannot decode. The X25519 half stays
  // zero throughout.
  for (int fill = 1; fill < 256; ++fill) {
    std::fill(keys.begin() + 32, keys.end(), static_cast<std::uint8_t>(fill));
    if (!identity_hash_of(keys)) return keys;
  }
  ADD_FAILURE() << "no invalid Ed25519 encoding among the filled patterns";
  return keys;
}

TEST(MeshIdentityChecks, HealVerdictOverStoredBindings) {
  const auto live = bd::NodeIdentity::generate();
  const auto other = bd::NodeIdentity::generate();
  std::array<std::uint8_t, 16> live_hash{};
  std::copy(live.hash().begin(), live.hash().end(), live_hash.begin());
  // The epoch is fixed at 3, so the cases differ in the stored keys and tier alone.
  const auto stored = [](const bd::NodeIdentity& id, BindingTier tier) {
    return StoredTransportBinding{id.identity().public_key(), 3, tier};
  };
  const StoredTransportBinding no_point{keys_without_ed25519_point(), 3, BindingTier::Rooted};
  struct Case {
    const char* name;
    BindingTier live_tier;
    bool owns_key;
    std::array<std::uint8_t, 16> live_hash;
    StoredTransportBinding stored;
    std::uint8_t verdict;
  };
  // The cases also pin the order of the checks. A live binding that is rooted and owns its key
  // gives 0 even though another identity is stored; a stored advisory binding gives 1 even though
  // its keys match. After those, matching identities give 3 and differing ones 2. The last case
  // guards against a failed hash being read as sixteen zero bytes, which would equal the zero live
  // hash and wrongly give 3.
  const std::vector<Case> cases{
      {"rooted and owning", BindingTier::Rooted, true, live_hash,
       stored(other, BindingTier::Rooted), 0},
      {"stored advisory", BindingTier::Advisory, false, live_hash,
       stored(live, BindingTier::Advisory), 1},
      {"rooted not owning, stored advisory", BindingTier::Rooted, false, live_hash,
       stored(live, BindingTier::Advisory), 1},
      {"same identity", BindingTier::Advisory, true, live_hash, stored(live, BindingTier::Rooted),
       3},
      {"other identity", BindingTier::Advisory, false, live_hash,
       stored(other, BindingTier::Rooted), 2},
      {"stored half no point", BindingTier::Advisory, false, live_hash, no_point, 2},
      {"no point against a zero hash", BindingTier::Advisory, false, {}, no_point, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(heal_verdict(c.live_tier, c.owns_key, c.live_hash, c.stored), c.verdict);
  }
}

// Splits the 64 public bytes as the frame carries them, X25519 in the first 32 and Ed25519 in the
// last 32. The destination is a separate argument so that a test can pair these keys with a name
// that does not belong to them.
OwnAnnounce own_announce_of(const bd::NodeIdentity& identity,
                            const bravindle::DestinationHash& dest) {
  const auto keys = identity.identity().public_key();
  OwnAnnounce frame;
  std::copy_n(keys.begin(), 32, frame.x25519_public.begin());
  std::copy_n(keys.begin() + 32, 32, frame.ed25519_public.begin());
  frame.named_destination = dest.bytes;
  frame.app_data = {1, 2, 3, 4};
  return frame;
}

TEST(MeshIdentityChecks, OwnAnnounceBecomesARecordOnlyForTheProvenKeys) {
  const auto peer = bd::NodeIdentity::generate();
  const auto proven = peer.identity().public_key();

  const auto named = own_announce_of(peer, named_of(peer));
  const auto record = announce_from_fann_frame(named, proven);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->dest_hash_ok);
  EXPECT_EQ(record->dest_hash, named_of(peer).bytes);
  EXPECT_EQ(record->transport_public_key, proven);
  EXPECT_EQ(record->app_data, (std::vector<std::uint8_t>{1, 2, 3, 4}));

  // Byte 63 lies in the Ed25519 half and byte 0, changed below, in the X25519 half. One flipped
  // bit in either must be enough to refuse the record, so both halves have to be compared.
  auto last_byte_differs = proven;
  last_byte_differs[63] ^= 0x01;
  EXPECT_FALSE(announce_from_fann_frame(named, last_byte_differs));
  auto first_byte_differs = proven;
  first_byte_differs[0] ^= 0x80;
  EXPECT_FALSE(announce_from_fann_frame(named, first_byte_differs));

  // Another edge's named destination under these keys: a record, its check false.
  const auto elsewhere = own_announce_of(peer, named_of(bd::NodeIdentity::generate()));
  const auto unchecked = announce_from_fann_frame(elsewhere, proven);
  ASSERT_TRUE(unchecked);
  EXPECT_FALSE(unchecked->dest_hash_ok);

  // Keys whose Ed25519 half decodes to no point compute no destination.
  const auto broken = keys_without_ed25519_point();
  // Starts from the valid frame and replaces just the keys, so the destination and the application
  // data stay as they were.
  OwnAnnounce no_point = named;
  std::copy_n(broken.begin(), 32, no_point.x25519_public.begin());
  std::copy_n(broken.begin() + 32, 32, no_point.ed25519_public.begin());
  // The broken keys are passed as the proven ones too, so the key comparison succeeds and the
  // destination check is what gets tested.
  const auto pointless = announce_from_fann_frame(no_point, broken);
  ASSERT_TRUE(pointless);
  EXPECT_FALSE(pointless->dest_hash_ok);
}

}  // namespace
}  // namespace fenra::edge::transport
