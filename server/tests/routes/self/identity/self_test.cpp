// The owner's user identity minted on the node: the request reader and the alias rule as tables,
// the custody walk down the ladder with its warnings and files, the owner gate once the node is
// claimed, the loopback guard, and a key store path that cannot hold sealed blobs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "keyring/tests/temp_dir.hpp"
#include "routes/accord/yubikey_tools.hpp"
#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "server/tests/auth_backends.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/verify/federation_identity.hpp"
#include "routes/self/identity/self_identity.hpp"

namespace fenra::server::routes::self::identity {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// An accepted body must fill backend, key_id and provision as its row says, and a refused one must
// throw json::ParseError. The label and the fifth array element are accepted but not compared
// here.
TEST(SelfIdentityRequestReader, ObjectArrayAndRefusals) {
  struct Case {
    std::string body;
    bool ok;
    std::optional<std::string> backend;
    std::optional<std::string> key_id;
    bool provision;
  };
  // The array form is positional: backend, label, key_id, provision, then one more string, so
  // [null,"L","k",true,"9a"] gives key_id "k" and provision true. A short array leaves the rest at
  // their defaults and a sixth element is refused. A null stands for absent in backend and key_id
  // but not in provision. Unknown object fields are skipped even when nested, while a repeated
  // field, text after the value or a bare string is refused.
  const Case cases[] = {
      {"", true, std::nullopt, std::nullopt, false},
      {"  \n ", true, std::nullopt, std::nullopt, false},
      {"{}", true, std::nullopt, std::nullopt, false},
      {R"(["software"])", true, "software", std::nullopt, false},
      {R"([null,"L","k",true,"9a"])", true, std::nullopt, "k", true},
      {R"({"backend":"pkcs11","provision":true,"other":[1,{"x":2}]})", true, "pkcs11", std::nullopt,
       true},
      {R"({"backend":null,"key_id":null})", true, std::nullopt, std::nullopt, false},
      {R"({"provision":null})", false, std::nullopt, std::nullopt, false},
      {R"({"key_id":5})", false, std::nullopt, std::nullopt, false},
      {R"({"backend":"a","backend":"b"})", false, std::nullopt, std::nullopt, false},
      {R"([1,2,3,4,5,6])", false, std::nullopt, std::nullopt, false},
      {R"(["software","x","y",false,"9c",1])", false, std::nullopt, std::nullopt, false},
      {R"({} x)", false, std::nullopt, std::nullopt, false},
      {R"("software")", false, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    try {
      const SelfIdentityRequest request = read_self_identity_request(c.body);
      // Reached when the reader returned, so a body that should have been refused fails here, and
      // one wrongly refused fails in the catch. An exception of another type leaves the loop and
      // fails the test.
      EXPECT_TRUE(c.ok) << c.body;
      EXPECT_EQ(request.backend, c.backend) << c.body;
      EXPECT_EQ(request.key_id, c.key_id) << c.body;
      EXPECT_EQ(request.provision, c.provision) << c.body;
    } catch (const json::ParseError&) {
      EXPECT_FALSE(c.ok) << c.body;
    }
  }
}

TEST(SelfIdentityAlias, KeyIdThenLabelSlugThenNodeDefault) {
  struct Case {
    std::optional<std::string> key_id;
    std::optional<std::string> label;
    std::string alias;
  };
  // A key_id that is not blank is taken verbatim, so " a " keeps its spaces, and a blank one
  // counts as absent. A label is lowercased, runs of other characters become one hyphen, and
  // hyphens at the ends go: "My Laptop #2" gives "my-laptop-2". The two accented letters are
  // non-ASCII bytes, so just "t-42" is left of that label. A label with nothing left, like "!!!",
  // falls back to the node's key id plus "-user".
  const Case cases[] = {
      {std::nullopt, std::nullopt, "node-a-user"},
      {"  ", "Ops Team!", "ops-team"},
      {std::nullopt, "!!!", "node-a-user"},
      {" a ", "ignored", " a "},
      {std::nullopt, "My Laptop #2", "my-laptop-2"},
      {std::nullopt, "  \xc3\xa9t\xc3\xa9 42 ", "t-42"},
      {std::nullopt, "--A--b--", "a-b"},
  };
  for (const auto& c : cases) {
    SelfIdentityRequest request;
    request.key_id = c.key_id;
    request.label = c.label;
    EXPECT_EQ(choose_alias(request, "node-a"), c.alias);
  }
}

// A ladder starts at the requested rung and keeps the weaker ones below it in order, so a request
// for software can never climb to another rung.
TEST(SelfIdentityLadder, BackendNamesAreExact) {
  using enum CustodyRung;
  EXPECT_EQ(custody_ladder(std::nullopt), (std::vector{PlatformSealed, Software}));
  EXPECT_EQ(custody_ladder("platform_sealed"), (std::vector{PlatformSealed, Software}));
  EXPECT_EQ(custody_ladder("platform-sealed"), (std::vector{PlatformSealed, Software}));
  EXPECT_EQ(custody_ladder("software"), (std::vector{Software}));
  EXPECT_EQ(custody_ladder("yubikey"), (std::vector{HardwareToken, PlatformSealed, Software}));
  EXPECT_EQ(custody_ladder("pkcs11"), (std::vector{HardwareToken, PlatformSealed, Software}));
  // A name that differs in case, or an empty one, yields no ladder at all. It is not treated like
  // nullopt, which yields the default ladder.
  EXPECT_FALSE(custody_ladder("Software"));
  EXPECT_FALSE(custody_ladder(""));
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception. Binary mode keeps the bytes exact, which matters because the
// expected contents have no trailing newline.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The text must lie within a single captured line. Matching a substring lets a test name the
// fields it cares about and ignore the rest of the line.
bool logged(const base::log::Capture& capture, std::string_view text) {
  for (const auto& line : capture.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Requests go straight into the router, with a sign-in store from the parameterised base and a
// temporary home per test. gtest builds a new fixture object for each test, so files and
// certificates made through these members do not carry over.
class SelfIdentity : public node::sign_in::test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or a fatal assertion in the base SetUp returns from that function alone, so it has to
    // be checked again here before the store is used.
    if (IsSkipped() || HasFailure()) return;
    // The genesis object goes to the outbox under the node home.
    ::setenv("FENRA_HOME", (home_ / "home").c_str(), 1);
    // The default alias in these tests, "node-a-user", is built from this id.
    state_.node_key_id = "node-a";
    // The folder is not created here. Tests rely on that: while it is absent, no mint has written
    // anything.
    state_.seed_dir = home_ / "identity" / "user";
    // The deleter does nothing because backend_ owns the store. backend_ belongs to the base
    // class, which is destroyed after this class's members, so the pointer stays valid as long as
    // state_ and router_ exist.
    state_.store = std::shared_ptr<const node::sign_in::WaCertStore>(&backend_.store(), [](auto*) {});
    // Tests that change state_ afterwards build the router again so that the change takes effect.
    router_ = self_identity_router(state_);
  }

  // The default peer address passes the loopback guard, so a test names a peer just when the guard
  // itself is under test. Without a bearer no authorization header is sent at all.
  http::Response post(std::string body, std::optional<std::string> bearer = std::nullopt,
                      std::string peer = "127.0.0.1") {
    http::Request request;
    request.method = "POST";
    // No HTTP parser runs here to split the path from the target, so both are set by hand.
    request.target = request.path = "/v1/self/identity";
    request.peer_address = std::move(peer);
    request.body = std::move(body);
    if (bearer) request.headers.emplace_back("authorization", "Bearer " + *bearer);
    return router_.handle(std::move(request));
  }

  // The root certificate is what makes the node claimed. The observer gives the gate tests a
  // session that is valid but does not belong to an owner.
  void claim() {
    backend_.store().upsert_wa_cert(node::sign_in::test::make_cert("root-1", "Owner", node::sign_in::WaRole::root));
    backend_.store().upsert_wa_cert(
        node::sign_in::test::make_cert("obs-1", "Viewer", node::sign_in::WaRole::observer));
  }

  // Declared first, so it is destroyed after state_ and router_, which hold paths inside it.
  keyring::test::TempDir home_;
  SelfIdentityState state_;
  http::Router router_;
};

TEST_P(SelfIdentity, FirstRunMintsPlatformSealedWithoutASession) {
  base::log::Capture capture;
  const http::Response response = post("");
  ASSERT_EQ(response.status, 200) << response.body;
  const json::Value answer = json::parse(response.body);
  // Pins the number of fields, so one added to or dropped from the answer is noticed even if no
  // other check names it.
  EXPECT_EQ(answer.as_object().size(), 6u);
  EXPECT_EQ(answer.find("identity_type")->as_string(), "user");
  EXPECT_EQ(answer.find("hardware_type")->as_string(), "SoftwareOnly");
  // The key id merely begins with the alias. The files on disk are named after the alias itself.
  EXPECT_TRUE(answer.find("key_id")->as_string().starts_with("node-a-user"));
  EXPECT_TRUE(answer.find("fedcode")->as_string().starts_with("FENRA-V3-"));
  EXPECT_TRUE(logged(capture, "self-identity: first-run (no ROOT)"));
  // Platform-sealed is the top rung when no backend is named, so landing on it is no fallback and
  // must not warn.
  EXPECT_FALSE(logged(capture, "custody fell back"));

  const fs::path keys = home_ / "identity" / "keys";
  EXPECT_EQ(read_file(state_.seed_dir / "node-a-user.backend"), "platform-sealed");
  EXPECT_EQ(read_file(state_.seed_dir / "active_user_alias"), "node-a-user");
  // A plain seed file belongs to the software rung; here the private halves are sealed under the
  // keys folder instead.
  EXPECT_FALSE(fs::exists(state_.seed_dir / "node-a-user.ed25519.seed"));
  // The ML-DSA-65 half reopens from its sealed seed with the key the answer reported.
  const auto sealed = verify::load_sealed_mldsa65_seed("node-a-user", keys);
  EXPECT_EQ(base::base64_encode(sealed.signer->public_key()),
            answer.find("pubkey_ml_dsa_65_base64")->as_string());

  // A second mint of the alias reopens both sealed halves: the same identity.
  const json::Value again = json::parse(post("{}").body);
  EXPECT_EQ(again.find("key_id")->as_string(), answer.find("key_id")->as_string());
  EXPECT_EQ(again.find("pubkey_ml_dsa_65_base64")->as_string(),
            answer.find("pubkey_ml_dsa_65_base64")->as_string());
}

TEST_P(SelfIdentity, TheWalkFallsDownTheLadder) {
  {
    // No token signer opens: the rung failure, then platform-sealed with the fallback warning.
    base::log::Capture capture;
    const http::Response response = post(R"({"backend":"pkcs11","key_id":"tok"})");
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_TRUE(logged(capture,
                       "custody rung failed to open; trying the next rung down the "
                       "ladder backend=pkcs11-yubikey"));
    EXPECT_TRUE(logged(capture,
                       "custody fell back down the ladder — the requested hardware was "
                       "unavailable actual=platform-sealed"));
    EXPECT_EQ(read_file(state_.seed_dir / "tok.backend"), "platform-sealed");
  }
  {
    base::log::Capture capture;
    // The array's second element is the label, and with no key_id its slug "field-kit" names the
    // files. The software ladder has a single rung, so neither warning may appear.
    const http::Response response = post(R"(["software", "Field Kit"])");
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_FALSE(logged(capture, "custody rung failed"));
    EXPECT_FALSE(logged(capture, "custody fell back"));
    EXPECT_EQ(read_file(state_.seed_dir / "field-kit.backend"), "software");
    // 32 bytes is the length of a raw Ed25519 seed, so the file holds the seed without any
    // encoding around it.
    EXPECT_EQ(fs::file_size(state_.seed_dir / "field-kit.ed25519.seed"), 32u);
    EXPECT_EQ(read_file(state_.seed_dir / "active_user_alias"), "field-kit");
  }
}

TEST_P(SelfIdentity, RefusalsMintNothing) {
  struct Case {
    std::string body;
    int status;
    std::string error_prefix;
  };
  const Case cases[] = {
      {R"({"backend":"Software"})", 400,
       R"(unknown backend "Software", — use pkcs11 | platform-sealed | software)"},
      {R"({"provision":null})", 400, "bad request: invalid type: null, expected a boolean"},
      {R"({"key_id":7})", 400, "bad request: invalid type: integer `7`"},
      {R"({"label":"a","label":"b"})", 400, "bad request: duplicate field `label`"},
      {"[1", 400, "bad request: "},
  };
  for (const auto& c : cases) {
    const http::Response response = post(c.body);
    EXPECT_EQ(response.status, c.status) << c.body;
    const json::Value answer = json::parse(response.body);
    // Just the start is compared, since parser messages may go on with further detail. The last
    // row, "[1", pins no more than the common prefix.
    EXPECT_TRUE(answer.find("error")->as_string().starts_with(c.error_prefix))
        << c.body << " " << response.body;
  }
  EXPECT_FALSE(fs::exists(state_.seed_dir / "active_user_alias"));

  // Outside the loopback network the guard answers before anything, claimed or not.
  for (const std::string peer : {"10.0.0.2", "", "::ffff:10.0.0.2"}) {
    // An empty peer address is refused like a foreign one, and so is the IPv4-mapped form of a
    // foreign address.
    const http::Response response = post("{}", std::nullopt, peer);
    EXPECT_EQ(response.status, 403);
    // The guard answers in plain text, unlike the JSON errors above, so the body is compared whole
    // and not parsed.
    EXPECT_EQ(response.body,
              "setup routes are localhost-only (run the wizard on the node's own host)");
  }
  EXPECT_FALSE(fs::exists(state_.seed_dir));
}

TEST_P(SelfIdentity, AClaimedNodeAsksForTheOwner) {
  claim();
  struct Case {
    std::optional<std::string> bearer;
    int status;
    std::string error;
  };
  // A malformed token and a well-formed one for an id without a certificate get the same 401 text.
  // The observer's token passes the session check and fails on the role, hence 403.
  const Case cases[] = {
      {std::nullopt, 401, "missing bearer session token"},
      {"sess:not-a-token", 401, "invalid or expired session"},
      {node::sign_in::mint_session_token("gone-1"), 401, "invalid or expired session"},
      {node::sign_in::mint_session_token("obs-1"), 403,
       "provisioning the user identity requires the owner (SYSTEM_ADMIN) role"},
  };
  for (const auto& c : cases) {
    const http::Response response = post("{}", c.bearer);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(json::parse(response.body).find("error")->as_string(), c.error);
  }
  // Has to come before the owner's request, which creates the folder.
  EXPECT_FALSE(fs::exists(state_.seed_dir));
  const http::Response owner = post("{}", node::sign_in::mint_session_token("root-1"));
  EXPECT_EQ(owner.status, 200) << owner.body;
}

TEST_P(SelfIdentity, AKeyStoreThatIsAFileFailsEveryRung) {
  fs::create_directories(home_ / "identity");
  // A regular file now sits where the key folder belongs. The temporary stream closes at the end
  // of the statement, so the file is complete before the request runs.
  std::ofstream(home_ / "identity" / "keys") << "x";
  base::log::Capture capture;
  const http::Response response = post("{}");
  EXPECT_EQ(response.status, 500);
  // The middle of the message holds the temporary path, which differs per run, so the start and
  // the end are checked separately.
  const std::string error = json::parse(response.body).find("error")->as_string();
  EXPECT_TRUE(
      error.starts_with("mint user identity (every custody rung failed): the key store "
                        "for node-a-user ("))
      << error;
  EXPECT_TRUE(error.ends_with("keys: exists but is not a directory")) << error;
  EXPECT_TRUE(logged(capture, "backend=platform-sealed"));
  EXPECT_TRUE(logged(capture, "backend=software"));
  // A failed mint must leave the active alias unset, or the node would name an identity that has
  // no keys.
  EXPECT_FALSE(fs::exists(state_.seed_dir / "active_user_alias"));
}

// The parameter string becomes the test name suffix. gtest allows only letters, digits and
// underscores there, so backend names have to keep to that.
INSTANTIATE_TEST_SUITE_P(Backends, SelfIdentity, ::testing::ValuesIn(node::sign_in::test::backend_names()),
                         [](const auto& info) { return info.param; });

// A SoftHSM2 token stands in for the PIV token: its own token folder, one initialised token.
class SelfIdentityOnToken : public SelfIdentity {
 protected:
  static constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";

  void SetUp() override {
    SelfIdentity::SetUp();
    if (IsSkipped() || HasFailure()) return;
    if (!fs::exists(kModule)) GTEST_SKIP() << "SoftHSM2 is not installed (scripts/setup)";
    fs::create_directories(home_ / "tokens");
    // The stream is a temporary and closes at the end of the statement, so the configuration is on
    // disk before softhsm2-util reads it.
    std::ofstream(home_ / "softhsm2.conf")
        << "directories.tokendir = " << (home_ / "tokens").string()
        << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    ::setenv("SOFTHSM2_CONF", (home_ / "softhsm2.conf").c_str(), 1);
    // The --free option picks an uninitialised slot, so no slot number is needed. The user PIN has
    // to match the one put into state_.token below, or the login fails.
    const routes::accord::Child init = routes::accord::run_child(
        "softhsm2-util",
        {"--init-token", "--free", "--label", "piv", "--pin", "123456", "--so-pin", "12345678"});
    // A tool that cannot start skips the test, while one that starts and then fails is a real
    // failure.
    if (!init.started) GTEST_SKIP() << "softhsm2-util cannot run: " << init.start_error;
    ASSERT_EQ(init.exit_code, 0) << init.err;
    state_.token.module_path = kModule;
    state_.token.pin = "123456";
    // The base SetUp built the router before the module and PIN were set, so it is built again.
    router_ = self_identity_router(state_);
  }
  // The environment is shared by the whole process, and the variable would otherwise go on naming
  // a file in this test's temporary home. gtest calls TearDown after a skipped SetUp too, where
  // unsetting an absent name does nothing.
  void TearDown() override { ::unsetenv("SOFTHSM2_CONF"); }
};

TEST_P(SelfIdentityOnToken, AProvisionedSlotHoldsTheKey) {
  // Without provisioning an empty slot does not open: the walk goes down to the sealed rung.
  {
    base::log::Capture capture;
    const http::Response response = post(R"({"backend":"yubikey","key_id":"bare"})");
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(read_file(state_.seed_dir / "bare.backend"), "platform-sealed");
    EXPECT_TRUE(logged(capture,
                       "backend=pkcs11-yubikey error=\"open the user-identity signing "
                       "key (pkcs11-yubikey): Key not found: PIV slot 9c"));
  }
  base::log::Capture capture;
  const http::Response response = post(R"({"backend":"pkcs11","key_id":"tok","provision":true})");
  ASSERT_EQ(response.status, 200) << response.body;
  const json::Value answer = json::parse(response.body);
  // Compare "SoftwareOnly" for the platform-sealed rung: a key held on the token is reported as a
  // different custody class.
  EXPECT_EQ(answer.find("hardware_type")->as_string(), "ExternalSecureElement");
  EXPECT_EQ(read_file(state_.seed_dir / "tok.backend"), "pkcs11-yubikey");
  EXPECT_FALSE(logged(capture, "custody fell back"));
  EXPECT_TRUE(
      logged(capture, "backend=pkcs11-yubikey custody=ExternalSecureElement hw_backed=true"));
  EXPECT_FALSE(fs::exists(state_.seed_dir / "tok.ed25519.seed"));

  // The key the answer reports is the token's own (read back through the tool), and a later
  // mint without provisioning reopens it rather than making another.
  const routes::accord::Child read = routes::accord::run_child(
      "pkcs11-tool", {"--module", kModule, "--read-object", "--type", "pubkey", "--label",
                      "Private key for Digital Signature", "-o", (home_ / "pub").string()});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  const std::string pem = read_file(home_ / "pub");
  ASSERT_NE(pem.find("BEGIN PUBLIC KEY"), std::string::npos);
  std::string body;
  // Keeps the base64 between the PEM header line and the footer; the newlines are dropped before
  // decoding.
  for (std::size_t i = pem.find('\n') + 1; i < pem.find("-----END"); ++i) {
    if (pem[i] != '\n') body.push_back(pem[i]);
  }
  const auto der = base::base64_decode(body);
  // An Ed25519 SubjectPublicKeyInfo in DER ends with the 32 raw key bytes, so the last 32 are the
  // key that the answer reports.
  EXPECT_EQ(base::base64_encode(std::span(der).last(32)),
            answer.find("pubkey_ed25519_base64")->as_string());
  const json::Value again = json::parse(post(R"({"backend":"pkcs11","key_id":"tok"})").body);
  EXPECT_EQ(again.find("key_id")->as_string(), answer.find("key_id")->as_string());
}

// Both faults belong to the token rung, so the request still succeeds one rung down. The aliases
// "w" and "m" differ so that the two backend files cannot be mistaken for each other.
TEST_P(SelfIdentityOnToken, AWrongPinOrAnAbsentModuleFallsThrough) {
  state_.token.pin = "000000";
  router_ = self_identity_router(state_);
  base::log::Capture capture;
  EXPECT_EQ(post(R"({"backend":"pkcs11","provision":true,"key_id":"w"})").status, 200);
  EXPECT_EQ(read_file(state_.seed_dir / "w.backend"), "platform-sealed");
  EXPECT_TRUE(logged(capture, "actual=platform-sealed"));

  state_.token.module_path = (home_ / "no-such-module.so").string();
  router_ = self_identity_router(state_);
  EXPECT_EQ(post(R"({"backend":"pkcs11","key_id":"m"})").status, 200);
  EXPECT_TRUE(logged(capture, "not found"));
  EXPECT_EQ(read_file(state_.seed_dir / "m.backend"), "platform-sealed");
}

// Runs on one store, where SelfIdentity runs on every name from backend_names(). Inheriting the
// fixture does not rerun its tests, since a TEST_P belongs to the suite it names.
INSTANTIATE_TEST_SUITE_P(Backends, SelfIdentityOnToken, ::testing::Values("sqlite_memory"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace fenra::server::routes::self::identity
