// Where signed objects land: the outbox under the identity home the environment names, one
// file per object under its kind, every name made safe for a file system.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "routes/accord/accord_object.hpp"
#include "routes/accord/outbox.hpp"
#include "fenra/testing/scoped_env.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::server::routes::accord {
namespace {

using fenra::test_support::ScopedEnv;

// Checks where an object file is put and what it contains. The folder comes from the environment:
// FENRA_HOME first, then the user's home, then a relative path. The variables are set in nested
// blocks so that each case is undone before the next. The second test writes one object through
// `write_mrg_outbox` and compares the whole text.
TEST(AccordOutbox, TheIdentityHomeDecidesAndNamesAreMadeSafe) {
  {
    ScopedEnv home("FENRA_HOME", "/srv/x");
    EXPECT_EQ(outbox_dir(), std::filesystem::path("/srv/x/mrg/outbox"));
    EXPECT_EQ(
        outbox_object_path("accord_holder_custody_attestation", "holder-1"),
        std::filesystem::path("/srv/x/mrg/outbox/accord_holder_custody_attestation/holder-1.json"));
    EXPECT_EQ(outbox_object_path("k", "a/b c").filename(), "a_b_c.json");
    // The letter is two bytes in UTF-8 yet becomes one underscore, so replacement goes by
    // character and not by byte.
    EXPECT_EQ(outbox_object_path("k", "\u00e9").filename(), "_.json");
    EXPECT_EQ(outbox_object_path("k", "rev-2.1").filename(), "rev-2.1.json");
  }
  {
    // An empty FENRA_HOME counts as unset and falls through to HOME, where a `fenra` folder is
    // added.
    ScopedEnv fenra("FENRA_HOME", "");
    ScopedEnv user("HOME", "/home/a");
    EXPECT_EQ(outbox_dir(), std::filesystem::path("/home/a/fenra/mrg/outbox"));
  }
  {
    ScopedEnv fenra("FENRA_HOME", std::nullopt);
    ScopedEnv user("HOME", std::nullopt);
    ScopedEnv profile("USERPROFILE", std::nullopt);
    // Normalised first, so a leading `./` would make no difference.
    EXPECT_EQ(outbox_dir().lexically_normal(), std::filesystem::path("fenra/mrg/outbox"));
  }
}

TEST(AccordOutbox, AnObjectFileHoldsTheFiveMembersWithoutSignatures) {
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("outbox-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  ScopedEnv fenra("FENRA_HOME", home.string());
  SignedMrgObject object;
  object.kind = "accord_holder_custody_attestation";
  object.key_id = "holder-1";
  object.created_at = "2026-01-01T00:00:00+00:00";
  // Given with `b` first, but the file shows `a` first: the body's members are sorted, while the
  // five outer ones keep their fixed order.
  object.body = base::json::Value(
      base::json::Object{{"b", base::json::Value(1)}, {"a", base::json::Value(2)}});
  const std::filesystem::path written = verify::write_mrg_outbox(object, "holder-1");
  EXPECT_EQ(written, outbox_object_path(object.kind, "holder-1"));
  std::ifstream in(written);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "{\n  \"schema\": \"fenra.mrg.signed-object.v1\",\n  \"kind\": "
            "\"accord_holder_custody_attestation\",\n  \"key_id\": \"holder-1\",\n  "
            "\"created_at\": \"2026-01-01T00:00:00+00:00\",\n  \"body\": {\n    \"a\": 2,\n    "
            "\"b\": 1\n  }\n}");
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace fenra::server::routes::accord
