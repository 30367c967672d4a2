// The token status a holder checks before a ceremony, read from recorded `ykman piv info`
// outputs, the route over a stand-in `ykman` on PATH, and the provisioning router's answers
// for a wrong method and for the retired re-mint routes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "routes/accord/provision_router.hpp"
#include "routes/accord/yubikey_status.hpp"
#include "node/context.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::server::routes::accord {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// As `ykman piv info` prints a FIPS token with an Ed25519 key and its certificate in slot 9C.
std::string info(const std::string& fips, const std::string& slot_9c) {
  // The slot 9C text goes last, so a case decides how that section starts and ends. Slot 9A above
  // it has a Subject DN of its own, which must not pass for a 9C certificate. The PIN and PUK
  // counts differ, so a mix-up of the two shows.
  return "PIV version:              5.7.1\n"
         "PIN tries remaining:      3/3\n"
         "PUK tries remaining:      2/3\n"
         "FIPS approved:            " +
         fips +
         "\n"
         "Slot 9A (AUTHENTICATION):\n"
         "  Private key type: ECCP256\n"
         "  Subject DN:       CN=auth\n" +
         slot_9c;
}

// The lines end in CRLF and a blank line sits inside the section. The reader has to drop the
// carriage return, or the key type would not equal ED25519, and must not take the blank line for
// the end of the section.
const std::string kEdWithCert =
    "Slot 9C (SIGNATURE):\r\n"
    "  Private key type: ED25519\r\n"
    "\r\n"
    "  Subject DN:       CN=fenra-accord-A1\r\n"
    "  Fingerprint:      ab\r\n";

// Readiness needs a certificate in 9C, FIPS approval reading true in either case, and a probe that
// did not answer false. In these cases the probe runs just when the slot has both an Ed25519 key
// and a certificate; FIPS approval plays no part in that choice.
TEST(YubikeyStatus, TheSlot9cSectionFipsAndProbeDecideReadiness) {
  const std::string upgrade =
      "slot 9C is perfect (Ed25519 key + cert + FIPS), but this HOST's PKCS#11 module "
      "(ykcs11/yubico-piv-tool) is too old to expose an Ed25519 key \u2014 UPGRADE to "
      "yubico-piv-tool \u2265 2.5.0 (Ubuntu 24.04 ships 2.2.0: `add-apt-repository "
      "ppa:yubico/stable && apt update && apt install ykcs11`). The YubiKey is fine.";
  const std::string no_cert =
      "slot 9C has a key but NO certificate \u2014 ykcs11 can't see it; generate a self-signed "
      "cert in 9C";
  const struct {
    const char* name;
    std::string info;
    // An empty optional stands for a probe that cannot tell, which does not block readiness; false
    // does.
    std::optional<bool> probe;  // what the probe would answer
    bool probed;
    bool ready;
    // Empty both when the probe was not run and when it could not tell, so the answer alone does
    // not separate the two.
    std::optional<bool> pkcs11_ok;
    std::optional<std::string> hint;
    bool cert;
    std::optional<std::string> key_type;
    bool fips;
  } cases[] = {
      {"ready", info("True", kEdWithCert), true, true, true, true, std::nullopt, true, "ED25519",
       true},
      {"old module", info("true", kEdWithCert), false, true, false, false, upgrade, true, "ED25519",
       true},
      {"no probe tool", info("True", kEdWithCert), std::nullopt, true, true, std::nullopt,
       std::nullopt, true, "ED25519", true},
      {"a P-256 key is not probed",
       info("True", "Slot 9C (SIGNATURE):\n  Private key type: ECCP256\n  Issuer DN: CN=x\n"),
       false, false, true, std::nullopt, std::nullopt, true, "ECCP256", true},
      {"no certificate", info("True", "Slot 9C (SIGNATURE):\n  Private key type: ED25519\n"), true,
       false, false, std::nullopt, no_cert, false, "ED25519", true},
      {"FIPS Yes is not true", info("Yes", kEdWithCert), true, true, false, true,
       "YubiKey is not FIPS-approved", true, "ED25519", false},
      // Only the 9C section counts: 9A's certificate does not, nor lines after the section ends.
      {"no 9C section", info("True", "Slot 9D:\n  Private key type: ED25519\n  Subject DN: x\n"),
       true, false, false, std::nullopt,
       "slot 9C has no key \u2014 provision an Ed25519 key in slot 9C", false, std::nullopt, true},
      {"the section ends at an unindented line",
       info("True", "Slot 9c:\n  Private key type: ED25519\nOther:\n  Subject DN: x\n"), true,
       false, false, std::nullopt, no_cert, false, "ED25519", true},
  };
  for (const auto& c : cases) {
    // The callback notes that it was called, so a case can demand that the probe was left out as
    // well as that it ran.
    bool probed = false;
    const json::Value got = yubikey_status_of(c.info, [&] {
      probed = true;
      return c.probe;
    });
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probed, c.probed);
    EXPECT_TRUE(got.find("detected")->as_bool());
    EXPECT_EQ(got.find("ready")->as_bool(), c.ready);
    const json::Value* ok = got.find("pkcs11_ed25519_ok");
    // JSON null becomes an empty optional, so "unknown" compares as a value of its own and is not
    // confused with false. The hint and the key type below are read the same way.
    EXPECT_EQ(ok->is_null() ? std::nullopt : std::optional<bool>(ok->as_bool()), c.pkcs11_ok);
    const json::Value* hint = got.find("hint");
    EXPECT_EQ(hint->is_null() ? std::nullopt : std::optional<std::string>(hint->as_string()),
              c.hint);
    EXPECT_EQ(got.find("slot_9c_cert")->as_bool(), c.cert);
    // The key flag and the key type must agree: the flag is true just when a type was read.
    EXPECT_EQ(got.find("slot_9c_key")->as_bool(), c.key_type.has_value());
    const json::Value* type = got.find("slot_9c_key_type");
    EXPECT_EQ(type->is_null() ? std::nullopt : std::optional<std::string>(type->as_string()),
              c.key_type);
    EXPECT_EQ(got.find("fips_approved")->as_bool(), c.fips);
    EXPECT_EQ(got.find("piv_version")->as_string(), "5.7.1");
    EXPECT_EQ(got.find("pin_tries_remaining")->as_string(), "3/3");
    EXPECT_EQ(got.find("puk_tries_remaining")->as_string(), "2/3");
    std::vector<std::string> names;
    for (const auto& [name, _] : got.as_object()) names.push_back(name);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // The eleven names are the ones asserted above, so a new member in the answer fails here until
    // the test covers it.
    EXPECT_EQ(names.size(), 11u);
  }
}

// Sends requests to the real provisioning router and swaps PATH, which belongs to the whole
// process, so the destructor has to put it back for the tests that follow.
class ProvisionRouter : public ::testing::Test {
 protected:
  ProvisionRouter() : router_(accord_provision_router(node::NodeRouterParts{})) {
    // The process id keeps parallel test runs apart, and the removal clears what an earlier run
    // with the same id may have left.
    dir_ = fs::temp_directory_path() / ("fenra-ykstatus-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes PATH.
    saved_path_ = std::getenv("PATH");
  }
  ~ProvisionRouter() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  http::Response call(const std::string& method, const std::string& path,
                      const std::string& body = "") const {
    http::Request request;
    request.method = method;
    request.target = request.path = path;
    request.body = body;
    request.peer_address = "127.0.0.1";
    return router_.handle(request);
  }
  // Only the stand-in on PATH: no real tool is found.
  void stand_in_ykman(const std::string& script) {
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before anything runs it. A later call overwrites the earlier script.
    std::ofstream(dir_ / "ykman") << "#!/bin/sh\n" << script;
    fs::permissions(dir_ / "ykman", fs::perms::owner_all);
    ::setenv("PATH", dir_.c_str(), 1);
  }

  http::Router router_;
  fs::path dir_;
  std::string saved_path_;
};

// Goes through three states in turn: no tool, a tool that fails and a tool that prints a good
// token. The status is 200 in each, and the outcome is told by the detected, ready and hint
// members.
TEST_F(ProvisionRouter, TheStatusRouteReportsToolFailuresInsideItsAnswer) {
  ::setenv("PATH", dir_.c_str(), 1);  // no ykman at all
  http::Response answer = call("GET", "/v1/accord/yubikey-status", "ignored");
  ASSERT_EQ(answer.status, 200);
  json::Value got = json::parse(answer.body);
  EXPECT_FALSE(got.find("detected")->as_bool());
  EXPECT_FALSE(got.find("ready")->as_bool());
  EXPECT_TRUE(got.find("hint")->as_string().starts_with(
      "could not run `ykman` (is yubikey-manager installed?): "));

  // The message goes to standard error with spaces around it, and the expected hint holds it
  // trimmed after the fixed prefix.
  stand_in_ykman("echo '  No YubiKey detected!  ' >&2; exit 2\n");
  answer = call("GET", "/v1/accord/yubikey-status");
  ASSERT_EQ(answer.status, 200);
  // The whole body is compared, so a failed detection carries these three members and none of the
  // token's fields.
  EXPECT_EQ(
      answer.body,
      R"({"detected":false,"hint":"no YubiKey PIV detected: No YubiKey detected!","ready":false})");

  // A token that reads well; the probe finds no pkcs11-tool on this PATH and cannot tell.
  // Shell builtins only: nothing else is on PATH.
  stand_in_ykman("while IFS= read -r line; do printf '%s\\n' \"$line\"; done <<'OUT'\n" +
                 info("True", kEdWithCert) + "OUT\n");
  answer = call("GET", "/v1/accord/yubikey-status");
  ASSERT_EQ(answer.status, 200);
  got = json::parse(answer.body);
  EXPECT_TRUE(got.find("ready")->as_bool()) << answer.body;
  EXPECT_TRUE(got.find("pkcs11_ed25519_ok")->is_null());
  EXPECT_EQ(call("HEAD", "/v1/accord/yubikey-status").status, 200);

  const http::Response wrong = call("POST", "/v1/accord/yubikey-status", "{}");
  EXPECT_EQ(wrong.status, 405);
  std::string allow;
  for (const auto& [name, value] : wrong.headers) {
    // The header name is accepted in either spelling, since header names do not depend on case.
    if (name == "allow" || name == "Allow") allow = value;
  }
  EXPECT_NE(allow.find("GET"), std::string::npos) << allow;
  EXPECT_NE(allow.find("HEAD"), std::string::npos) << allow;
}

TEST_F(ProvisionRouter, TheRetiredRemintRoutesAnswerGoneWhateverTheBody) {
  // The last piece uses the delimiter x because its text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string too early.
  const std::string want =
      R"({"error":"accord.genesis_superseded","reason_id":"accord.genesis_superseded",)"
      R"("detail":"the 2-of-3 propose/cosign re-mint is retired; the genesis is one ceremony )"
      R"x(signed by all three holders at /v1/accord/final-genesis (plan, sign, finish)"})x";
  for (const std::string path : {"/v1/accord/genesis/propose", "/v1/accord/genesis/cosign"}) {
    // An empty body, broken JSON and a well-formed request all get the same answer on both paths,
    // so the body plays no part in the reply.
    for (const std::string body : {"", "{", R"({"key_id":"A1"})"}) {
      const http::Response answer = call("POST", path, body);
      EXPECT_EQ(answer.status, 410) << path;
      EXPECT_EQ(answer.body, want) << path;
    }
  }
}

}  // namespace
}  // namespace fenra::server::routes::accord
