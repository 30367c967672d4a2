// The owner's contact code from the directory alone: the owner's key record decides whether a
// code can be made at all, and each failing read is refused with the read it was.

#include "routes/self/contact_code.hpp"

#include <gtest/gtest.h>

#include <array>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/verify/fedcode.hpp"

namespace fenra::server::routes::self {
namespace {

// A directory scripted through three public fields. It ignores the key it is asked for, so a case
// decides by `record` and the two failure flags alone what the contact code sees.
class OwnerDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::optional<records::KeyRecord> record;
  bool keys_down = false;
  bool attestations_down = false;
  std::optional<records::KeyRecord> lookup_public_key(std::string_view) const override {
    if (keys_down) throw records::FederationError::backend("keys down");
    return record;
  }
  // The empty list means that the owner has no bound nodes, which is why the decoded code below
  // must hold none.
  std::vector<records::Attestation> list_attestations_by(std::string_view) const override {
    if (attestations_down) throw records::FederationError::backend("attestations down");
    return {};
  }
};

// The four values given are followed by 28 zero bytes, as aggregate initialization fills the rest
// of the array.
const std::array<std::uint8_t, 32> kKey{7, 1, 2, 3};

// The key id is derived from the same bytes as the Ed25519 key, so id and key agree. The second
// key has 1952 bytes, the length of an ML-DSA-65 public key.
records::KeyRecord person(std::string identity_type) {
  records::KeyRecord record;
  record.key_id = records::format_key_id("ada", kKey);
  record.pubkey_ed25519_base64 = base::base64_encode(kKey);
  record.pubkey_ml_dsa_65_base64 = base::base64_encode(std::vector<std::uint8_t>(1952, 9));
  record.identity_type = std::move(identity_type);
  return record;
}

struct Refused {
  int status;
  std::string reason_id;
  std::string detail;
};

// Reads a success as status 200 with empty texts, so that successes and refusals fit one table. A
// refusal must carry both reason_id and detail, since both are dereferenced.
Refused refused(const std::variant<base::json::Value, http::Response>& answer) {
  const auto* response = std::get_if<http::Response>(&answer);
  if (response == nullptr) return {200, "", ""};
  const base::json::Value body = base::json::parse(response->body);
  return {response->status, body.find("reason_id")->as_string(), body.find("detail")->as_string()};
}

TEST(SelfContactCode, OnlyAPersonsDerivedKeyRecordMakesACodeAndEachFailingReadIsNamed) {
  const std::string ada = records::format_key_id("ada", kKey);
  struct Case {
    const char* name;
    std::function<void(OwnerDirectory&)> arrange;
    int status;
    std::string reason_id;
    std::string detail;
  };
  // Identity types are matched as whole items of a comma-separated list: "agent,user" holds a
  // person, "users" does not. The expected detail is the opening of the real one.
  const std::vector<Case> cases = {
      {"a person among other types", [](OwnerDirectory& d) { d.record = person("agent,user"); },
       200, "", ""},
      {"no key record", [](OwnerDirectory& d) { d.record.reset(); }, 409,
       "self.contact_code_owner_key_absent", ada},
      {"an agent", [](OwnerDirectory& d) { d.record = person("agent"); }, 409,
       "self.contact_code_not_a_person", "agent"},
      {"a type that only begins like a person", [](OwnerDirectory& d) { d.record = person("users"); },
       409, "self.contact_code_not_a_person", "users"},
      {"the key store fails", [](OwnerDirectory& d) { d.keys_down = true; }, 503,
       "self.store_unavailable", "lookup_public_key(" + ada + "): "},
      {"the owner's bindings cannot be read",
       [](OwnerDirectory& d) { d.attestations_down = true; }, 503, "self.store_unavailable",
       "nodes_owned_by(" + ada + "): "},
      {"a post-quantum half that is not base64",
       [](OwnerDirectory& d) { d.record->pubkey_ml_dsa_65_base64 = "%%"; }, 409,
       "self.contact_code_no_pqc_half", ada},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case, so that a failure flag set by one case cannot reach the next.
    OwnerDirectory directory;
    // Comes before arrange(), which states just the departure from a working owner; the base64
    // case changes a field of this record and needs it to exist.
    directory.record = person("user");
    c.arrange(directory);
    const auto answer = contact_code_answer(directory, ada, std::nullopt, {});
    const Refused got = refused(answer);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.reason_id, c.reason_id);
    // A store failure's detail names the read, then the store's own text.
    EXPECT_EQ(got.detail.substr(0, c.detail.size()), c.detail);
    // The expected text for a store failure ends at "): ", so the detail must be longer to contain
    // the store's own words.
    if (c.status == 503) EXPECT_GT(got.detail.size(), c.detail.size());
    // A refusal holds a Response, and std::get for a Value would throw on it.
    if (c.status != 200) continue;
    const auto& body = std::get<base::json::Value>(answer);
    // Decoding the code again shows that it carries the owner's id and label, not just that some
    // text was returned.
    const verify::Fedcode code = verify::parse_fedcode(body.find("code")->as_string());
    EXPECT_EQ(code.key_id, ada);
    EXPECT_EQ(code.label, "ada");
    EXPECT_TRUE(code.owned_nodes.empty());
    EXPECT_FALSE(body.find("reachable_without_directory")->as_bool());
  }
}

}  // namespace
}  // namespace fenra::server::routes::self
