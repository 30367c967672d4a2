/*
 * These tests check a signer that keeps its key as a plug-in blob in a file and leaves the
 * cryptography to the plug-in. Construction checks the device and the signer group, creates the
 * directory, then reads the stored blob or creates one, and asks for the public key. Signing
 * passes messages on one at a time, while attestation works with a second blob, the AK, and falls
 * back to a bare result when it cannot quote. The fixture supplies a temporary directory and a
 * test plug-in whose state record the tests write before a call and whose counters they read
 * afterwards.
 */
#include "fenra/keyring/tpm_signer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fenra/keyring/error.hpp"
#include "fenra/keyring/tpm_plugin.hpp"
#include "plugin/plugin_fixture.hpp"
#include "temp_dir.hpp"

namespace fenra::keyring {
namespace {

using test::TestPlugin;

// Gives each test its own directory and test plug-in. Signers are locals of the test bodies, so
// they are gone before the fixture's members are destroyed.
class PluginTpmSignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FENRA_REQUIRE_TEST_PLUGINS();
    plugin_.emplace();
  }
  // Valid only once SetUp has filled plugin_; the optional is dereferenced without a check, here
  // and in state().
  TestPlugin& plugin() { return *plugin_; }
  fenra_test_tpm_state& state() { return plugin_->state(); }

  // Constructs the signer expecting a KeyringError of `kind` with display text `text`.
  void expect_construction_error(const std::filesystem::path& dir, KeyringError::Kind kind,
                                 const std::string& text) {
    try {
      PluginTpmSigner signer("node", dir);
      ADD_FAILURE() << "constructed";
    } catch (const KeyringError& e) {
      EXPECT_EQ(e.kind(), kind) << e.debug_string();
      // Compares the complete display text, so a changed or extended system message fails the test
      // too.
      EXPECT_EQ(e.what(), text);
    }
  }

  test::TempDir dir_;
  // Optional so that the plug-in is set up after the requirement check in SetUp and not together
  // with the fixture object.
  std::optional<TestPlugin> plugin_;
};

// Returns a copy, so callers can pass a temporary attestation. If the variant holds another type,
// the failure is recorded and std::get then throws, which ends the test.
TpmAttestation tpm(const PlatformAttestation& attestation) {
  EXPECT_TRUE(std::holds_alternative<TpmAttestation>(attestation));
  return std::get<TpmAttestation>(attestation);
}

// Compares the whole value, so a degraded attestation may not keep part of a result, such as an AK
// public key without its quote.
void expect_without_quote(const TpmAttestation& a) {
  EXPECT_EQ(a, (TpmAttestation{"2.0", "unknown", false, std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(PluginTpmSignerTest, FirstConstructionCreatesTheKeyAndLaterOnesReuseIt) {
  const auto keys = dir_ / "keys";
  // The keys directory does not exist yet; construction has to create it.
  PluginTpmSigner first("node", keys);
  EXPECT_EQ(plugin().calls(FENRA_TEST_TPM_SIGNER_CREATE), 1);
  EXPECT_EQ(plugin().calls(FENRA_TEST_TPM_SIGNER_PUBLIC), 1);
  // Exactly one name means that no temporary file is left behind and that no AK is made until an
  // attestation asks for one.
  EXPECT_EQ(test::names_in(keys), std::vector<std::string>{"node.tpmplugin_signer"});
  EXPECT_EQ(first.signer_blob_path(), keys / "node.tpmplugin_signer");
  EXPECT_EQ(first.ak_blob_path(), keys / "node.tpmplugin_ak");

  // The file holds the plug-in's blob byte for byte: the plug-in derives the same public key.
  const Bytes blob = test::read_bytes(first.signer_blob_path());
  const TpmPlugin separate = TpmPlugin::load();
  EXPECT_EQ(separate.signer_public(blob), first.public_key());

  PluginTpmSigner second("node", keys);
  EXPECT_EQ(plugin().calls(FENRA_TEST_TPM_SIGNER_CREATE), 1);
  // One call came from the first construction, one from the separate plug-in above and one from
  // the second construction. The public key is derived from the blob each time and not stored
  // beside it.
  EXPECT_EQ(plugin().calls(FENRA_TEST_TPM_SIGNER_PUBLIC), 3);
  EXPECT_EQ(second.public_key(), first.public_key());
  EXPECT_EQ(test::read_bytes(second.signer_blob_path()), blob);
}

TEST_F(PluginTpmSignerTest, ReportsItsKindAndWhereTheBlobLives) {
  PluginTpmSigner signer("node", dir_.path());
  EXPECT_EQ(signer.algorithm(), ClassicalAlgorithm::EcdsaP256);
  EXPECT_EQ(signer.hardware_type(), HardwareType::TpmFirmware);
  EXPECT_EQ(signer.key_id(), "node");
  EXPECT_EQ(signer.storage_descriptor(),
            (StorageDescriptor{StorageDescriptor::Hardware{HardwareType::TpmFirmware,
                                                           dir_ / "node.tpmplugin_signer"}}));
  // The key already exists after construction, so this call succeeds without asking the plug-in
  // for another, as the unchanged count shows.
  EXPECT_NO_THROW(signer.generate_key({"node", true}));
  EXPECT_EQ(plugin().calls(FENRA_TEST_TPM_SIGNER_CREATE), 1);
}

TEST_F(PluginTpmSignerTest, RefusesBeforeTouchingFilesWhenThePluginCannotSign) {
  const auto keys = dir_ / "keys";
  state().available = 0;
  expect_construction_error(
      keys, KeyringError::Kind::NotSupported,
      "Operation not supported: fenra-tpm-plugin reports no usable TPM device");
  // Restored so that the second construction gets past the device check and fails on the missing
  // signer group instead.
  state().available = 1;
  state().abi_version = 1;
  expect_construction_error(
      keys, KeyringError::Kind::NotSupported,
      "Operation not supported: fenra-tpm-plugin has no signer path (ABI v1)");
  // The directory is still absent after both refusals, so these checks must stay ahead of any work
  // on the file system.
  EXPECT_FALSE(std::filesystem::exists(keys));
  EXPECT_EQ(plugin().calls(FENRA_TEST_TPM_SIGNER_CREATE), 0);
}

TEST_F(PluginTpmSignerTest, StorageFailuresCarryTheSystemText) {
  // The blob path is a directory: it exists but cannot be read, and is not replaced.
  std::filesystem::create_directory(dir_ / "node.tpmplugin_signer");
  // Only a missing blob may lead to a new key. A read error has to stop construction, since
  // creating a key here would silently change the node's identity.
  expect_construction_error(dir_.path(), KeyringError::Kind::StorageFailed,
                            "Storage failed: read signer blob: Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "node.tpmplugin_signer"));
  EXPECT_EQ(plugin().calls(FENRA_TEST_TPM_SIGNER_CREATE), 0);

  // A file where the key directory should be.
  test::write_bytes(dir_ / "file", Bytes{1});
  // The parent of the requested directory is a regular file, so creating it fails with the
  // system's ENOTDIR text.
  expect_construction_error(dir_ / "file" / "keys", KeyringError::Kind::StorageFailed,
                            "Storage failed: create storage dir: Not a directory");
}

TEST_F(PluginTpmSignerTest, PluginFailuresDuringConstructionReturnUnchanged) {
  state().fail_status[FENRA_TEST_TPM_SIGNER_CREATE] = 9;
  expect_construction_error(
      dir_.path(), KeyringError::Kind::HardwareError,
      "Hardware security error: fenra-tpm-plugin signer_create failed (code 9)");
  // A failed create leaves neither a blob nor a temporary file, so a later construction starts
  // from an empty directory.
  EXPECT_TRUE(test::names_in(dir_.path()).empty());
}

TEST_F(PluginTpmSignerTest, SignPassesTheMessageUnhashedAndFailuresThrough) {
  PluginTpmSigner signer("node", dir_.path());
  // The empty message is included because it must reach the plug-in as length 0; a signer that
  // hashed first would show 32 for both messages.
  for (const std::string_view message : {std::string_view(), std::string_view("hello")}) {
    const Bytes signature = signer.sign(test::bytes_of(message));
    EXPECT_EQ(state().last_input_len[FENRA_TEST_TPM_SIGNER_SIGN], message.size());
    EXPECT_TRUE(test::p256_verifies(signer.public_key(), test::bytes_of(message), signature));
  }

  state().fail_status[FENRA_TEST_TPM_SIGNER_SIGN] = 3;
  try {
    (void)signer.sign(test::bytes_of("x"));
    FAIL() << "signed";
  } catch (const KeyringError& e) {
    EXPECT_EQ(e.kind(), KeyringError::Kind::HardwareError);
    EXPECT_STREQ(e.what(), "Hardware security error: fenra-tpm-plugin signer_sign failed (code 3)");
  }
  // An ordinary failure leaves the signer usable.
  state().fail_status[FENRA_TEST_TPM_SIGNER_SIGN] = 0;
  // Contrast with the next test: an error status from the plug-in is a KeyringError and does not
  // poison the signer.
  EXPECT_NO_THROW((void)signer.sign(test::bytes_of("x")));
}

TEST_F(PluginTpmSignerTest, AnAbnormalFailurePoisonsSigningButNotAttestation) {
  PluginTpmSigner signer("node", dir_.path());
  // Makes the plug-in claim an output too large for a vector, so the failure is a
  // std::length_error and not a KeyringError. That kind of exception during signing is what
  // poisons the lock.
  state().oversized_output[FENRA_TEST_TPM_SIGNER_SIGN] = 1;
  EXPECT_THROW((void)signer.sign(test::bytes_of("x")), std::length_error);
  EXPECT_EQ(state().frees, 3);  // the impossible buffer went back too, after create and public
  // The plug-in would answer normally again from here on, so the refusals below come from the
  // signer's own poisoned state.
  state().oversized_output[FENRA_TEST_TPM_SIGNER_SIGN] = 0;

  // Two rounds show that reporting the poisoned state does not clear it.
  for (int i = 0; i < 2; ++i) {
    try {
      (void)signer.sign(test::bytes_of("x"));
      ADD_FAILURE() << "signed";
    } catch (const KeyringError& e) {
      EXPECT_EQ(e.kind(), KeyringError::Kind::HardwareError);
      EXPECT_STREQ(e.what(), "Hardware security error: TPM plugin lock poisoned");
    }
  }
  // Still the one call that failed: poisoned signing is refused before it reaches the plug-in.
  EXPECT_EQ(plugin().calls(FENRA_TEST_TPM_SIGNER_SIGN), 1);
  EXPECT_TRUE(tpm(signer.attestation()).quote.has_value());
}

TEST_F(PluginTpmSignerTest, DeleteRemovesOnlyTheSignerBlobAndSigningGoesOn) {
  PluginTpmSigner signer("node", dir_.path());
  (void)signer.attestation();
  // The alias is not compared; the answer follows whether the signer blob file exists, as the
  // checks around delete_key show.
  EXPECT_TRUE(signer.has_key("any alias"));
  signer.delete_key("node");
  EXPECT_FALSE(signer.has_key("node"));
  // Deleting an already missing blob is not an error.
  EXPECT_NO_THROW(signer.delete_key("node"));
  EXPECT_EQ(test::names_in(dir_.path()), std::vector<std::string>{"node.tpmplugin_ak"});
  // The signer keeps what it needs in memory, so removing the file does not revoke a live object:
  // it goes on signing with the old key.
  EXPECT_TRUE(test::p256_verifies(signer.public_key(), test::bytes_of("m"),
                                  signer.sign(test::bytes_of("m"))));

  // The next construction makes a new key.
  PluginTpmSigner next("node", dir_.path());
  EXPECT_EQ(plugin().calls(FENRA_TEST_TPM_SIGNER_CREATE), 2);
  // Both signers are alive with different keys now, although they share an alias and a directory.
  EXPECT_NE(next.public_key(), signer.public_key());
}

TEST_F(PluginTpmSignerTest, SignaturesFromManyThreadsNeverOverlapInThePlugin) {
  PluginTpmSigner signer("node", dir_.path());
  // Holds each signature inside the plug-in for 2 ms, long enough for unserialized threads to
  // overlap.
  state().sign_delay_us = 2000;
  std::vector<std::thread> threads;
  std::atomic<int> verified{0};
  for (int t = 0; t < 6; ++t) {
    // Captures locals by reference, which is sound because all threads are joined before the test
    // returns. The counter is atomic as several threads raise it.
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        const auto message = test::bytes_of("concurrent");
        if (test::p256_verifies(signer.public_key(), message, signer.sign(message))) ++verified;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Six threads with three signatures each make 18, so serializing the calls must not lose or
  // corrupt a signature.
  EXPECT_EQ(verified.load(), 18);
  // The highest number of signatures the plug-in saw in progress at once; 1 means that the signer
  // lets them in one by one.
  EXPECT_EQ(state().max_in_flight, 1);
}

TEST_F(PluginTpmSignerTest, AttestationBelowAbi3IsBareAndCallsNothing) {
  // Set before construction, because that is when the signer loads the plug-in and learns which
  // groups it has.
  state().abi_version = 2;
  PluginTpmSigner signer("node", dir_.path());
  const Bytes challenge{1, 2, 3};
  expect_without_quote(tpm(signer.attestation()));
  expect_without_quote(tpm(signer.attestation_with_challenge(challenge)));
  // Without the attestation group the signer does not even prepare an AK, so no call is made and
  // no AK file appears.
  EXPECT_EQ(plugin().calls(FENRA_TEST_TPM_AK_CREATE), 0);
  EXPECT_EQ(plugin().calls(FENRA_TEST_TPM_QUOTE), 0);
  EXPECT_FALSE(std::filesystem::exists(signer.ak_blob_path()));
}

TEST_F(PluginTpmSignerTest, AttestationQuotesOverTheNonceWithAPersistentAk) {
  PluginTpmSigner signer("node", dir_.path());
  // Cut to whole seconds, the unit of the quote's timestamp, so a quote made within the same
  // second still compares as equal or later.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();

  const TpmAttestation first = tpm(signer.attestation());
  EXPECT_EQ(plugin().calls(FENRA_TEST_TPM_AK_CREATE), 1);
  // A freshly created AK is used directly, so the first attestation costs a single quote and no
  // probe.
  EXPECT_EQ(plugin().calls(FENRA_TEST_TPM_QUOTE), 1);
  ASSERT_TRUE(first.quote.has_value());
  EXPECT_EQ(first.tpm_version, "2.0");
  EXPECT_EQ(first.manufacturer, "unknown");
  EXPECT_FALSE(first.discrete);
  // With no challenge from the caller the signer supplies a nonce of its own, 32 bytes long. The
  // next check compares it with the bytes the plug-in received.
  EXPECT_EQ(first.quote->qualifying_data.size(), 32u);
  EXPECT_EQ(Bytes(state().last_nonce, state().last_nonce + 32), first.quote->qualifying_data);
  EXPECT_FALSE(first.quote->pcr_values.has_value());
  EXPECT_GE(first.quote->timestamp, static_cast<std::uint64_t>(before));
  ASSERT_TRUE(first.ak_public_key.has_value());
  EXPECT_TRUE(
      test::p256_verifies(*first.ak_public_key, first.quote->quoted, first.quote->signature));
  EXPECT_TRUE(first.ek_cert.has_value());
  const Bytes ak_blob = test::read_bytes(signer.ak_blob_path());
  EXPECT_FALSE(ak_blob.empty());
  // The AK blob must end up under its final name with no temporary file remaining.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "node.tmp"));

  // The stored AK is probed, then quotes over the caller's challenge; no new AK.
  const Bytes challenge{1, 2, 3};
  const TpmAttestation second = tpm(signer.attestation_with_challenge(challenge));
  EXPECT_EQ(plugin().calls(FENRA_TEST_TPM_AK_CREATE), 1);
  // One quote from the first attestation, then a probe of the stored AK and the real quote, make
  // 3.
  EXPECT_EQ(plugin().calls(FENRA_TEST_TPM_QUOTE), 3);
  ASSERT_TRUE(second.quote.has_value());
  // The challenge is passed on as its three original bytes, neither hashed nor padded to 32.
  EXPECT_EQ(second.quote->qualifying_data, challenge);
  EXPECT_EQ(second.ak_public_key, first.ak_public_key);
  EXPECT_EQ(test::read_bytes(signer.ak_blob_path()), ak_blob);

  // An empty challenge is a nonce too.
  EXPECT_EQ(tpm(signer.attestation_with_challenge({})).quote->qualifying_data, Bytes{});
}

TEST_F(PluginTpmSignerTest, ARejectedAkIsReplacedBeforeTheQuote) {
  PluginTpmSigner signer("node", dir_.path());
  // Two bytes the test plug-in does not accept as an AK. The file is readable, so this is a
  // rejected blob and not a read failure, and replacing it is allowed.
  test::write_bytes(signer.ak_blob_path(), Bytes{0xde, 0xad});
  const TpmAttestation a = tpm(signer.attestation());
  EXPECT_TRUE(a.quote.has_value());
  EXPECT_EQ(plugin().calls(FENRA_TEST_TPM_AK_CREATE), 1);
  EXPECT_EQ(plugin().calls(FENRA_TEST_TPM_QUOTE), 2);  // the failed probe, the real quote
  EXPECT_NE(test::read_bytes(signer.ak_blob_path()), (Bytes{0xde, 0xad}));
}

TEST_F(PluginTpmSignerTest, StoredBlobsThatCannotBeReadAreKeptNotReplaced) {
  // Opening a FIFO for reading normally waits for a writer. None exists here, so a plain blocking
  // open would hang the test.
  const auto fifo = [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  const auto huge = [](const std::filesystem::path& p) {
    test::write_bytes(p, Bytes{1});
    // Extends the file to 2 << 20 bytes, which is 2 MiB and twice the limit, without writing the
    // data. The file has to exist first, as truncate does not create it.
    ASSERT_EQ(::truncate(p.c_str(), 2 << 20), 0);
  };
  // The link is refused as such and its target is not read; /dev/zero would deliver bytes without
  // end. The "Too many levels" text is the system's ELOOP message, which open also gives for a
  // link it was told not to follow.
  const auto link = [](const std::filesystem::path& p) {
    std::filesystem::create_symlink("/dev/zero", p);
  };
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* reason;
  } cases[] = {
      {"fifo", fifo, "not a regular file"},
      {"over 1 MiB", huge, "File too large"},
      {"link", link, "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, since each case places its obstacle under the same two file
    // names.
    test::TempDir dir;
    // The signer blob is the key: construction stops, no key is made in its place.
    c.make(dir / "node.tpmplugin_signer");
    // Compared as a difference because the plug-in's counters run on across the cases, and each
    // case creates one key further down.
    const int created = plugin().calls(FENRA_TEST_TPM_SIGNER_CREATE);
    expect_construction_error(dir.path(), KeyringError::Kind::StorageFailed,
                              std::string("Storage failed: read signer blob: ") + c.reason);
    EXPECT_EQ(plugin().calls(FENRA_TEST_TPM_SIGNER_CREATE), created);

    // An AK file that cannot be read costs the quote, never the file.
    std::filesystem::remove(dir / "node.tpmplugin_signer");
    PluginTpmSigner signer("node", dir.path());
    c.make(signer.ak_blob_path());
    // Listing names does not open the files, so the check also works for the FIFO.
    const auto before = test::names_in(dir.path());
    const int aks = plugin().calls(FENRA_TEST_TPM_AK_CREATE);
    expect_without_quote(tpm(signer.attestation()));
    EXPECT_EQ(plugin().calls(FENRA_TEST_TPM_AK_CREATE), aks);
    EXPECT_EQ(test::names_in(dir.path()), before);
  }
}

TEST_F(PluginTpmSignerTest, AttestationFailuresDegradeWithoutAnError) {
  PluginTpmSigner signer("node", dir_.path());

  // The certificate is optional: losing it leaves the quote and the AK public key in place.
  state().fail_status[FENRA_TEST_TPM_EK_CERTIFICATE] = 1;
  const TpmAttestation no_cert = tpm(signer.attestation());
  EXPECT_TRUE(no_cert.quote.has_value());
  EXPECT_TRUE(no_cert.ak_public_key.has_value());
  EXPECT_FALSE(no_cert.ek_cert.has_value());
  state().fail_status[FENRA_TEST_TPM_EK_CERTIFICATE] = 0;

  // An answer that cannot be parsed costs the whole quote, and the error stays inside
  // attestation().
  state().quote_framing = FENRA_TEST_TPM_FRAMING_THREE_FIELDS;
  expect_without_quote(tpm(signer.attestation()));
  state().quote_framing = FENRA_TEST_TPM_FRAMING_NORMAL;

  // With a stored AK the signer would probe that one first, so the file is removed to make it call
  // ak_create.
  std::filesystem::remove(signer.ak_blob_path());
  state().fail_status[FENRA_TEST_TPM_AK_CREATE] = 4;
  expect_without_quote(tpm(signer.attestation()));
  // A failed creation must not leave a file that the next attestation would take for a stored AK.
  EXPECT_FALSE(std::filesystem::exists(signer.ak_blob_path()));
}

}  // namespace
}  // namespace fenra::keyring
