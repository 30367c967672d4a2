// Provisioning an accord holder on a real SoftHSM2 token standing in for the holder's
// YubiKey: the request's checks, the wrapped seed on the USB folder, the holder record and the
// custody attestation (both verified here with the primitives), the outbox files, and the
// loopback guard. The vendor's attestation certificates exist in no package: the request
// supplies test DER bytes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "routes/accord/provision_holder.hpp"
#include "routes/accord/provision_ops.hpp"
#include "routes/accord/provision_router.hpp"
#include "routes/accord/yubikey_tools.hpp"
#include "server/tests/accord_token_support.hpp"
#include "node/context.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/keyring/usb_wrapped_seed.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/public_key_lookup.hpp"
#include "fenra/testing/scoped_env.hpp"
#include "fenra/verify/canonical_json.hpp"

namespace fenra::server::routes::accord {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// The router fixture allows this module and the request bodies name it, so both sides have to use
// the same constant.
constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";
// The repair test's ykman script spells this PIN out in its case pattern, so a change here has to
// be made there too. It must also differ from the wrong PIN, 000000, used in the refusal test.
constexpr const char* kPin = "123456";

// The span points into the caller's text and owns nothing, so the text has to outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A missing file reads as an empty string without an error, so a test that needs the file to exist
// has to compare its content.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A directory that knows no key at all. A record that verifies against it can rely on nothing but
// the keys it carries itself.
struct NoKeys final : records::PublicKeyLookup {
  std::optional<records::KeyRecord> lookup_public_key(std::string_view) const override {
    return std::nullopt;
  }
};

// Entries are split at commas and trimmed, empty ones are dropped and repeats are merged, with
// canonical added if it is missing. So "relay,,node, " gives node and relay after canonical, in
// alphabetical order and not in the order given.
TEST(ProvisionOps, CanonicalIdentityTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "canonical"},
      {"  \t", "canonical"},
      {"node", "canonical,node"},
      {"node , canonical,node", "canonical,node"},
      {"relay,,node, ", "canonical,node,relay"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(canonical_identity_types(input), expected) << input;
  }
}

// The status is chosen from words in the error text, whatever their case. The first message holds
// both a 403 word and "withdrawn" and still gives 403, so the order of those checks matters; a
// text that matches nothing gives 500.
TEST(ProvisionOps, ErrorStatusAndDistinctScrubs) {
  EXPECT_EQ(error_status_for("Quorum not met; already withdrawn"), 403);
  EXPECT_EQ(error_status_for("no AUTHORITY for this"), 403);
  EXPECT_EQ(error_status_for("unknown proposal"), 403);
  EXPECT_EQ(error_status_for("record was Withdrawn"), 409);
  EXPECT_EQ(error_status_for("disk full"), 500);

  records::KeyRecord record;
  record.scrub_key_id = "a";
  EXPECT_EQ(distinct_scrub_count(record), 1u);
  // The record's own scrub key a and the additional a, b and b make two distinct keys. The second
  // b has another signature and still does not count again.
  record.additional_scrubs = {{"a", "s"}, {"b", "s"}, {"b", "t"}};
  EXPECT_EQ(distinct_scrub_count(record), 2u);
}

// Each test gets a temporary tree with a USB folder and a home, and talks to the router as an HTTP
// client would. The tests that need a token call token() first and skip when it returns false.
class ProvisionHolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fenra-provision-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "usb");
    fs::create_directories(dir_ / "home");
    ::setenv("FENRA_HOME", (dir_ / "home").c_str(), 1);
    // The list holds one module, so a request that names another path meets the module check.
    router_ = accord_provision_router(test::owner_token_access({kModule}));
  }
  // Both variables belong to the process and point into the directory removed below, so leaving
  // them set would send later tests to a path that is gone.
  void TearDown() override {
    ::unsetenv("FENRA_HOME");
    ::unsetenv("SOFTHSM2_CONF");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // A token whose slot 9c holds an Ed25519 key; skips without SoftHSM2.
  bool token() {
    // Returns false, not a test failure, when the module is missing or a tool fails, and the
    // callers turn that into a skip.
    if (!fs::exists(kModule)) return false;
    fs::create_directories(dir_ / "tokens");
    // The configuration keeps the token inside the test's directory. It has to be in the
    // environment before the two tools run and the route loads the module, so that all of them see
    // the same token.
    std::ofstream(dir_ / "softhsm2.conf") << "directories.tokendir = " << (dir_ / "tokens").string()
                                          << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    ::setenv("SOFTHSM2_CONF", (dir_ / "softhsm2.conf").c_str(), 1);
    // With --free the tool picks an uninitialised slot itself, so no slot number has to be known
    // here.
    const Child init = run_child("softhsm2-util", {"--init-token", "--free", "--label", "piv",
                                                   "--pin", kPin, "--so-pin", "12345678"});
    if (!init.started || init.exit_code != 0) return false;
    // The label is the one ykcs11 gives to the private key of slot 9c, so the software token looks
    // like the real one to code that searches by label.
    const Child made = run_child("pkcs11-tool", {"--module", kModule, "--login", "--pin", kPin,
                                                 "--keypairgen", "--key-type", "EC:edwards25519",
                                                 "--label", "Private key for Digital Signature"});
    return made.exit_code == 0;
  }
  // The peer address defaults to loopback, because the route refuses other peers before it looks
  // at the request.
  http::Response post(const std::string& body, const std::string& peer = "127.0.0.1") {
    http::Request request;
    request.method = "POST";
    request.target = request.path = "/v1/accord/provision-holder";
    request.body = body;
    request.peer_address = peer;
    return router_.handle(request);
  }
  // Values are pasted in without JSON escaping, so a key id or path with a quote or backslash
  // would break the body. The chain is passed as raw JSON, which lets a test send an empty or
  // damaged one.
  std::string body(const std::string& key_id, const std::string& usb,
                   const std::string& chain = R"(["AQID","BAUG"])") const {
    return R"({"key_id":")" + key_id + R"(","mldsa_usb_path":")" + usb +
           R"(","pkcs11":{"user_pin":")" + kPin + R"(","module_path":")" + kModule +
           R"("},"attestation_9c_der_base64":"CQkJ","attestation_chain_ders_base64":)" + chain +
           "}";
  }
  // For refusals only: it follows the error member without checking that it is there, so the
  // status should be known to be an error first.
  static std::string error_of(const http::Response& response) {
    return json::parse(response.body).find("error")->as_string();
  }

  fs::path dir_;
  http::Router router_;
};

TEST_F(ProvisionHolder, RequestChecksComeFirstInTheirOrder) {
  const std::string file = (dir_ / "file").string();
  std::ofstream(file) << "x";
  // Each case passes the checks before the one it names. With both fields blank the key id is
  // reported, which shows that it is looked at first, and the last case shows that the path is
  // trimmed before it is tested and quoted.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"{", "bad request: "},
      {R"({"key_id":"h"})", "bad request: missing field `mldsa_usb_path`"},
      {R"({"key_id":"h","key_id":"h","mldsa_usb_path":"/x"})",
       "bad request: duplicate field `key_id`"},
      {R"({"key_id":7,"mldsa_usb_path":"/x"})", "bad request: "},
      {R"({"key_id":"  ","mldsa_usb_path":"  "})", "key_id must not be empty"},
      {R"({"key_id":"h","mldsa_usb_path":" \t"})",
       "mldsa_usb_path must not be empty \u2014 insert your USB key and choose its folder"},
      {R"({"key_id":"h","mldsa_usb_path":"  )" + file + R"(  "})",
       "the ML-DSA USB path is not a directory: " + file +
           " \u2014 insert your USB key and choose its folder"},
  };
  for (const auto& c : cases) {
    const http::Response response = post(c.body);
    EXPECT_EQ(response.status, 400) << c.body;
    EXPECT_TRUE(error_of(response).starts_with(c.error)) << error_of(response);
  }
  // A module the setting does not allow is refused before the folder is looked at.
  const http::Response foreign = post(R"({"key_id":"h","mldsa_usb_path":")" + file +
                                      R"(","pkcs11":{"module_path":"/tmp/x.so"}})");
  // The path in this request is a plain file, which would have given the 400 about a directory had
  // the folder been checked first. The 403 proves the order.
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(error_of(foreign),
            R"(PKCS#11 module "/tmp/x.so" is not allowed on this node: the setting )"
            R"(accord.pkcs11_modules allows [")" + std::string(kModule) +
                "\"] \u2014 nothing was loaded");
  // The folder is checked for writing and the probe never stays behind.
  if (::geteuid() != 0) {
    // Root ignores permission bits, so the check makes sense for other users only. Read and
    // execute stay on, so the folder can still be opened and just writing fails.
    fs::permissions(dir_ / "usb", fs::perms::owner_read | fs::perms::owner_exec);
    const http::Response response = post(body("h", (dir_ / "usb").string()));
    // Write permission comes back before the expectation, so the cleanup can remove the folder
    // whatever the result.
    fs::permissions(dir_ / "usb", fs::perms::owner_all);
    EXPECT_TRUE(error_of(response).starts_with("the ML-DSA USB path is not writable (")) << response.body;
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "usb"));
  // Another peer than loopback is refused before anything is read.
  EXPECT_EQ(post(body("h", (dir_ / "usb").string()), "192.0.2.7").status, 403);
}

// Sends one request and follows its result through the answer, the signatures, the wrap on the USB
// folder and the outbox. The later steps check against keys taken from earlier ones, so their
// order matters.
TEST_F(ProvisionHolder, TheTokenSignsTheWrapTheRecordAndTheCustodyAttestation) {
  if (!token()) GTEST_SKIP() << "SoftHSM2 is not installed (scripts/setup)";
  // Capturing starts before the request, so the search for the PIN further down sees what the
  // route logs while it runs.
  base::log::Capture log;
  // The key id and the path are padded with spaces. The answer, the wrap and the outbox files must
  // all use the trimmed holder-1.
  const http::Response response = post(body(" holder-1 ", " " + (dir_ / "usb").string() + " "));
  ASSERT_EQ(response.status, 200) << response.body;
  const json::Value bundle = json::parse(response.body);
  std::vector<std::string> members;
  for (const auto& member : bundle.as_object()) members.push_back(member.first);
  EXPECT_EQ(members, (std::vector<std::string>{"custody_attestation", "holder_record", "key_id"}));
  EXPECT_EQ(bundle.find("key_id")->as_string(), "holder-1");

  // The holder record is self-signed by both halves and names the token's key.
  const records::KeyRecord record = codecs::read_key_record(*bundle.find("holder_record"));
  EXPECT_EQ(record.key_id, "holder-1");
  EXPECT_EQ(record.identity_type, "accord_holder");
  // The lookup finds no key, so the check can succeed only through the keys and signatures inside
  // the record.
  EXPECT_NO_THROW(records::verify_key_registration(NoKeys{}, record));

  const json::Value& custody = *bundle.find("custody_attestation");
  std::vector<std::string> order;
  for (const auto& member : custody.as_object()) order.push_back(member.first);
  // The member order is part of what is checked, not just the set of names.
  EXPECT_EQ(order, (std::vector<std::string>{"schema", "kind", "key_id", "created_at", "body"}));
  EXPECT_EQ(custody.find("kind")->as_string(), "accord_holder_custody_attestation");
  EXPECT_TRUE(custody.find("created_at")->as_string().ends_with("+00:00"));
  const json::Value& signed_body = *custody.find("body");
  const json::Value& envelope = *signed_body.find("signed_envelope");
  EXPECT_EQ(envelope.find("custody_tier")->as_string(), "portable_2fa");
  EXPECT_EQ(envelope.find("ed25519_public_key_base64")->as_string(), record.pubkey_ed25519_base64);
  // One time is used for the envelope and for the attestation around it; two separate clock
  // readings could differ.
  EXPECT_EQ(envelope.find("signed_at")->as_string(), custody.find("created_at")->as_string());
  // These are the bytes that CQkJ in the request decodes to. The envelope carries their SHA-256
  // and the body carries the bytes themselves as 090909.
  const std::vector<std::uint8_t> nine{9, 9, 9};
  EXPECT_EQ(envelope.find("yubikey_piv_attestation_9c_sha256")->as_string(),
            base::hex_encode(crypto::sha256(nine)));
  EXPECT_EQ(signed_body.find("yubikey_piv_attestation_9c_hex")->as_string(), "090909");
  // The chain keeps its order: the second request entry, BAUG, has to appear as 040506 at index 1.
  // The size is asserted first because that index is read next.
  ASSERT_EQ(signed_body.find("yubikey_attestation_chain_hex")->as_array().size(), 2u);
  EXPECT_EQ(signed_body.find("yubikey_attestation_chain_hex")->as_array()[1].as_string(), "040506");

  // Both halves over the envelope's RFC 8785 bytes: Ed25519, then ML-DSA-65 over the bytes and
  // that signature, under the key the USB wrap recorded.
  const std::string canonical = verify::jcs_canonicalize(envelope);
  const auto classical = base::base64_decode(signed_body.find("ed25519_signature_base64")->as_string());
  EXPECT_TRUE(crypto::ed25519_verify(base::base64_decode(record.pubkey_ed25519_base64),
                                     bytes_of(canonical), classical));
  const auto wrap = keyring::parse_wrapped_blob(
      read_file(keyring::usb_blob_path(dir_ / "usb", "holder-1")));
  // The field is decoded as hex here, although its name ends in b64.
  const auto pq_key = base::hex_decode(wrap.mldsa65_pubkey_b64);
  // Has to be an assertion that stops the test: the fixed-size span built below is undefined for a
  // key of another length.
  ASSERT_EQ(pq_key.size(), crypto::kMlDsa65VerifyingKeyBytes);
  // The envelope names the ML-DSA key by its hash, which ties the attestation to the seed wrapped
  // on this USB folder.
  EXPECT_EQ(envelope.find("mldsa65_public_key_sha256")->as_string(),
            base::hex_encode(crypto::sha256(pq_key)));
  // The second signature covers the canonical envelope followed directly by the raw Ed25519
  // signature. Swapping the two parts, or using the base64 text of the signature, would make the
  // check fail.
  std::vector<std::uint8_t> bound(canonical.begin(), canonical.end());
  bound.insert(bound.end(), classical.begin(), classical.end());
  EXPECT_TRUE(crypto::mldsa65_verify(
      std::span<const std::uint8_t, crypto::kMlDsa65VerifyingKeyBytes>(pq_key.data(), pq_key.size()),
      bound, base::base64_decode(signed_body.find("mldsa65_signature_base64")->as_string())));

  // Both outbox files; the bundle file is the answer, pretty-printed.
  const fs::path outbox = dir_ / "home" / "mrg" / "outbox";
  EXPECT_EQ(json::parse(read_file(outbox / "accord_holder" / "holder-1.json")), bundle);
  EXPECT_EQ(json::parse(read_file(outbox / "accord_holder_custody_attestation" / "holder-1.json")),
            custody);
  // A line break, two spaces and a quote show the indented form. The comparison above parses the
  // file first, so it would accept compact output too.
  EXPECT_NE(read_file(outbox / "accord_holder" / "holder-1.json").find("\n  \""), std::string::npos);
  // The PIN is searched for anywhere in a message, while a structured field fails only when its
  // whole value equals the PIN.
  for (const auto& event : log.events()) {
    EXPECT_EQ(event.message.find(kPin), std::string::npos) << event.message;
    for (const auto& field : event.fields) {
      EXPECT_NE(field.value, std::optional<std::string>(kPin));
    }
  }

  // A second provisioning of the key id replaces both files; an empty chain is taken as one.
  const std::string first = read_file(outbox / "accord_holder" / "holder-1.json");
  // Removes the wrap left by the first run, so the second one starts without a wrap for this key
  // id.
  fs::remove(keyring::usb_blob_path(dir_ / "usb", "holder-1"));
  ASSERT_EQ(post(body("holder-1", (dir_ / "usb").string(), "[]")).status, 200);
  // Different content proves that the file was written again; an untouched old file would have
  // passed a mere check that it exists.
  EXPECT_NE(read_file(outbox / "accord_holder" / "holder-1.json"), first);
}

// These requests name a good folder and an allowed module, so they get past the earlier checks and
// fail on the certificate bytes or on the PIN.
TEST_F(ProvisionHolder, RefusalsAfterTheTokenOpens) {
  if (!token()) GTEST_SKIP() << "SoftHSM2 is not installed (scripts/setup)";
  const std::string usb = (dir_ / "usb").string();
  // Two good entries come before the bad one, so the index in the message has to be 2, counted
  // from zero.
  http::Response response = post(body("h", usb, R"(["AQID","BAUG","%%%"])"));
  EXPECT_EQ(response.status, 400);
  EXPECT_TRUE(error_of(response).starts_with("bad attestation_chain_ders_base64[2]: ")) << response.body;
  // This body leaves the chain out, so the bad 9c value is the one certificate input that can be
  // reported.
  response = post(R"({"key_id":"h","mldsa_usb_path":")" + usb + R"(","pkcs11":{"user_pin":")" +
                  kPin + R"(","module_path":")" + kModule + R"("},"attestation_9c_der_base64":"*"})");
  EXPECT_TRUE(error_of(response).starts_with("bad attestation_9c_der_base64: ")) << response.body;
  // A wrong PIN does not open the slot key.
  response = post(R"({"key_id":"h","mldsa_usb_path":")" + usb +
                  R"(","pkcs11":{"user_pin":"000000","module_path":")" + kModule + R"("}})");
  EXPECT_EQ(response.status, 400);
  EXPECT_TRUE(error_of(response).starts_with("couldn't open your YubiKey's slot-9c key: ")) << response.body;
  // The message may say why the slot did not open but must not repeat the PIN that was tried.
  EXPECT_EQ(error_of(response).find("000000"), std::string::npos);
  // The folder is looked at once after all three refusals, so it also shows that no wrapped seed
  // stays behind from a request that failed.
  EXPECT_TRUE(fs::is_empty(usb));
}

// `ykman` as a stand-in on PATH: the slot has a key but no certificate, and the generate step
// records what it was given on standard input.
TEST_F(ProvisionHolder, ASlotWithoutCertificateIsRepairedThroughYkman) {
  if (!token()) GTEST_SKIP() << "SoftHSM2 is not installed (scripts/setup)";
  const fs::path tools = dir_ / "bin";
  fs::create_directories(tools);
  // The script matches its joined arguments as one string, so a changed option or order falls to
  // the last arm and exits with 9. The expected subject is CN=fenra-accord- followed by the key
  // id, here holder-2. The generate arm saves its standard input next to the script.
  std::ofstream(tools / "ykman")
      << "#!/bin/sh\n"
         "case \"$*\" in\n"
         "  'piv certificates export 9c -') exit 1 ;;\n"
         "  'piv keys export 9c -') echo 'PUBLIC KEY TEXT' ;;\n"
         "  'piv certificates generate --pin 123456 --subject CN=fenra-accord-holder-2 9c -')\n"
         "    cat > \"$(dirname \"$0\")/stdin.txt\" ;;\n"
         "  *) echo \"unexpected $*\" >&2; exit 9 ;;\n"
         "esac\n";
  fs::permissions(tools / "ykman", fs::perms::owner_all);
  base::log::Capture log;
  // The block ends the PATH override as soon as the answer is there. The tools folder is put in
  // front of the old PATH and does not replace it, because the script itself needs cat and
  // dirname.
  const http::Response response = [&] {
    const test_support::ScopedEnv on_path("PATH", tools.string() + ":" + std::getenv("PATH"));
    return post(body("holder-2", (dir_ / "usb").string()));
  }();
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(read_file(tools / "stdin.txt"), "PUBLIC KEY TEXT\n");  // as the export printed it
  bool repaired = false;
  for (const auto& event : log.events()) {
    // The whole message is compared, so a change to the route's log text has to be made here as
    // well.
    repaired = repaired || event.message ==
                               "accord provision-holder: auto-generated the slot certificate "
                               "(ykcs11 enumeration fix)";
  }
  EXPECT_TRUE(repaired);
}

// A slot that has its certificate is left alone: no generate run, no repair logged.
TEST_F(ProvisionHolder, ASlotWithItsCertificateIsNotRepaired) {
  if (!token()) GTEST_SKIP() << "SoftHSM2 is not installed (scripts/setup)";
  const fs::path tools = dir_ / "bin";
  fs::create_directories(tools);
  // Any call besides the certificate export leaves its arguments in other.txt, so the file's
  // absence shows that no such call was made, and its content names the call when there was one.
  std::ofstream(tools / "ykman")
      << "#!/bin/sh\n"
         "case \"$*\" in\n"
         "  'piv certificates export 9c -') echo 'CERTIFICATE' ;;\n"
         "  *) echo \"$*\" >> \"$(dirname \"$0\")/other.txt\"; exit 9 ;;\n"
         "esac\n";
  fs::permissions(tools / "ykman", fs::perms::owner_all);
  base::log::Capture log;
  const http::Response response = [&] {
    const test_support::ScopedEnv on_path("PATH", tools.string() + ":" + std::getenv("PATH"));
    return post(body("holder-3", (dir_ / "usb").string()));
  }();
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_FALSE(fs::exists(tools / "other.txt")) << read_file(tools / "other.txt");
  // Looks for a fragment and not the full message, so other wording about the slot certificate
  // would be caught too.
  for (const auto& event : log.events()) {
    EXPECT_EQ(event.message.find("slot certificate"), std::string::npos) << event.message;
  }
}

}  // namespace
}  // namespace fenra::server::routes::accord
