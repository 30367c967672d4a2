// Registering an accord holder's key after the owner gate, on every backend's real directory:
// the build's seated holder records (the development federation) come with custody
// attestations that walk to the build's custody root, so they register for real; every refusal
// leaves the directory without the key.

#include <gtest/gtest.h>

#include <string>

#include "routes/accord/holder_routes.hpp"
#include "server/tests/auth_backends.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/records/signed_key_record.hpp"

namespace fenra::server::routes::accord {
namespace {

namespace json = base::json;

// Wraps a bare key record in an object whose one member, "record", holds it. That is the shape the
// route reads as key_record, so each request body below goes through here and not through the
// record's own encoding.
json::Value signed_record(const records::KeyRecord& record) {
  json::Object out;
  out.push_back("record", codecs::key_record_value(record));
  return json::Value(std::move(out));
}

std::string text(const json::Value& value) { return json::write_compact(value); }

// Runs each test once per storage backend and hands it the seeded holder records. The tests call
// register_accord_holder directly, so no router or owner gate takes part.
class RegisterHolder : public node::sign_in::test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or fatal failure raised in the base SetUp only returns from that function, so it has
    // to be asked for here before the fixture goes on.
    if (IsSkipped() || HasFailure()) return;
    const auto seed = fenra::federation::genesis::accord_holder_seed();
    // Two is the minimum because the tests index holders_[0] and holders_[1], and the refusals mix
    // one holder's evidence with the other's record.
    if (!seed || seed->size() < 2) GTEST_SKIP() << "this build carries no accord holder seed";
    for (const records::SignedKeyRecord& held : *seed) holders_.push_back(held.record);
    ASSERT_TRUE(holders_[0].attestation_evidence.has_value());
  }
  const fenra::federation::FederationDirectory& directory() const { return *backend_.store().directory(); }
  // Counts the holders the directory lists now. The tests compare it with a count taken earlier,
  // so they do not depend on what the directory held at the start.
  std::size_t registered() const {
    return directory().list_keys_by_identity_type("accord_holder").size();
  }
  // The holder's record without its evidence, and the evidence as the custody attestation.
  std::string body(const records::KeyRecord& holder, const std::string& extra = "") const {
    // The copy gets placeholder evidence while the real evidence travels as custody_attestation.
    // When the stored record later equals the holder's real evidence, it must have come from the
    // attestation and not from the submitted record.
    records::KeyRecord bare = holder;
    bare.attestation_evidence = json::parse(R"({"stale":"evidence the route replaces"})");
    // The extra text is spliced in just before the closing brace, so it has to bring its own
    // leading comma, as in ,"unknown":1.
    return R"({"key_record":)" + text(signed_record(bare)) + R"(,"custody_attestation":)" +
           text(*holder.attestation_evidence) + extra + "}";
  }
  std::vector<records::KeyRecord> holders_;
};

TEST_P(RegisterHolder, ASeatedHoldersRecordRegistersWithItsCustodyAsEvidence) {
  const std::size_t before = registered();
  const records::KeyRecord& a = holders_[0];
  // The additional member "unknown" shows that unrecognised fields are ignored and do not cause a
  // refusal.
  const http::Response answer = register_accord_holder(directory(), body(a, R"(,"unknown":1)"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json::Value got = json::parse(answer.body);
  EXPECT_EQ(got.find("registered")->as_bool(), true);
  EXPECT_EQ(got.find("key_id")->as_string(), a.key_id);
  const json::Value& custody = *got.find("custody");
  std::vector<std::string> names;
  for (const auto& [name, _] : custody.as_object()) names.push_back(name);
  // Comparing whole vectors fixes the order of the members as well as their names, so adding,
  // dropping or moving one fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"verified", "hardware_class", "custody_tier",
                                             "fips_certified", "touch_always", "firmware"}));
  EXPECT_EQ(custody.find("hardware_class")->as_string(), "ExternalSecureElement");
  EXPECT_EQ(custody.find("custody_tier")->as_string(), "portable_2fa");
  EXPECT_TRUE(custody.find("fips_certified")->as_bool());
  EXPECT_TRUE(custody.find("touch_always")->as_bool());

  const auto stored = directory().lookup_public_key(a.key_id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->identity_type, "accord_holder");
  // Equality with the real evidence proves that the stale placeholder put in by body() was
  // replaced before storing.
  EXPECT_EQ(stored->attestation_evidence, a.attestation_evidence);
  EXPECT_EQ(registered(), before + 1);

  // The array form reads the same; a second registration of a held key changes nothing.
  const records::KeyRecord& b = holders_[1];
  // Here the fields go by position: the signed record first, the custody attestation second.
  const std::string pair = "[" + text(signed_record(b)) + "," + text(*b.attestation_evidence) + "]";
  EXPECT_EQ(register_accord_holder(directory(), pair).status, 200);
  EXPECT_EQ(register_accord_holder(directory(), pair).status, 200);
  // One more for the first holder and one for the second make before + 2, though three calls
  // answered 200; the repeat added no row.
  EXPECT_EQ(registered(), before + 2);
}

TEST_P(RegisterHolder, RefusalsWriteNothing) {
  const records::KeyRecord& a = holders_[0];
  const records::KeyRecord& b = holders_[1];
  const std::string record = text(signed_record(a));
  const std::string custody_a = text(*a.attestation_evidence);
  const std::string custody_b = text(*b.attestation_evidence);
  // The type has to be exactly accord_holder. A comma-separated list that contains it is refused
  // as well.
  records::KeyRecord listed = a;
  listed.identity_type = "accord_holder,user";
  // The record carries the other holder's classical signature but is sent with its own custody
  // attestation. The custody check therefore passes, and the refusal comes from the admission
  // gate.
  records::KeyRecord forged = a;
  forged.scrub_signature_classical = b.scrub_signature_classical;
  // Changes signed_at inside the signed envelope and leaves the signatures as they were, so they
  // no longer match the envelope and the attestation is rejected.
  json::Value altered = *a.attestation_evidence;
  *altered.as_object()
       .find("body")
       ->as_object()
       .find("signed_envelope")
       ->as_object()
       .find("signed_at") = json::Value("2020-01-01T00:00:00+00:00");

  const std::string bad = "bad request: ";
  const std::string type = "key_record.identity_type must be \"accord_holder\"";
  const std::string absent =
      "an accord_holder MUST present a portable_2fa custody_attestation (a FIPS YubiKey PIV chain "
      "to Yubico Attestation Root 1) \u2014 a software-only or unattested key cannot hold the "
      "HUMANITY_ACCORD kill-switch";
  const std::string rejected =
      "accord custody attestation rejected (must be a FIPS YubiKey PIV chain to Yubico "
      "Attestation Root 1): ";
  const std::string admission = "register accord holder (admission gate): ";
  // The cases run from unreadable bodies through the identity type, a missing attestation (absent,
  // null or a one-element array) and a rejected one to the admission gate. In the case after
  // "duplicate", the custody object stands where a member name is due, so the JSON itself is
  // broken.
  const struct {
    std::string body;
    std::string error;  // the answer's error begins with it (equals it when it ends with ")")
  } cases[] = {
      {"not json", bad},
      {"{}", bad + "missing field `key_record`"},
      {"[]", bad + "invalid length 0"},
      {"7", bad + "invalid type"},
      {R"({"key_record":{"record":{}}})", bad + "key_record: "},
      {R"({"key_record":)" + record + R"(,"key_record":)" + record + "}", bad + "duplicate"},
      {R"({"key_record":)" + record + "," + custody_a + "}", bad},
      {R"({"key_record":)" + text(signed_record(listed)) + R"(,"custody_attestation":)" +
           custody_a + "}",
       type},
      {R"({"key_record":)" + record + "}", absent},
      {R"({"key_record":)" + record + R"(,"custody_attestation":null})", absent},
      {"[" + record + "]", absent},
      {R"({"key_record":)" + record + R"(,"custody_attestation":5})", rejected},
      {R"({"key_record":)" + record + R"(,"custody_attestation":)" + custody_b + "}", rejected},
      {R"({"key_record":)" + record + R"(,"custody_attestation":)" + text(altered) + "}", rejected},
      {R"({"key_record":)" + text(signed_record(forged)) + R"(,"custody_attestation":)" +
           custody_a + "}",
       admission},
  };
  const std::size_t before = registered();
  for (const auto& c : cases) {
    const http::Response answer = register_accord_holder(directory(), c.body);
    EXPECT_EQ(answer.status, 400) << c.body;
    const std::string error = json::parse(answer.body).find("error")->as_string();
    // Two of the expected texts are complete messages and are compared whole: the identity type
    // one, which ends in a quote, and the missing attestation one, which ends in "switch". The
    // others are prefixes, because a detail follows them.
    if (c.error.ends_with('"') || c.error.ends_with("switch")) {
      EXPECT_EQ(error, c.error) << c.body;
    } else {
      EXPECT_TRUE(error.starts_with(c.error)) << c.body << " -> " << error;
    }
  }
  // One count after the loop covers all the cases, since they share one directory and a single
  // stray write would raise it.
  EXPECT_EQ(registered(), before);
  EXPECT_FALSE(directory().lookup_public_key(a.key_id).has_value());
}

INSTANTIATE_TEST_SUITE_P(Backends, RegisterHolder,
                         ::testing::ValuesIn(node::sign_in::test::backend_names()));

}  // namespace
}  // namespace fenra::server::routes::accord
