// The holder's two keys opened for a signed accord step, on a real SoftHSM2 token: the PKCS#11
// slot key and the ML-DSA-65 seed wrapped on a USB folder under that key. The wrong-token guard
// and the PIN notes are checked on recorded `ykman` outputs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "routes/accord/accord_object.hpp"
#include "routes/accord/holder_signer.hpp"
#include "routes/accord/sign_invocation.hpp"
#include "routes/accord/yubikey_tools.hpp"
#include "server/tests/accord_token_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/pkcs11_signer.hpp"
#include "fenra/keyring/usb_wrapped_seed.hpp"
#include "routes/self/identity/token_signer.hpp"
#include "fenra/testing/scoped_env.hpp"

namespace fenra::server::routes::accord {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// Exercises the path from a request's key id, USB folder and PIN to a holder's two signatures.
// Free-standing checks feed literal `ykman` output to the guard that names another seated holder's
// token and to the PIN-attempt notes. The fixture then builds a throwaway token and provisions a
// USB folder under its signing key, in that order, because the seed is wrapped by a key that must
// already exist. Tests on the fixture sign through `sign_invocation` or open through
// `open_holder_signers`, and check either the signatures or the step a refusal names.
constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kPin = "123456";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// `ykman piv keys export` of a key: the SubjectPublicKeyInfo of an Ed25519 key in PEM.
std::string exported_pem(const std::string& public_b64) {
  // This header is constant and nothing in it is computed from the key, so it fits keys of 32 raw
  // bytes only.
  static constexpr std::uint8_t kPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                             0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  std::vector<std::uint8_t> der(std::begin(kPrefix), std::end(kPrefix));
  const auto key = base::base64_decode(public_b64);
  der.insert(der.end(), key.begin(), key.end());
  // Twelve header bytes and 32 key bytes make 44, which is 60 base64 characters, so the body fits
  // on one PEM line and needs no wrapping. The CRLF line ends make the guard's parser cope with a
  // carriage return after the base64.
  return "-----BEGIN PUBLIC KEY-----\r\n" + base::base64_encode(der) +
         "\r\n-----END PUBLIC KEY-----\r\n";
}

TEST(HolderGuard, TheReaderKeyIsComparedWithTheSeatedHolders) {
  // Repeated bytes are enough here because the guard compares keys and verifies nothing with them.
  const std::string b = base::base64_encode(std::vector<std::uint8_t>(32, 7));
  const std::string own = base::base64_encode(std::vector<std::uint8_t>(32, 1));
  const std::vector<records::ThresholdMember> seats{{"holder-a", std::nullopt, own, std::nullopt},
                                                    {"holder-b", std::nullopt, b, std::nullopt}};
  // The holder's own token, a stranger's token, unreadable output: the guard passes.
  EXPECT_FALSE(foreign_holder_in_reader(seats, "holder-a", exported_pem(own)));
  // A key of nines belongs to neither seat. The guard can name a seated holder or stay silent, so
  // an unknown token goes on to the ordinary open.
  EXPECT_FALSE(foreign_holder_in_reader(
      seats, "holder-a", exported_pem(base::base64_encode(std::vector<std::uint8_t>(32, 9)))));
  EXPECT_FALSE(foreign_holder_in_reader(seats, "holder-a", ""));
  EXPECT_FALSE(foreign_holder_in_reader(seats, "holder-a", "-----BEGIN-----\nnot base64!\n"));
  // These 31 sevens are the beginning of holder-b's 32-byte key, so a comparison that accepted a
  // shortened key would wrongly name holder-b.
  EXPECT_FALSE(foreign_holder_in_reader(seats, "holder-a", base::base64_encode(std::vector<std::uint8_t>(31, 7))));
  // Another seated holder's token is named; a holder outside the seed has no guard.
  EXPECT_EQ(foreign_holder_in_reader(seats, "holder-a", exported_pem(b)), "holder-b");
  // holder-b's token is in the reader here too, but holder-z has no seat to compare it with, so
  // the result is empty rather than "holder-b".
  EXPECT_FALSE(foreign_holder_in_reader(seats, "holder-z", exported_pem(b)));
}

TEST(HolderGuard, PinAttemptNotes) {
  using Tries = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  // An empty optional means the count could not be read, and then the note is empty so that it can
  // be appended to a message without a condition. The other notes start with a space for the same
  // reason.
  EXPECT_EQ(pin_attempts_note(Tries{}), "");
  EXPECT_EQ(pin_attempts_note(Tries{{0, 3}}),
            " This token's PIN is now LOCKED \u2014 unlock it with the PUK (`ykman piv access "
            "unblock-pin`) before retrying.");
  EXPECT_EQ(pin_attempts_note(Tries{{1, 3}}),
            " WARNING: 1 of 3 PIN attempts left \u2014 one more wrong PIN LOCKS this token and it "
            "will need the PUK.");
  // From two attempts up the note is a plain count; the warning wording starts at one and the
  // locked wording at zero.
  EXPECT_EQ(pin_attempts_note(Tries{{2, 3}}), " This token has 2 of 3 PIN attempts left.");
}

// Two sources are merged: the slot and PIN come from the request, the module path from the
// admitted module. An absent slot falls back to 9c, whereas an empty string counts as given and is
// kept.
TEST(HolderGuard, SettingsTakeTheRequestOverTheDefaultsAndTheAdmittedModule) {
  const routes::self::identity::PivSettings defaults =
      holder_piv_settings({}, test::admitted_module(ykcs11_module_path()));
  EXPECT_EQ(defaults.piv_slot, "9c");
  EXPECT_EQ(defaults.module_path, ykcs11_module_path());
  EXPECT_FALSE(defaults.pin);
  // The module loaded is the admitted one, whatever the request's reference says.
  const routes::self::identity::PivSettings given =
      holder_piv_settings({"0000", "/m.so", ""}, test::admitted_module("/n.so"));
  EXPECT_EQ(given.piv_slot, "");  // an empty slot is used unchanged
  EXPECT_EQ(given.module_path, "/n.so");
  EXPECT_EQ(given.pin, "0000");
  // The request has no field for the touch policy, so it must stay equal to the default whatever
  // else is given.
  EXPECT_EQ(given.touch_policy, defaults.touch_policy);
}

// A token whose slot 9c (and 9a) hold Ed25519 keys, and a holder's USB folder provisioned with
// the slot-9c key.
class HolderOnToken : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kModule)) GTEST_SKIP() << "SoftHSM2 is not installed (scripts/setup)";
    // The process id keeps parallel test programs apart, but tests run in one process share the
    // path, so leftovers are removed before the folders are created.
    dir_ = fs::temp_directory_path() / ("fenra-holder-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tokens");
    fs::create_directories(dir_ / "usb");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // tools below read it. SOFTHSM2_CONF must be set before the first of them runs, and it reaches
    // both the child processes and the module loaded into this one.
    std::ofstream(dir_ / "softhsm2.conf") << "directories.tokendir = " << (dir_ / "tokens").string()
                                          << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    ::setenv("SOFTHSM2_CONF", (dir_ / "softhsm2.conf").c_str(), 1);
    const Child init = run_child("softhsm2-util", {"--init-token", "--free", "--label", "piv",
                                                   "--pin", kPin, "--so-pin", "12345678"});
    // A tool that cannot be started skips the test, as a missing module does; a tool that starts
    // and then fails is a real failure.
    if (!init.started) GTEST_SKIP() << "softhsm2-util cannot run: " << init.start_error;
    ASSERT_EQ(init.exit_code, 0) << init.err;
    // The labels are what tie a key to its slot: the first is the key the default slot 9c resolves
    // to, the second the one for 9a. Both are needed so that a wrong slot still opens a working
    // key.
    for (const char* label : {"Private key for Digital Signature", "Private key for PIV Authentication"}) {
      const Child made = run_child("pkcs11-tool", {"--module", kModule, "--login", "--pin", kPin,
                                                   "--keypairgen", "--key-type", "EC:edwards25519",
                                                   "--label", label});
      ASSERT_EQ(made.exit_code, 0) << made.err;
    }
    // One signer over the module at a time: the code under test opens its own.
    keyring::Pkcs11SignerConfig config{kModule, kPin, "Private key for Digital Signature", {}, 0};
    // `slot_key` is local to SetUp and goes out of scope before the test body opens a signer of
    // its own.
    const auto slot_key = keyring::Pkcs11Signer::create("accord-holder", config);
    keyring::UsbWrappedMlDsa65Signer::provision(dir_ / "usb", "holder-a", *slot_key);
    // Kept as the reference for verification, so the signing path is checked against the key read
    // here and not against one it reports itself.
    slot_public_ = slot_key->public_key();
    ref_ = HsmHolderRef{kPin, kModule, std::nullopt};
    access_ = test::owner_token_access({kModule});
  }
  // GoogleTest runs this after a skipped SetUp as well, when `dir_` may still be empty. The
  // error_code overload keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    ::unsetenv("SOFTHSM2_CONF");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string usb() const { return (dir_ / "usb").string(); }

  fs::path dir_;
  keyring::Bytes slot_public_;
  // Leaves the slot unset, so tests that use it unchanged go through the 9c default.
  HsmHolderRef ref_;
  TokenAccess access_;
};

TEST_F(HolderOnToken, TheSameTokenAndUsbSignBothHalves) {
  Invocation invocation;
  invocation.invocation_id = "inv-1";
  invocation.nonce = "n";
  invocation.asserted_at = "2026-12-01T00:00:00Z";
  invocation.valid_until = "2026-12-02T00:00:00Z";
  invocation.payload_sha256 = std::string(64, 'a');
  // The blanks and the tab around the key id and the path must be trimmed: the result names plain
  // "holder-a", and the folder is found. The closing `true` marks a caller on this host; the same
  // field set to false gives the 403 in the next test.
  const InvocationSigning signing{std::nullopt, std::string("  holder-a \t"), " " + usb() + " ",
                                  ref_, true};
  auto signed_ = sign_invocation(signing, invocation, {}, access_);
  ASSERT_TRUE(std::holds_alternative<records::ThresholdSignature>(signed_))
      << std::get<http::Response>(signed_).body;
  const auto& signature = std::get<records::ThresholdSignature>(signed_);
  EXPECT_EQ(signature.member_id, "holder-a");
  ASSERT_TRUE(signature.mldsa65_signature_base64);
  const std::string text = invocation_canonical_bytes(invocation);
  const auto classical = base::base64_decode(signature.ed25519_signature_base64);
  EXPECT_TRUE(crypto::ed25519_verify(slot_public_, bytes_of(text), classical));
  // ML-DSA-65 over the text followed by the classical signature.
  std::vector<std::uint8_t> bound(text.begin(), text.end());
  // The order matters: the post-quantum half covers the classical signature too, so neither half
  // can be swapped without the other failing. Verifying over `text` alone would not match.
  bound.insert(bound.end(), classical.begin(), classical.end());
  const auto wrapped = keyring::parse_wrapped_blob([&] {
    std::ifstream in(keyring::usb_blob_path(dir_ / "usb", "holder-a"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  // The member is hex text here, whatever the ending of its name suggests.
  const auto pq_key = base::hex_decode(wrapped.mldsa65_pubkey_b64);
  // A fatal assertion, because building a fixed-extent span from a range of another length is
  // undefined behaviour.
  ASSERT_EQ(pq_key.size(), crypto::kMlDsa65VerifyingKeyBytes);
  EXPECT_TRUE(crypto::mldsa65_verify(
      std::span<const std::uint8_t, crypto::kMlDsa65VerifyingKeyBytes>(pq_key.data(), pq_key.size()),
      bound, base::base64_decode(*signature.mldsa65_signature_base64)));

  // A holder app's signature is taken as it is, and the token is never asked.
  const records::ThresholdSignature app{"holder-b", "c2ln", std::nullopt};
  // The key id, a folder that does not exist and the non-local flag would each matter on the
  // hardware path. The ready signature takes precedence over them and comes back unchanged.
  const InvocationSigning both{app, std::string("holder-a"), std::string("/nowhere"), ref_, false};
  EXPECT_EQ(std::get<records::ThresholdSignature>(sign_invocation(both, invocation, {}, access_)),
            app);
}

TEST_F(HolderOnToken, RefusalsNameTheStepThatFailed) {
  Invocation invocation;
  const std::string file = (dir_ / "file").string();
  std::ofstream(file) << "x";
  HsmHolderRef wrong_pin = ref_;
  wrong_pin.user_pin = "000000";
  HsmHolderRef other_slot = ref_;
  other_slot.piv_slot = "9a";
  // `error` is a prefix of the expected message, since several messages go on with text from a
  // lower layer.
  const struct {
    InvocationSigning signing;
    int status;
    std::string error;
  } cases[] = {
      {{std::nullopt, std::string("   "), usb(), ref_, true}, 400,
       "provide either a `signature` (from a holder app) or `key_id` + `mldsa_usb_path` to "
       "hardware-sign the invocation on this node"},
      {{std::nullopt, std::string("holder-a"), std::nullopt, ref_, true}, 400, "provide either"},
      {{std::nullopt, std::string("holder-a"), file, ref_, true}, 400,
       "the ML-DSA USB path is not a directory: " + file +
           " \u2014 insert the SAME USB key you provisioned this holder with"},
      {{std::nullopt, std::string("holder-a"), usb(), wrong_pin, true}, 400,
       "couldn't open your YubiKey's slot-9c key: "},
      // The 9a key is not the key the USB seed was wrapped under.
      {{std::nullopt, std::string("holder-a"), usb(), other_slot, true}, 400,
       "couldn't re-open the USB-wrapped ML-DSA key for 'holder-a' at " + usb() + ": "},
      {{std::nullopt, std::string("holder-b"), usb(), ref_, true}, 400,
       "couldn't re-open the USB-wrapped ML-DSA key for 'holder-b' at " + usb() + ": "},
      // A caller on another host never has this node load a module or read a USB key.
      {{std::nullopt, std::string("holder-a"), "/nowhere", HsmHolderRef{}, false}, 403,
       "hardware signing is localhost-only: "},
  };
  // One row fails at one step while its other inputs stay valid, so the message shows which step
  // refused. For holder-b the token opens, but the folder was provisioned for holder-a.
  for (const auto& c : cases) {
    auto result = sign_invocation(c.signing, invocation, {}, access_);
    // Fatal, because `std::get` below would throw on the other alternative.
    ASSERT_TRUE(std::holds_alternative<http::Response>(result)) << c.error;
    const http::Response& response = std::get<http::Response>(result);
    EXPECT_EQ(response.status, c.status) << response.body;
    const std::string error = json::parse(response.body).find("error")->as_string();
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
  // Without `ykman` on this host the failed open carries no PIN note.
  const auto failed = sign_invocation({std::nullopt, std::string("holder-a"), usb(), wrong_pin, true},
                                      invocation, {}, access_);
  const std::string error =
      json::parse(std::get<http::Response>(failed).body).find("error")->as_string();
  // With a real `ykman` installed the message may carry an attempt count after this ending, so it
  // is checked only where the tool cannot start.
  if (!run_child("ykman", {"--version"}).started) {
    EXPECT_TRUE(error.ends_with("\u2014 is the YubiKey inserted and the PIN correct?")) << error;
  }
}

// `ykman` as a stand-in on PATH: it exports the key `reader.pem` holds and reports the PIN
// tries `info.txt` holds.
TEST_F(HolderOnToken, TheGuardNamesAnotherHoldersTokenAndTheNotesCountTheTries) {
  const fs::path tools = dir_ / "bin";
  fs::create_directories(tools);
  // The script matches its whole argument list, so a call with other arguments exits with 9 and
  // prints nothing. It finds its data files beside itself through `$0`, independent of the working
  // directory.
  std::ofstream(tools / "ykman") << "#!/bin/sh\n"
                                    "here=$(dirname \"$0\")\n"
                                    "case \"$*\" in\n"
                                    "  'piv keys export 9c -') cat \"$here/reader.pem\" ;;\n"
                                    "  'piv info') cat \"$here/info.txt\" ;;\n"
                                    "  *) exit 9 ;;\n"
                                    "esac\n";
  // A file written through a stream has no execute permission, and without it the lookup on PATH
  // would pass over the script.
  fs::permissions(tools / "ykman", fs::perms::owner_all);
  // Prepended, so the script wins over an installed `ykman`, while the old entries remain for the
  // `cat` and `dirname` it calls.
  const test_support::ScopedEnv on_path("PATH", tools.string() + ":" + std::getenv("PATH"));
  const std::string other = base::base64_encode(std::vector<std::uint8_t>(32, 7));
  const std::vector<records::ThresholdMember> seats{
      {"holder-a", std::nullopt, base::base64_encode(slot_public_), std::nullopt},
      {"holder-b", std::nullopt, other, std::nullopt}};
  // The count is fixed text that the script reads anew at each call; failed logins do not lower
  // it, so a test sets it before opening.
  auto tries = [&](const char* text) {
    std::ofstream(tools / "info.txt") << "PIV version: 5.4.3\nPIN tries remaining: " << text << "\n";
  };
  auto opened = [&](const HsmHolderRef& ref) {
    return open_holder_signers("holder-a", usb(), ref, test::admitted_module(kModule), seats);
  };

  std::ofstream(tools / "reader.pem") << exported_pem(other);
  tries("3/3");
  // The PIN in `ref_` is correct, so the refusal can come only from the guard, which runs before
  // any login.
  auto refused = opened(ref_);
  ASSERT_TRUE(std::holds_alternative<HolderError>(refused));
  EXPECT_EQ(std::get<HolderError>(refused).message,
            "the YubiKey in the reader is holder-b, but this step is signing as holder-a. No PIN "
            "attempt has been spent. Insert holder-a's YubiKey (and its USB), or switch this step "
            "to holder-b. 3 of 3 PIN attempts remain.");

  // The holder's own token passes the guard and opens.
  std::ofstream(tools / "reader.pem") << exported_pem(base::base64_encode(slot_public_));
  EXPECT_TRUE(std::holds_alternative<HolderSigners>(opened(ref_)));
  HsmHolderRef wrong = ref_;
  wrong.user_pin = "000000";
  // The reader still shows holder-a's own key, so the guard passes, the login fails on the PIN,
  // and the count read from `info.txt` turns into the warning at the end of the message.
  tries("1/3");
  refused = opened(wrong);
  ASSERT_TRUE(std::holds_alternative<HolderError>(refused));
  EXPECT_TRUE(std::get<HolderError>(refused).message.ends_with(
      "is the YubiKey inserted and the PIN correct? WARNING: 1 of 3 PIN attempts left \u2014 one "
      "more wrong PIN LOCKS this token and it will need the PUK."))
      << std::get<HolderError>(refused).message;
}

}  // namespace
}  // namespace fenra::server::routes::accord
