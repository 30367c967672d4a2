/*
 * Creates federation identities from JSON configurations and inspects the JSON that comes back.
 * Each test seals an Ed25519 seed into a blob storage in a temporary home, then calls the C
 * function through a small helper. A table covers refusals and defaults, and further tests cover
 * repeatability, a seed of the wrong length and a failing random source. The last of these depends
 * on process order: the source has to be replaced before anything in that process has drawn random
 * bytes, so it runs in a separate process.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fenra/base/json/value.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/keyring/secure_blob_storage.hpp"
#include "ffi_test_support.hpp"

namespace fenra::verify_ffi::test {
namespace {

namespace json = base::json;

// Alias and directory together select the storage; a configuration finds the seed only if it names
// the same pair.
void seal_seed(const std::filesystem::path& dir, const std::string& alias, const Bytes& seed) {
  keyring::create_secure_blob_storage(alias, dir)->store_blob("ed25519.seed", seed);
}

// The status must be 0 even for configurations that are refused, because the refusal is in the
// returned text. Tests therefore judge the text alone.
std::string create(const std::string& config) {
  Text out;
  EXPECT_EQ(fenra_verify_create_federation_identity(config.c_str(), &out.data), 0);
  return out.str();
}

// Adds quotes but escapes nothing, so the path must not contain a quote or a backslash.
std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

// Fixed rather than random, so that the Ed25519 half of every identity is the same from run to
// run.
const Bytes kSeed(32, 0x42);

TEST(FederationIdentity, ConfigurationTable) {
  TempHome home;
  // Lies beside the other directories of the temporary home, so the seed is found through seed_dir
  // alone.
  const auto seeds = home.root() / "seeds";
  seal_seed(seeds, "federation-user", kSeed);
  const std::string dir = quoted(seeds);
  { std::ofstream(home.root() / "a-file") << "x"; }
  struct Case {
    std::string config;
    // Only a part, because full answers contain temporary paths, parser details or fresh
    // signatures.
    std::string expect;  // a part of the result text
  };
  // The rows share one home and run in order, so a successful row leaves its stored keys and
  // outbox files for the rows after it. A member of the wrong type is not treated alike
  // everywhere: valid_until and keys_dir are refused, while a numeric alias falls back to the
  // default and still finds the sealed seed.
  const std::vector<Case> cases = {
      {"not json", "{\"error\":\"invalid config JSON: "},
      {"[]", "{\"error\":\"config.seed_dir is required\",\"ok\":false}"},
      {"{\"seed_dir\":5}", "{\"error\":\"config.seed_dir is required\",\"ok\":false}"},
      {"{\"seed_dir\":" + dir + ",\"valid_until\":5}",
       "{\"error\":\"valid_until must be an RFC-3339 string, got 5\",\"ok\":false}"},
      {"{\"seed_dir\":" + dir + ",\"keys_dir\":[1]}",
       "{\"error\":\"keys_dir must be a path string, got [1]\",\"ok\":false}"},
      {"{\"seed_dir\":" + dir + ",\"keys_dir\":" + quoted(home.root() / "a-file") + "}",
       "\"error\":\"Integrity check error: keys_dir " + (home.root() / "a-file").string() +
           ": exists but is not a directory\""},
      {"{\"seed_dir\":" + dir + ",\"transport_hints\":null}",
       "\"error\":\"invalid config.transport_hints: invalid type: null, expected a sequence\""},
      {"{\"seed_dir\":" + dir + ",\"transport_hints\":[{\"kind\":\"http\"}]}",
       "\"error\":\"invalid config.transport_hints: missing field `destination`\""},
      {"{\"seed_dir\":" + dir + ",\"alias\":\"nobody\"}",
       "\"error\":\"open platform Ed25519 signer: Key not found: "},
      {"{\"seed_dir\":" + dir +
           ",\"valid_from\":\"2026-01-02T00:00:00Z\",\"valid_until\":"
           "\"2026-01-01T00:00:00Z\"}",
       "\"error\":\"Integrity check error: valid_until (2026-01-01T00:00:00Z) must be after "
       "valid_from (2026-01-02T00:00:00Z)"},
      // Only seed_dir: alias federation-user, a user identity, outbox written.
      {"{\"seed_dir\":" + dir + "}", "\"ok\":true,\"outbox_path\":\""},
      // An empty alias is used as given (and the software storage refuses it); the text "false"
      // for write_outbox counts as absent.
      {"{\"seed_dir\":" + dir + ",\"alias\":\"\"}",
       "\"error\":\"open platform Ed25519 signer: Invalid configuration: alias must not be "
       "empty\""},
      {"{\"seed_dir\":" + dir + ",\"write_outbox\":\"false\"}", "\"ok\":true,\"outbox_path\":\""},
      {"{\"seed_dir\":" + dir +
           ",\"alias\":7,\"write_outbox\":false,\"label\":\"n1\","
           "\"identity_type\":\"node\",\"transport_hints\":[[\"http\",\"https://n1\"]]}",
       "\"ok\":true,\"outbox_path\":null}"},
  };
  for (const Case& c : cases) {
    // Names the configuration in any failure, as all rows share the same assertion.
    SCOPED_TRACE(c.config);
    const std::string result = create(c.config);
    EXPECT_NE(result.find(c.expect), std::string::npos) << result;
  }
}

TEST(FederationIdentity, SameAliasAndDirectoryGiveTheSameKeyAndTheAnswerIsOrdered) {
  TempHome home;
  const auto seeds = home.root() / "seeds";
  seal_seed(seeds, "federation-user", kSeed);
  const std::string config = "{\"seed_dir\":" + quoted(seeds) +
                             ",\"label\":\"desk\",\"keys_dir\":" + quoted(home.root() / "keys") +
                             "}";
  const json::Value first = json::parse(create(config));
  // Runs the same configuration again over the storage that the first call left behind.
  const json::Value second = json::parse(create(config));
  ASSERT_TRUE(first.find("ok")->as_bool());
  EXPECT_EQ(first.find("key_id")->as_string(), second.find("key_id")->as_string());
  // Follows the nested members down to the ML-DSA-65 public key. The lookups are not tested for
  // null, so a missing member ends the test program instead of failing an assertion.
  const auto ml_dsa = [](const json::Value& v) {
    return v.find("mrg_object")
        ->find("body")
        ->find("record")
        ->find("pubkey_ml_dsa_65_base64")
        ->as_string();
  };
  // This half does not come from the sealed Ed25519 seed. It can only repeat if the first call
  // stored its own seed under keys_dir and the second loaded it.
  EXPECT_EQ(ml_dsa(first), ml_dsa(second));
  EXPECT_EQ(first.find("code")->as_string(), second.find("code")->as_string());
  // rfind with position 0 looks only at the start, so this is a prefix test.
  EXPECT_EQ(first.find("code")->as_string().rfind("FENRA-V3-", 0), 0u);
  EXPECT_EQ(first.find("mrg_object")->find("schema")->as_string(), "fenra.mrg.signed-object.v1");
  // The outbox file under FENRA_HOME, named after the kind and the key id.
  const std::filesystem::path outbox = first.find("outbox_path")->as_string();
  EXPECT_EQ(outbox.parent_path(),
            home.root() / "fenra-home" / "mrg" / "outbox" / "federation_key_record");
  EXPECT_TRUE(std::filesystem::exists(outbox));
  // Members in byte order: code, key_id, mrg_object, ok, outbox_path.
  const std::string text = create(config);
  EXPECT_LT(text.find("\"code\""), text.find("\"key_id\""));
  EXPECT_LT(text.find("\"key_id\""), text.find("\"mrg_object\""));
  // Searches from the end: the nested object comes before these two members and may contain
  // similar text, so the last occurrence is the outer one.
  EXPECT_LT(text.rfind("\"ok\":true"), text.rfind("\"outbox_path\""));
}

TEST(FederationIdentity, AShortSealedSeedIsRefusedAndLeftInPlace) {
  TempHome home;
  const auto seeds = home.root() / "seeds";
  // One byte short of the 32 that a seed needs.
  seal_seed(seeds, "federation-user", Bytes(31, 1));
  const std::string result = create("{\"seed_dir\":" + quoted(seeds) + "}");
  EXPECT_EQ(result,
            "{\"error\":\"open platform Ed25519 signer: Invalid key: sealed Ed25519 seed is 31 "
            "bytes, expected 32\",\"ok\":false}");
  // Opens the storage anew and reads the blob back, showing that the refusal neither removed nor
  // replaced it.
  EXPECT_EQ(keyring::create_secure_blob_storage("federation-user", seeds)
                ->load_blob("ed25519.seed")
                .size(),
            31u);
}

// A non-zero return reports failure; the buffer is left unfilled.
int failing_source(std::uint8_t*, std::size_t) { return EIO; }

// With the entropy source failing its start-up test, no ML-DSA-65 seed is minted or stored.
// The gate's verdict is taken once per process, and an earlier test of this binary may have
// drawn a passing one: the check runs in a freshly started copy of the binary (the death test's
// re-executing style), which has drawn nothing before its source fails.
void create_with_a_failing_source(const std::filesystem::path& root) {
  // Must come before the health check, because the first verdict holds for the whole process. The
  // exit codes tell the outcomes apart: 1 if the source passed, 2 for an unexpected answer, 3 if
  // something was stored, 0 if all went as expected.
  crypto::testing::set_os_random_source(failing_source);
  // The returned value holds the failure, so an empty one means that the test passed.
  if (!crypto::run_rng_startup_health_check().has_value()) {
    std::fprintf(stderr, "the failing source passed the start-up test\n");
    std::_Exit(1);
  }
  const auto keys = root / "keys";
  const std::string result = create("{\"seed_dir\":" + quoted(root / "seeds") +
                                    ",\"keys_dir\":" + quoted(keys) + ",\"fed_key_id\":\"k1\"}");
  // The normal source is put back before the storage is opened for inspection.
  crypto::testing::set_os_random_source(nullptr);
  if (result.rfind("{\"error\":\"create identity: ", 0) != 0) {
    std::fprintf(stderr, "answered %s\n", result.c_str());
    std::_Exit(2);
  }
  // Looks in both places a creation writes to: the sealed ML-DSA-65 seed under the identity's key
  // id, and the outbox tree.
  if (keyring::create_secure_blob_storage("k1", keys)->blob_exists("mldsa65.seed") ||
      std::filesystem::exists(root / "fenra-home" / "mrg")) {
    std::fprintf(stderr, "something was stored\n");
    std::_Exit(3);
  }
  // _Exit ends the process at once, without destructors or exit handlers.
  std::_Exit(0);
}

TEST(FederationIdentity, AFailedRngHealthGateStoresNothing) {
  // In this style the new copy of the binary runs this test again from its beginning up to
  // EXPECT_EXIT, so it builds its own home and seals its own seed through its own fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempHome home;
  // The seed is sealed by another process, so the one that checks has drawn nothing.
  const pid_t child = ::fork();
  // The child leaves through _exit, so it neither runs the destructor of the home that the parent
  // still needs nor continues with the test.
  if (child == 0) {
    seal_seed(home.root() / "seeds", "federation-user", kSeed);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Sealing must have finished normally before the creation is tried; otherwise a missing seed
  // could be the reason for the refusal.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The empty pattern matches any error output, so the exit code alone decides.
  EXPECT_EXIT(create_with_a_failing_source(home.root()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace fenra::verify_ffi::test
