// The holder's token as the accord reaches it, without a YubiKey: a stand-in `ykman` on PATH
// replays outputs recorded from the real tool, SoftHSM2 is the PKCS#11 module that OpenSC's
// pkcs11-tool probes for real (an Ed25519 key on a temporary token), and the attestation chain
// is built over a test chain (the vendor's certificates ship in no package).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "routes/accord/yubikey_tools.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/testing/scoped_env.hpp"
#include "fenra/testing/temp_dir.hpp"

namespace fenra::server::routes::accord {
namespace {

namespace fs = std::filesystem;

// A folder put first on PATH for the test's lifetime.
class ToolPath {
 public:
  explicit ToolPath(const std::string& name)
      : dir_(name + "-"),
        path_("PATH",
              dir_.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")) {}
  // The temporary stream is closed at the end of its statement, so the script is complete and no
  // longer open for writing before it is made executable and run.
  void script(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }
  const fs::path& dir() const { return dir_.path(); }

 private:
  // The order of these two members matters: `path_` is built from `dir_`, and members are
  // initialized in the order they are declared. On destruction `path_` goes first, while the
  // folder still exists.
  test_support::TempDir dir_;
  test_support::ScopedEnv path_;
};

// `ykman piv info` as the tool prints it for a token with its PIN tries left.
std::string piv_info(const std::string& tries) {
  return "PIV version:              5.4.3\n"
         "PIN tries remaining:      " +
         tries +
         "\n"
         "PUK tries remaining:      3/3\n"
         "Management key algorithm: TDES\n";
}

TEST(YubikeyTools, YkmanRunsAndItsOutputIsRead) {
  ToolPath path("ykman-standin");
  // The script matches its whole argument list, so a call with other arguments exits with 9
  // instead of passing quietly. For `piv info` it prints info.txt from its own folder, which lets
  // the test change the answer by rewriting that file.
  path.script(
      "ykman",
      "case \"$*\" in\n"
      "  'piv info') cat \"$(dirname \"$0\")/info.txt\" ;;\n"
      "  'piv keys export 9c -') echo 'ERROR: No key stored in slot SIGNATURE.' >&2; exit 2 ;;\n"
      "  'piv keys export 9a -') exit 0 ;;\n"
      "  *) echo \"unexpected $*\" >&2; exit 9 ;;\n"
      "esac\n");
  std::ofstream(path.dir() / "info.txt") << piv_info("3/3");
  // The pair is tries left, then the total. The extra parentheses keep the commas of the template
  // arguments from splitting the macro call.
  EXPECT_EQ(ykman_pin_tries(), (std::optional<std::pair<std::uint32_t, std::uint32_t>>({3, 3})));
  // Zero tries left is a valid reading, {0, 3}, and differs from no reading at all.
  std::ofstream(path.dir() / "info.txt") << piv_info("0/3");
  EXPECT_EQ(ykman_pin_tries(), (std::optional<std::pair<std::uint32_t, std::uint32_t>>({0, 3})));
  // The first line with the label decides. Its value cannot be parsed, and the good 2/3 on the
  // next line is not used instead.
  std::ofstream(path.dir() / "info.txt") << "PIN tries remaining: many\nPIN tries remaining: 2/3\n";
  EXPECT_EQ(ykman_pin_tries(), std::nullopt);

  // A failed run reports the command, its exit code and what it wrote to stderr.
  const ToolResult failed = run_ykman({"piv", "keys", "export", "9c", "-"});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error,
            "`ykman piv keys export 9c -` failed (exit Some(2)): ERROR: No key stored in slot "
            "SIGNATURE.");
  // Exit code 0 with nothing on stdout still yields an error, so a caller does not mistake silence
  // for an exported key.
  EXPECT_EQ(run_ykman({"piv", "keys", "export", "9a", "-"}).error,
            "`ykman piv keys export 9a -` produced no output");
  std::ofstream(path.dir() / "info.txt") << piv_info("3/3");
  const ToolResult info = run_ykman({"piv", "info"});
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(ykman_field(info.output, "PIV version:"), std::optional<std::string>("5.4.3"));
  // The label may be indented, and the spaces around the value and the CRLF line end are stripped.
  EXPECT_EQ(ykman_field("  \tPIV version:   5.7.1\r\n", "PIV version:"),
            std::optional<std::string>("5.7.1"));
  EXPECT_EQ(ykman_field(info.output, "Serial:"), std::nullopt);
}

TEST(YubikeyTools, WithoutTheToolsNothingFails) {
  ToolPath path("no-tools");
  ::setenv("PATH", path.dir().c_str(), 1);
  // PATH now holds just the empty folder, so neither tool can be found. The failure comes back as
  // a result with an error text, not as an exception.
  const ToolResult missing = run_ykman({"piv", "info"});
  EXPECT_EQ(missing.error,
            "could not run `ykman` (is yubikey-manager installed?): No such file or directory");
  EXPECT_EQ(ykman_pin_tries(), std::nullopt);
  // No value means the probe could not be made, which is different from false, the answer for a
  // token without such a key.
  EXPECT_EQ(pkcs11_ed25519_probe("/nowhere.so"), std::nullopt);
  // With no library at either place the first path is still returned. On a machine that has one of
  // them the answer may differ, so nothing is checked there.
  if (!fs::exists("/opt/homebrew/lib/libykcs11.dylib") &&
      !fs::exists("/usr/local/lib/libykcs11.dylib")) {
    EXPECT_EQ(ykcs11_module_path(), "/opt/homebrew/lib/libykcs11.dylib");
  }
}

// A SoftHSM2 token of its own, its configuration in a temporary folder.
class SoftToken {
 public:
  static constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";
  // The configuration and the token folder must be in place and SOFTHSM2_CONF set before the tool
  // runs, because the child process reads them. The variable belongs to the whole process, so only
  // one SoftToken can be in use at a time. A constructor returns nothing, so the outcome is kept
  // for `ok()`.
  explicit SoftToken(const std::string& name)
      : dir_(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tokens");
    std::ofstream(dir_ / "softhsm2.conf")
        << "directories.tokendir = " << (dir_ / "tokens").string() << "\n";
    ::setenv("SOFTHSM2_CONF", (dir_ / "softhsm2.conf").c_str(), 1);
    ok_ = run("softhsm2-util --init-token --free --label holder --so-pin 12345678 --pin 123456");
  }
  ~SoftToken() {
    ::unsetenv("SOFTHSM2_CONF");
    fs::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  // Logs in with the PIN set in the constructor, so it works only after `ok()` has returned true.
  bool keypair(const std::string& type, const std::string& id) {
    return run(std::string("pkcs11-tool --module ") + kModule +
               " --login --pin 123456 --keypairgen --key-type " + type + " --id " + id +
               " --label k" + id);
  }

 private:
  // The shell inherits the environment, SOFTHSM2_CONF included. Output is discarded and only exit
  // code 0 counts as success.
  static bool run(const std::string& command) {
    return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
  }
  fs::path dir_;
  bool ok_ = false;
};

TEST(YubikeyTools, Pkcs11ProbeReadsTheTokensObjects) {
  if (!fs::exists(SoftToken::kModule) || std::system("command -v pkcs11-tool > /dev/null") != 0) {
    GTEST_SKIP() << "softhsm2 and opensc are installed by scripts/setup";
  }
  {
    // The block ends the RSA token before the next one is created, so the second probe cannot see
    // the first one's key. A readable token with only an RSA key gives false, not an empty result.
    SoftToken rsa("softhsm-rsa");
    ASSERT_TRUE(rsa.ok());
    ASSERT_TRUE(rsa.keypair("rsa:2048", "9a"));
    EXPECT_EQ(pkcs11_ed25519_probe(SoftToken::kModule), std::optional<bool>(false));
  }
  SoftToken token("softhsm-ed25519");
  ASSERT_TRUE(token.ok());
  ASSERT_TRUE(token.keypair("EC:edwards25519", "9c"));
  EXPECT_EQ(pkcs11_ed25519_probe(SoftToken::kModule), std::optional<bool>(true));
}

// A DER-shaped certificate naming its issuer, then its subject (the chain reads names only).
std::vector<std::uint8_t> cert(const std::string& issuer, const std::string& subject) {
  std::vector<std::uint8_t> der{0x30, 0x82, 0x01, 0x00};
  // The issuer is written before the subject, the order in which the chain builder expects the
  // names. The length takes a single byte, so test names must stay short: beyond 255 characters
  // the cast would cut it.
  for (const std::string* name : {&issuer, &subject}) {
    const std::uint8_t attr[] = {
        0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, static_cast<std::uint8_t>(name->size())};
    der.insert(der.end(), std::begin(attr), std::end(attr));
    der.insert(der.end(), name->begin(), name->end());
  }
  return der;
}

std::string pem(const std::vector<std::uint8_t>& der) {
  return "-----BEGIN CERTIFICATE-----\n" + base::base64_encode(der) +
         "\n-----END CERTIFICATE-----\n\n";
}

TEST(YubikeyTools, AttestationChainClimbsTheBundleToTheRoot) {
  const auto intermediate =
      cert("Yubico Attestation Root 1", "Yubico Attestation Intermediate B 1");
  const auto piv = cert("Yubico Attestation Intermediate B 1", "Yubico PIV Attestation B 1");
  // The bundle holds an unrelated intermediate first and the certificate nearest the device last,
  // so the chain can only come out right by matching names, not by following the bundle's order.
  const std::string bundle =
      pem(cert("Yubico Attestation Root 1", "Yubico Attestation Intermediate A 1")) +
      pem(intermediate) + pem(piv);
  const auto device = cert("Yubico PIV Attestation B 1", "YubiKey PIV Attestation 9c");
  // Each step looks for the certificate whose subject is the current issuer: device to `piv`,
  // `piv` to `intermediate`. The root is not in the bundle, so the climb ends there with three
  // certificates.
  EXPECT_EQ(build_attestation_chain(device, bundle),
            (std::vector<std::vector<std::uint8_t>>{device, piv, intermediate}));
  // An issuer absent from the bundle is no error: the chain is then the device certificate alone.
  // The same holds for one issued directly by the root.
  const auto stranger = cert("Some Other CA", "YubiKey PIV Attestation 9c");
  EXPECT_EQ(build_attestation_chain(stranger, bundle).size(), 1u);
  const auto direct = cert("Yubico Attestation Root 1", "YubiKey PIV Attestation 9c");
  EXPECT_EQ(build_attestation_chain(direct, bundle).size(), 1u);
  // A loop in the bundle stops after eight appended certificates.
  const auto loop = cert("Loop", "Loop");
  // The certificate names itself as issuer, so each step finds it again. The leaf plus eight
  // copies makes nine.
  EXPECT_EQ(build_attestation_chain(cert("Loop", "leaf"), pem(loop)).size(), 9u);

  EXPECT_EQ(certificate_common_names(cert("a", "b")),
            (std::optional<std::pair<std::string, std::string>>({"a", "b"})));
  // Input without two names gives no value instead of a pair of empty strings.
  EXPECT_EQ(certificate_common_names({0x30, 0x01}), std::nullopt);
}

}  // namespace
}  // namespace fenra::server::routes::accord
