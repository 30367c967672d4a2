/*
 * Exercises a signer that holds one Ed25519 key in either of two modes. In software mode the seed
 * is in memory and in a plain key file; in hardware mode it is wrapped by a store, and a marker
 * stands where the seed would be. Env redirects the signer's environment and has to exist before
 * the signer is built, while Hardware supplies a store factory whose shared knobs make the store
 * fail on demand. The tests follow a key through import, restart, migration, failed access and
 * replacement, then through concurrent use, and finish with the wallet seed that belongs to the
 * identity.
 */
#include "fenra/keyring/mutable_ed25519_signer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "fenra/testing/scoped_env.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/wallet.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/secure_blob_storage.hpp"
#include "fenra/keyring/secure_enclave_ed25519_wrapper.hpp"
#include "software_enclave_keychain.hpp"
#include "temp_dir.hpp"

namespace fenra::keyring::test {
namespace {

// The environment a signer reads, pointed into a temporary directory for one test.
struct Env {
  // Declared first because members are initialised in declaration order and data_dir reads this
  // path.
  TempDir dir;
  test_support::ScopedEnv data_dir{"FENRA_DATA_DIR", dir.path().string()};
  // Without a path here the key file lies under FENRA_DATA_DIR. A value inherited from the
  // caller's environment would win over that directory and lead the tests elsewhere.
  test_support::ScopedEnv key_path{"FENRA_KEY_PATH", nullptr};
};

const Bytes kSeed(32, 0x11);

TEST(MutableEd25519Signer, KeyFileLocationFollowsTheEnvironment) {
  Env env;
  {
    // The scope ends this signer before the environment changes. The key file is named after the
    // alias, with ".key" added.
    MutableEd25519Signer signer("agent_signing");
    signer.import_key(kSeed);
    EXPECT_TRUE(std::filesystem::exists(env.dir.path() / "agent_signing.key"));
    EXPECT_EQ(signer.storage_path(), env.dir.path() / "agent_signing.key");
  }
  // The "elsewhere" directory does not exist yet, so the import below has to create the parent as
  // well as the file.
  const auto explicit_path = env.dir.path() / "elsewhere" / "device.bin";
  env.key_path.set(explicit_path.c_str());
  MutableEd25519Signer signer("agent_signing");
  EXPECT_FALSE(signer.has_key());  // the FENRA_DATA_DIR file is not consulted
  signer.import_key(kSeed);
  EXPECT_EQ(std::filesystem::file_size(explicit_path), 32u);
  const std::string diagnostics = signer.diagnostics();
  EXPECT_NE(diagnostics.find("- storage_path: Some(\"" + explicit_path.string() + "\")\n"),
            std::string::npos);
  // The data directory is the last entry of the report and has no newline after it.
  EXPECT_TRUE(
      diagnostics.ends_with("\n- FENRA_DATA_DIR: Some(\"" + env.dir.path().string() + "\")"))
      << diagnostics;
  EXPECT_NE(diagnostics.find("- hardware_backed: false - DISABLED (software-only)\n"),
            std::string::npos);
}

TEST(MutableEd25519Signer, AKeyFileOfTheWrongSizeIsRefusedAndKept) {
  Env env;
  const auto path = env.dir.path() / "agent_signing.key";
  { std::ofstream(path, std::ios::binary) << std::string(31, 'x'); }
  // A file of the wrong size does not make the constructor throw: the signer starts without a key
  // and leaves the file as it is.
  MutableEd25519Signer signer("agent_signing");
  EXPECT_FALSE(signer.has_key());
  EXPECT_EQ(std::filesystem::file_size(path), 31u);
  try {
    signer.import_key(Bytes(16, 1));
    FAIL() << "a 16-byte key was taken";
  } catch (const KeyringError& error) {
    EXPECT_STREQ(error.what(), "Invalid key: Ed25519 key must be 32 bytes, got 16 bytes");
  }
  // Still 31 bytes, so the refused import checked the length before it wrote anything.
  EXPECT_EQ(std::filesystem::file_size(path), 31u);
}

TEST(MutableEd25519Signer, ClearDropsTheKeyAndItsFile) {
  Env env;
  MutableEd25519Signer signer("agent_signing");
  signer.clear_key();  // empty: nothing to delete, still fine
  signer.import_key(kSeed);
  // Fatal on an empty optional, because the next line dereferences it.
  ASSERT_TRUE(signer.get_seed().has_value());
  EXPECT_EQ(*signer.get_seed(), kSeed);
  signer.clear_key();
  EXPECT_FALSE(signer.has_key());
  EXPECT_FALSE(signer.get_public_key().has_value());
  EXPECT_FALSE(std::filesystem::exists(env.dir.path() / "agent_signing.key"));
  // Signing without a key reports KeyNotFound with the signer's alias. The seed serves merely as
  // some message here.
  try {
    signer.sign(kSeed);
    FAIL() << "signed without a key";
  } catch (const KeyringError& error) {
    EXPECT_EQ(error.kind(), KeyringError::Kind::KeyNotFound);
    EXPECT_STREQ(error.what(), "Key not found: agent_signing");
  }
}

// A process killed while it persists key after key leaves a key file holding one whole key.
TEST(MutableEd25519Signer, AKillMidWriteLeavesTheOldKeyFileOrTheNew) {
  Env env;
  const Bytes a(32, 0xa1);
  const Bytes b(32, 0xb2);
  const auto path = env.dir / "agent_signing.key";
  // The rounds share one directory, so once a round has left a key file, later rounds kill a
  // process that is replacing it. The delays run 5, 12, 19, 26, 33 and 40 ms.
  for (int round = 0; round < 6; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Changes the level in the child process alone and keeps the endless imports from flooding
      // the output.
      base::log::set_level(base::log::Level::kError);
      MutableEd25519Signer signer("agent_signing");
      // The loop has no exit, so the child ends by the signal. It therefore does not return into
      // the test framework or run Env's destructor on the directory it shares with the parent.
      for (int i = 0;; ++i) signer.import_key(i % 2 == 0 ? a : b);
    }
    // A later point of the writes each round: the delay places the kill, it waits for nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 7));
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting for the child's end makes sure that nothing is still writing when the file is read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (!std::filesystem::exists(path)) continue;  // killed before the first write
    const auto bytes = read_bytes(path);
    EXPECT_TRUE(bytes == a || bytes == b) << "torn key file of " << bytes.size() << " bytes";
    EXPECT_EQ(mode_of(path), 0600u);
  }
  // At least one round must have left a file; otherwise the skip above could let the test pass
  // without checking anything.
  ASSERT_TRUE(std::filesystem::exists(path));
  MutableEd25519Signer signer("agent_signing");
  EXPECT_TRUE(signer.has_key());
}

TEST(MutableEd25519Signer, PersistingOverAKeyFileKeepsItsPermissionBits) {
  Env env;
  const auto path = env.dir / "agent_signing.key";
  write_bytes(path, Bytes(32, 1));
  // Set explicitly, so the starting mode does not depend on the umask.
  std::filesystem::permissions(path, std::filesystem::perms(0640));
  MutableEd25519Signer signer("agent_signing");
  signer.import_key(kSeed);
  EXPECT_EQ(read_bytes(path), kSeed);
  EXPECT_EQ(mode_of(path), 0640u);
  // With no file left to copy the mode from, the same signer creates a new one, readable and
  // writable by the owner alone.
  std::filesystem::remove(path);
  signer.import_key(kSeed);
  EXPECT_EQ(mode_of(path), 0600u);
}

// --- the hardware-backed path, over the enclave-wrapped store with a software keychain ---------

using base::log::Capture;
using base::log::Level;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Knobs shared between a test and the store its signer owns.
struct StoreKnobs {
  std::atomic<bool> broken{false};         // every use of the wrapped key fails until an import
  std::atomic<bool> refuse_import{false};  // the wrapped store refuses new keys
  // The number of coming sign calls that fail. Each call takes one off, so the value runs below
  // zero, which counts as none left.
  std::atomic<int> transient_sign_failures{0};
  std::mutex imported_mutex;
  std::set<crypto::Ed25519PublicKey> imported;  // every key the store took, guarded by the mutex
};

// The real enclave-wrapped store over a software keychain, with failures on demand.
class ScriptedStore final : public WrappedEd25519Store {
 public:
  // The alias and directory go to the real wrapper. The knobs are shared, because the signer owns
  // the store and the test has no other handle on it.
  ScriptedStore(const std::string& alias, const std::filesystem::path& dir,
                std::shared_ptr<const EnclaveKeychain> keychain, std::shared_ptr<StoreKnobs> knobs)
      : real_(alias, dir, std::move(keychain)), knobs_(std::move(knobs)) {}
  bool exists() const override { return real_.exists(); }
  // Stricter than exists(): the key must also load. With broken set, exists() stays true while
  // this turns false, and that is the state in which the signer replaces its key. The transient
  // failure counter is not consulted, so a store that is merely busy still counts as accessible.
  bool is_accessible() const override {
    if (!real_.exists()) return false;
    try {
      load_signing_key();
      return true;
    } catch (const KeyringError&) {
      return false;
    }
  }
  // The refusal comes before the real store is touched, so a key wrapped earlier stays in place. A
  // successful import clears broken, since the stale key has been replaced, and then records the
  // new public key. Keys that the signer generates itself arrive here too, which is how the
  // concurrency test learns of them.
  void import_key(std::span<const std::uint8_t> seed) override {
    if (knobs_->refuse_import)
      throw KeyringError::hardware_error("ECIES encryption failed: refused");
    real_.import_key(seed);
    knobs_->broken = false;
    std::lock_guard lock(knobs_->imported_mutex);
    knobs_->imported.insert(real_.get_public_key());
  }
  // The accessibility check, the public key and signing all load through here, so the one flag
  // breaks them together.
  crypto::Ed25519KeyPair load_signing_key() const override {
    if (knobs_->broken) throw KeyringError::hardware_error("ECIES decryption failed: stale");
    return real_.load_signing_key();
  }
  crypto::Ed25519PublicKey get_public_key() const override {
    return load_signing_key().public_key();
  }
  crypto::Ed25519Signature sign(std::span<const std::uint8_t> message) const override {
    // fetch_sub returns the value before the subtraction. Starting from 1, the first call sees 1
    // and throws, leaving 0; the second sees 0 and signs.
    if (knobs_->transient_sign_failures.fetch_sub(1) > 0) {
      throw KeyringError::hardware_error("ECIES decryption failed: busy");
    }
    return load_signing_key().sign(message);
  }
  void delete_key() override { real_.delete_key(); }

 private:
  SecureEnclaveEd25519Wrapper real_;
  std::shared_ptr<StoreKnobs> knobs_;
};

// Stands for one device: every store its factory makes shares the same keychain and knobs. A
// second signer built from the same Hardware can therefore unwrap what the first one stored, as
// after a restart.
struct Hardware {
  std::shared_ptr<SoftwareEnclaveKeychain> keychain = std::make_shared<SoftwareEnclaveKeychain>();
  std::shared_ptr<StoreKnobs> knobs = std::make_shared<StoreKnobs>();
  MutableEd25519Signer::WrappedStoreFactory factory() const {
    // The lambda holds its own shared pointers, so the stores it makes do not depend on the
    // lifetime of the Hardware object.
    return [keychain = keychain, knobs = knobs](const std::string& alias,
                                                const std::filesystem::path& dir) {
      return std::make_unique<ScriptedStore>(alias, dir, keychain, knobs);
    };
  }
};

std::span<const std::uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Requires a 32-byte seed: the span has a fixed extent, and a shorter vector would be read past
// its end.
crypto::Ed25519PublicKey public_of(const Bytes& seed) {
  return crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32))
      .public_key();
}

// Rebuilds the expected marker independently of the signer: the prefix, then the first four public
// key bytes as eight lowercase hex digits. A byte 0xd7 gives 13 and 7, hence "d7".
std::string marker_of(const Bytes& seed) {
  const auto pub = public_of(seed);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "HARDWARE_SECURED:";
  for (int i = 0; i < 4; ++i) {
    out += kHex[pub[i] >> 4];
    out += kHex[pub[i] & 15];
  }
  return out;
}

// The messages of the signer's own events.
std::vector<std::string> messages(const Capture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    // Events from other targets, such as the stores and key types underneath, are dropped, so a
    // test can search this list for the signer's wording alone.
    if (e.target == "fenra_keyring::mutable_signer") out.push_back(e.message);
  }
  return out;
}

TEST(MutableEd25519SignerHardware, ImportRaisesTheMarkerAndWritesNoKeyFile) {
  Env env;
  Hardware hw;
  MutableEd25519Signer signer("agent_signing", hw.factory());
  // True before any key is imported: it tells that the wrapped store is available, not that it
  // holds a key.
  EXPECT_TRUE(signer.hardware_backed());
  signer.import_key(kSeed);
  EXPECT_FALSE(std::filesystem::exists(env.dir / "agent_signing.key"));
  EXPECT_EQ(test::read_bytes(env.dir / "agent_signing.ed25519.enc").size(), 113u);
  EXPECT_TRUE(signer.has_key());
  EXPECT_EQ(signer.get_public_key(), public_of(kSeed));
  const auto signature = signer.sign(text("hello"));
  EXPECT_TRUE(crypto::ed25519_verify(public_of(kSeed), text("hello"), signature));
  {
    Capture capture;
    EXPECT_EQ(signer.get_seed(), std::nullopt);  // no seed to give while the marker is set
    EXPECT_THAT(messages(capture),
                Contains("get_seed: hardware marker set, cannot access seed from software"));
  }
  EXPECT_THAT(signer.diagnostics(),
              HasSubstr("- hardware_backed: true - ENABLED (ECIES via Secure Enclave)\n"));

  // At the next start the wrapped key loads and the marker is raised again; a key file beside
  // it is never read.
  test::write_bytes(env.dir / "agent_signing.key", Bytes(32, 0x77));
  MutableEd25519Signer restarted("agent_signing", hw.factory());
  // The key file holds another seed, so this equality tells which of the two sources was loaded.
  EXPECT_EQ(restarted.get_public_key(), public_of(kSeed));
  EXPECT_EQ(restarted.get_seed(), std::nullopt);
  // The start returned before resolving a key-file path.
  EXPECT_EQ(restarted.storage_path(), std::nullopt);
  EXPECT_THAT(restarted.diagnostics(), HasSubstr("- storage_path: None\n"));

  // In hardware mode clearing removes the wrapped file as well as the marker.
  signer.clear_key();
  EXPECT_FALSE(signer.has_key());
  EXPECT_FALSE(std::filesystem::exists(env.dir / "agent_signing.ed25519.enc"));
}

// Migration adds a wrapped copy and changes nothing else: the key file stays, and the running
// signer goes on with the seed in memory. The wrapped key takes over at a later start, provided it
// loads.
TEST(MutableEd25519SignerHardware, AKeyFileIsMigratedAtStartAndKeptInSoftware) {
  Env env;
  Hardware hw;
  const auto key_file = env.dir / "agent_signing.key";
  test::write_bytes(key_file, kSeed);
  {
    Capture capture;
    MutableEd25519Signer signer("agent_signing", hw.factory());
    EXPECT_EQ(signer.get_seed(), kSeed);  // no marker: the software key stays
    EXPECT_THAT(messages(capture),
                Contains("Software key migrated to SE-backed storage successfully"));
    EXPECT_THAT(messages(capture),
                Contains("Note: Old plaintext key file still exists at \"" + key_file.string() +
                         "\" - consider deleting it for improved security"));
  }
  EXPECT_TRUE(std::filesystem::exists(key_file));
  EXPECT_TRUE(std::filesystem::exists(env.dir / "agent_signing.ed25519.enc"));

  // A wrapped key that exists but does not load: the file's key, no second migration, no marker.
  hw.knobs->broken = true;
  // Differs from the migrated seed, so the seed returned below shows that the file was read and
  // not the wrapped copy.
  test::write_bytes(key_file, Bytes(32, 0x22));
  // The constructor does the logging, so the debug level has to be on while it runs; the capture
  // keeps the events after the level is lowered again.
  base::log::set_level(Level::kDebug);
  Capture capture;
  MutableEd25519Signer signer("agent_signing", hw.factory());
  base::log::set_level(Level::kInfo);
  EXPECT_EQ(signer.get_seed(), Bytes(32, 0x22));
  EXPECT_THAT(messages(capture),
              Contains("SE-backed key exists but failed to load - will try software fallback"));
  EXPECT_THAT(messages(capture), Contains("SE-backed key already exists, no migration needed"));
}

TEST(MutableEd25519SignerHardware, ARefusedWrappedImportEndsInSoftwareAndTheKeyFile) {
  Env env;
  Hardware hw;
  MutableEd25519Signer signer("agent_signing", hw.factory());
  signer.import_key(kSeed);
  // Set after a successful import, so the signer already has a marker and a wrapped key, and the
  // second import has to move it out of hardware mode.
  hw.knobs->refuse_import = true;
  const Bytes other(32, 0x33);
  signer.import_key(other);
  EXPECT_EQ(signer.get_seed(), other);  // marker cleared by the software import
  EXPECT_EQ(test::read_bytes(env.dir / "agent_signing.key"), other);
  // The public key follows the new seed, although an earlier one went into the wrapped store.
  EXPECT_EQ(signer.get_public_key(), public_of(other));
  EXPECT_TRUE(crypto::ed25519_verify(public_of(other), text("m"), signer.sign(text("m"))));
}

// When a wrapped sign fails, the state of the store decides what follows. No wrapped key: an
// error. A key that still loads: an error, and a later call may succeed. A key that exists but
// does not load: a new key is generated. The blocks share one directory, so each starts with
// import_key to replace what the block before left.
TEST(MutableEd25519SignerHardware, WhatSignDoesInEachState) {
  Env env;
  {
    // Wrapped key file removed while the marker is set: no fallback, no self-healing.
    Hardware hw;
    MutableEd25519Signer signer("agent_signing", hw.factory());
    signer.import_key(kSeed);
    // Removed behind the signer's back: the marker in memory is still set while the store no
    // longer has a key.
    std::filesystem::remove(env.dir / "agent_signing.ed25519.enc");
    const auto e = expect_throws<KeyringError>([&] { signer.sign(text("m")); });
    EXPECT_EQ(e.kind(), KeyringError::Kind::HardwareError);
    EXPECT_EQ(std::string(e.what()),
              "Hardware security error: Key is secured by hardware key (marker=" +
                  marker_of(kSeed) + ") but hardware access failed");
    Capture capture;
    EXPECT_EQ(signer.get_public_key(), std::nullopt);
    EXPECT_THAT(
        messages(capture),
        Contains("get_public_key called but hardware marker is set - use hardware path instead"));
    EXPECT_TRUE(signer.has_key());  // the marker alone
  }
  {
    // A transient failure while the key stays accessible: an error, no state change.
    Hardware hw;
    MutableEd25519Signer signer("agent_signing", hw.factory());
    signer.import_key(kSeed);
    // One failure is enough: the sign call uses it up, and the accessibility check does not look
    // at the counter, so the key is not taken for stale.
    hw.knobs->transient_sign_failures = 1;
    const auto e = expect_throws<KeyringError>([&] { signer.sign(text("m")); });
    EXPECT_EQ(std::string(e.what()),
              "Hardware security error: SE key access failed (marker=" + marker_of(kSeed) +
                  "): Hardware security error: ECIES decryption failed: busy");
    // Verifies against the original key, which shows that the failure did not cause a replacement.
    EXPECT_TRUE(crypto::ed25519_verify(public_of(kSeed), text("m"), signer.sign(text("m"))));
  }
  {
    // The wrapped key no longer decrypts: a new hardware key replaces it, for good.
    Hardware hw;
    MutableEd25519Signer signer("agent_signing", hw.factory());
    signer.import_key(kSeed);
    hw.knobs->broken = true;
    Capture capture;
    // The call succeeds, but under a new identity: the old key is lost, and whoever knew its
    // public key has to learn the new one. The import of the new key also clears broken, which is
    // why signing works again.
    const auto signature = signer.sign(text("m"));
    const auto fresh = signer.get_public_key();
    ASSERT_TRUE(fresh.has_value());
    EXPECT_NE(*fresh, public_of(kSeed));
    EXPECT_TRUE(crypto::ed25519_verify(*fresh, text("m"), signature));
    EXPECT_THAT(messages(capture),
                Contains("Self-healed: new SE-backed key generated after stale marker (sign)"));
    EXPECT_EQ(signer.get_seed(), std::nullopt);  // hardware again
  }
  {
    // The same, with the new key refused by the wrapped store: it ends in software.
    Hardware hw;
    MutableEd25519Signer signer("agent_signing", hw.factory());
    signer.import_key(kSeed);
    hw.knobs->broken = true;
    // With imports refused as well, broken stays set and the replacement cannot be wrapped.
    hw.knobs->refuse_import = true;
    const auto e = expect_throws<KeyringError>([&] { signer.sign(text("m")); });
    EXPECT_EQ(e.kind(), KeyringError::Kind::HardwareError);
    EXPECT_THAT(e.what(), HasSubstr("Sign failed after key regeneration: "));
    // The failed call still left a usable key: the generated seed is now in memory and in the key
    // file, and the next sign succeeds with it.
    const auto seed = signer.get_seed();
    ASSERT_TRUE(seed.has_value());
    EXPECT_EQ(test::read_bytes(env.dir / "agent_signing.key"), *seed);
    EXPECT_TRUE(crypto::ed25519_verify(public_of(*seed), text("m"), signer.sign(text("m"))));
  }
}

TEST(MutableEd25519SignerHardware, WithoutTheWrappedStoreNoEnclaveLogAndNoMarker) {
  Env env;
  Capture capture;
  MutableEd25519Signer signer("agent_signing");  // the platform store, refused off Apple targets
#if !defined(__APPLE__)
  EXPECT_FALSE(signer.hardware_backed());
  // The calls are made for the messages they log, so their results are ignored. On Apple targets
  // nothing after the constructor is compiled in.
  signer.import_key(kSeed);
  signer.sign(text("m"));
  signer.get_public_key();
  signer.has_key();
  signer.clear_key();
  for (const auto& message : messages(capture)) {
    // The fallback notice from the constructor is the one message allowed to mention "SE".
    if (message == "Failed to initialize SE wrapper - falling back to software-only") continue;
    EXPECT_THAT(message, Not(HasSubstr("SE"))) << message;
    EXPECT_THAT(message, Not(HasSubstr("marker"))) << message;
  }
#endif
}

// Signers on several threads while one thread imports, generates and clears: every signature is
// a whole signature of one key the signer held, and nothing deadlocks.
TEST(MutableEd25519Signer, ConcurrentSigningSeesOneWholeKeyWhileTheKeyChanges) {
  base::log::set_level(Level::kWarn);  // thousands of INFO lines would dominate the run
  // A destructor restores the level even when a fatal assertion leaves the test early.
  struct RestoreLevel {
    ~RestoreLevel() { base::log::set_level(Level::kInfo); }
  } restore;
  for (const bool hardware : {false, true}) {
    SCOPED_TRACE(hardware ? "hardware-backed" : "software-only");
    Env env;
    // Built in both modes. In software mode no store uses it, so its set of imported keys stays
    // empty and adds nothing to the check at the end.
    Hardware hw;
    auto signer = hardware ? std::make_unique<MutableEd25519Signer>("agent_signing", hw.factory())
                           : std::make_unique<MutableEd25519Signer>("agent_signing");
    std::mutex keys_mutex;
    std::set<crypto::Ed25519PublicKey> keys;
    std::atomic<bool> done{false};
    struct Signed {
      std::string message;
      crypto::Ed25519Signature signature;
    };
    // One list per signing thread, sized before the threads start, so each thread appends to its
    // own list without a lock.
    std::vector<std::vector<Signed>> produced(4);
    std::vector<std::future<void>> signers;
    for (std::size_t t = 0; t < produced.size(); ++t) {
      // t is captured by value because the loop goes on changing it. The async policy forces a
      // real thread; a deferred task would not run until someone waited for it.
      signers.push_back(std::async(std::launch::async, [&, t] {
        // Runs until the mutator is done and for at least 20 rounds, so a thread that starts late
        // still makes its attempts.
        for (int i = 0; !done || i < 20; ++i) {
          const std::string message = "t" + std::to_string(t) + "-" + std::to_string(i);
          try {
            // Every signature is made; the first ones and then every 64th are kept to verify, so
            // a mutator slowed by a loaded machine does not turn the check into hours of verifies.
            auto signature = signer->sign(text(message));
            if (i < 256 || i % 64 == 0) produced[t].push_back({message, signature});
          } catch (const KeyringError& e) {
            EXPECT_EQ(e.kind(), KeyringError::Kind::KeyNotFound) << e.what();  // cleared
          }
          // The results do not matter: these calls add readers that compete with the mutator for
          // the signer's state.
          signer->get_public_key();
          signer->has_key();
        }
      }));
    }
    // Rounds 0 to 14 import seeds filled with 1 to 15. A key is also generated in rounds 0, 3, 6,
    // 9 and 12, and the key is cleared after rounds 0, 5 and 10. The last round clears nothing, so
    // a key is still there for signers that run on after it.
    auto mutator = std::async(std::launch::async, [&] {
      for (int round = 0; round < 15; ++round) {
        const Bytes seed(32, static_cast<std::uint8_t>(round + 1));
        {
          std::lock_guard lock(keys_mutex);
          keys.insert(public_of(seed));
        }
        signer->import_key(seed);
        if (round % 3 == 0) {
          // Only this thread changes the key, so the public key read next is the generated one.
          signer->generate_key();
          std::lock_guard lock(keys_mutex);
          // The dereference relies on the key just generated, so it has to come before the clear
          // at the end of the round.
          keys.insert(*signer->get_public_key());
        }
        if (round % 5 == 0) signer->clear_key();
      }
      done = true;
    });
    // The mutator is awaited first, because the signing threads do not stop until it has set done.
    ASSERT_EQ(mutator.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "deadlock";
    // Once these are ready no thread touches the key sets or the lists any more, so they are read
    // below without their mutexes.
    for (auto& f : signers) {
      ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "deadlock";
    }
    // In hardware mode every key the signer used went through the wrapped store.
    keys.insert(hw.knobs->imported.begin(), hw.knobs->imported.end());
    std::size_t verified = 0;
    for (const auto& list : produced) {
      for (const auto& s : list) {
        // A signature does not say which key made it, so it has to verify under at least one key
        // the signer held. One made from a mixture of two keys would match none.
        const bool any = std::any_of(keys.begin(), keys.end(), [&](const auto& key) {
          return crypto::ed25519_verify(key, text(s.message), s.signature);
        });
        EXPECT_TRUE(any) << s.message;
        ++verified;
      }
    }
    // Keeps the loop above from passing on empty lists.
    EXPECT_GT(verified, 0u);
  }
}

// --- the wallet seed --------------------------------------------------------------------------

TEST(MutableEd25519SignerWallet, ASoftwareIdentityDerivesItsWalletSeedOnceAndKeepsIt) {
  Env env;
  MutableEd25519Signer signer("agent_signing");
  {
    Capture capture;
    // Without an identity there is nothing to derive from, so the result is empty and no exception
    // is thrown.
    EXPECT_EQ(signer.get_wallet_seed(), std::nullopt);
    EXPECT_THAT(messages(capture), Contains("get_wallet_seed: no identity key loaded"));
  }
  signer.import_key(kSeed);
  // Computed straight from the identity seed, so the signer's derivation is compared with an
  // independent call and not with itself.
  const auto expected = crypto::wallet_hkdf(std::span<const std::uint8_t, 32>(kSeed.data(), 32));
  const auto first = signer.get_wallet_seed();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::ranges::equal(first->bytes(), expected.bytes()));
  {
    // Debug level is on for the second call alone, whose message shows that the seed was loaded
    // from storage and not derived again.
    base::log::set_level(Level::kDebug);
    Capture capture;
    const auto second = signer.get_wallet_seed();
    base::log::set_level(Level::kInfo);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(std::ranges::equal(second->bytes(), expected.bytes()));
    EXPECT_THAT(messages(capture), Contains("get_wallet_seed: loaded existing wallet seed"));
  }
  // A stored seed of the wrong length is replaced.
  create_secure_blob_storage("agent_signing", env.dir.path())
      ->store_blob("identity.wallet_seed", Bytes(31, 9));
  // The 31-byte blob counts as unusable. The identity seed is at hand in software mode, so the
  // same wallet seed comes out again.
  const auto replaced = signer.get_wallet_seed();
  ASSERT_TRUE(replaced.has_value());
  EXPECT_TRUE(std::ranges::equal(replaced->bytes(), expected.bytes()));
  // A new storage object reads the blob back, which shows that the replacement was stored and not
  // just returned.
  EXPECT_EQ(create_secure_blob_storage("agent_signing", env.dir.path())
                ->load_blob("identity.wallet_seed")
                .size(),
            32u);
}

// In hardware mode the identity seed is out of reach, so the wallet seed cannot be derived from
// it. It is random instead and has to be stored, as it could not be worked out again.
TEST(MutableEd25519SignerWallet, AHardwareIdentityGetsARandomWalletSeed) {
  Env env;
  Hardware hw;
  MutableEd25519Signer signer("agent_signing", hw.factory());
  signer.import_key(kSeed);
  Capture capture;
  const auto first = signer.get_wallet_seed();
  ASSERT_TRUE(first.has_value());
  EXPECT_THAT(messages(capture),
              Contains("get_wallet_seed: generated new random wallet seed (hardware-backed key)"));
  const auto derived = crypto::wallet_hkdf(std::span<const std::uint8_t, 32>(kSeed.data(), 32));
  // Differs from what the software path would derive from the same identity.
  EXPECT_FALSE(std::ranges::equal(first->bytes(), derived.bytes()));
  // The same value again: the first call stored its random seed and this one reuses it.
  const auto second = signer.get_wallet_seed();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::ranges::equal(first->bytes(), second->bytes()));
}

}  // namespace
}  // namespace fenra::keyring::test
