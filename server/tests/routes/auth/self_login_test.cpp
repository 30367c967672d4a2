// The occurrence record of request bodies, the admin-eligibility rule of self login and the
// founder's ROOT auto-mint over every certificate backend.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routes/auth/bootstrap.hpp"
#include "routes/auth/occurrence.hpp"
#include "routes/auth/self_login.hpp"
#include "server/tests/auth_backends.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"

namespace fenra::server::routes::auth {
namespace {

// The log line taken as proof of a mint. The tests compare it as a whole, so it must equal the
// logged text to the last character, arrow included.
constexpr const char* kMinted =
    "auto-minted admin-eligible identity as ROOT node::sign_in::WaCert (founder \u2192 SYSTEM_ADMIN)";

// Adds 0 or 1 per captured event by turning the comparison into a number. The match is on the full
// message, so a line that merely contains the text does not count.
std::size_t count(const base::log::Capture& log, std::string_view message) {
  std::size_t n = 0;
  for (const base::log::Event& event : log.events()) n += event.message == message;
  return n;
}

TEST(OccurrenceDtoReader, ObjectAndArrayFormsTakeTheDefaults) {
  // The unknown member `extra` is skipped rather than refused, and the three members left out fall
  // back to false, empty and unset.
  const OccurrenceDto minimal =
      read_occurrence_dto(R"({"occurrence_key_id":"k","device_class":"laptop","extra":1})");
  EXPECT_EQ(minimal.occurrence_key_id, "k");
  EXPECT_EQ(minimal.device_class, "laptop");
  EXPECT_FALSE(minimal.hardware_attestation);
  EXPECT_TRUE(minimal.transport_destinations.empty());
  EXPECT_FALSE(minimal.encryption_pubkeys);

  // The array form goes by position: key id first, device class second. Two elements are enough
  // because the remaining fields have defaults.
  const OccurrenceDto pair = read_occurrence_dto(R"(["k","laptop"])");
  EXPECT_EQ(pair.occurrence_key_id, minimal.occurrence_key_id);
  EXPECT_EQ(pair.device_class, minimal.device_class);
  EXPECT_TRUE(pair.transport_destinations.empty());

  // An explicit null for `hardware_attestation` reads the same as leaving the member out. The
  // adjacent literals join into one JSON body.
  const OccurrenceDto full = read_occurrence_dto(
      R"({"occurrence_key_id":"k","device_class":"phone","hardware_attestation":null,)"
      R"("transport_destinations":[["https","h1"],["reticulum","ab"]],)"
      R"("encryption_pubkeys":{"x25519_base64":"x","ml_kem_768_base64":"m"}})");
  EXPECT_FALSE(full.hardware_attestation);
  // Fatal on purpose: the next check indexes element 1, which must exist.
  ASSERT_EQ(full.transport_destinations.size(), 2u);
  EXPECT_EQ(full.transport_destinations[1], (std::pair<std::string, std::string>{"reticulum", "ab"}));
  ASSERT_TRUE(full.encryption_pubkeys);
  EXPECT_EQ(full.encryption_pubkeys->ml_kem_768_base64, "m");
}

TEST(OccurrenceDtoReader, RefusalsNameWhatIsWrong) {
  // Pair elements that are too short and too long fail differently: `["a"]` lacks its second part,
  // while `["a","b","c"]` is refused for what follows the second. A repeated member is an error,
  // so neither value silently wins.
  const struct {
    const char* body;
    const char* fragment;
  } cases[] = {
      {R"(["k"])", "invalid length 1"},
      {R"({"occurrence_key_id":"k"})", "missing field `device_class`"},
      {R"({"occurrence_key_id":"k","occurrence_key_id":"j","device_class":"x"})",
       "duplicate field `occurrence_key_id`"},
      {R"({"occurrence_key_id":"k","device_class":"x","transport_destinations":[["a"]]})",
       "expected a tuple of size 2"},
      {R"({"occurrence_key_id":"k","device_class":"x","transport_destinations":[["a","b","c"]]})",
       "trailing characters"},
      {R"({"occurrence_key_id":"k","device_class":"x","encryption_pubkeys":{"x25519_base64":"x"}})",
       "missing field `ml_kem_768_base64`"},
      {R"({"occurrence_key_id":7,"device_class":"x"})", "expected a string"},
  };
  for (const auto& c : cases) {
    // An accepted body is recorded as a non-fatal failure, so the remaining cases still run.
    // Looking for a fragment leaves the rest of the message free to change.
    try {
      (void)read_occurrence_dto(c.body);
      ADD_FAILURE() << "accepted " << c.body;
    } catch (const base::json::ParseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos)
          << c.body << " -> " << e.what();
    }
  }
}

TEST(SelfLoginAdmin, EntriesAreTrimmedAndBlankEntriesNeverMatch) {
  // The first entry is a space and an ideographic space, so it trims to nothing; the second has
  // white space on both sides.
  const std::vector<std::string> ids{"  \u3000", "\tfounder-abc \n", "other"};
  EXPECT_TRUE(admin_eligible(ids, "founder-abc"));
  EXPECT_TRUE(admin_eligible(ids, "other"));
  // The blank entry trims to the same empty string as this key id, so plain equality after
  // trimming would wrongly match here.
  EXPECT_FALSE(admin_eligible(ids, ""));
  EXPECT_FALSE(admin_eligible(ids, "founder-ab"));
  // Trimming applies to the configured entries alone. The key id is compared as given, so its
  // leading space makes it a different id.
  EXPECT_FALSE(admin_eligible(ids, " founder-abc"));
  EXPECT_FALSE(admin_eligible({}, "founder-abc"));
}

// Adds nothing to the base fixture; it gives these tests a suite name of their own to instantiate
// over the backends.
class AutoMint : public node::sign_in::test::BackendTest {};

TEST_P(AutoMint, FirstLoginWritesTheRootRowAndTheSecondNothing) {
  const node::sign_in::WaCertStore& store = backend_.store();
  base::log::Capture log;
  // The result is an optional error, so false means the call succeeded. It does not tell whether a
  // row was written.
  EXPECT_FALSE(auto_mint_root_wa_cert(store, "founder-abc"));
  // The row id is `wa-root-` followed by the key id, and the `jwt_kid` below adds `-jwt` to that.
  const auto cert = store.get_wa_cert("wa-root-founder-abc");
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->name, "root:founder-abc");
  EXPECT_EQ(cert->role, node::sign_in::WaRole::root);
  EXPECT_EQ(cert->pubkey, "founder-abc");
  EXPECT_EQ(cert->jwt_kid, "wa-root-founder-abc-jwt");
  EXPECT_EQ(base::json::write_compact(cert->scopes), R"(["*"])");
  EXPECT_EQ(cert->token_type, engine::lens::WaTokenType::standard);
  EXPECT_TRUE(cert->auto_minted);
  EXPECT_TRUE(cert->active);
  ASSERT_TRUE(cert->last_login);
  // Creation and first login carry the same instant on a fresh row.
  EXPECT_EQ(*cert->last_login, cert->created);
  EXPECT_FALSE(cert->password_hash || cert->api_key_hash || cert->oauth_provider ||
               cert->parent_wa_id || cert->custom_permissions);
  EXPECT_EQ(count(log, kMinted), 1u);

  EXPECT_FALSE(auto_mint_root_wa_cert(store, "founder-abc"));
  // An unchanged login time and a message count still at one together show that the repeated call
  // left the row alone.
  EXPECT_EQ(store.get_wa_cert("wa-root-founder-abc")->last_login, cert->last_login);
  EXPECT_EQ(count(log, kMinted), 1u);
}

TEST_P(AutoMint, AnInactiveRowIsReactivatedKeepingItsCreation) {
  const node::sign_in::WaCertStore& store = backend_.store();
  // Far enough in the past that a creation time replaced by the current one would show.
  const base::Instant created{1'600'000'000, 0};
  node::sign_in::WaCert old = node::sign_in::test::make_cert("wa-root-founder-abc", "someone", node::sign_in::WaRole::observer, created);
  old.active = false;
  // The old row sits under the very id the mint uses, but with another name, a lesser role and the
  // inactive flag, so the mint has to overwrite it rather than insert.
  store.upsert_wa_cert(old);
  EXPECT_FALSE(auto_mint_root_wa_cert(store, "founder-abc"));
  const auto cert = store.get_wa_cert("wa-root-founder-abc");
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->role, node::sign_in::WaRole::root);
  EXPECT_TRUE(cert->active && cert->auto_minted);
  EXPECT_EQ(cert->name, "root:founder-abc");
  EXPECT_EQ(cert->created, created);
}

TEST_P(AutoMint, AnActiveRootUnderTheBareKeyIdWritesNothing) {
  const node::sign_in::WaCertStore& store = backend_.store();
  store.upsert_wa_cert(node::sign_in::test::make_cert("founder-abc", "founder", node::sign_in::WaRole::root));
  // The no-op message is expected at debug level, so the level is lowered before the call and put
  // back to info right after it, as the setting outlives the capture.
  base::log::set_level(base::log::Level::kDebug);
  base::log::Capture log;
  EXPECT_FALSE(auto_mint_root_wa_cert(store, "founder-abc"));
  base::log::set_level(base::log::Level::kInfo);
  // The existing root is stored under the key id without the prefix, so a second, prefixed row
  // would be a duplicate root for the same identity.
  EXPECT_FALSE(store.get_wa_cert("wa-root-founder-abc"));
  EXPECT_EQ(count(log, "auto-mint ROOT: identity is ALREADY an active ROOT \u2014 no-op"), 1u);
}

// The backend name becomes the test's suffix, so each name must be unique and made of letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Backends, AutoMint, ::testing::ValuesIn(node::sign_in::test::backend_names()),
                         [](const auto& info) { return info.param; });

TEST(AutoMintStore, AStoreFailureIsAnswered) {
  // A store with neither of its two parts stands for one that cannot be read. The failure must
  // come back as the returned text, not as an exception.
  const node::sign_in::WaCertStore none(nullptr, nullptr);
  const auto error = auto_mint_root_wa_cert(none, "founder-abc");
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->empty());
}

}  // namespace
}  // namespace fenra::server::routes::auth
