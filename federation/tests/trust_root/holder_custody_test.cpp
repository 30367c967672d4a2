// A charter holder's hardware standing for every kind of custody evidence, under a policy whose
// token and Android roots the test makes: the platform form, a signed generation-custody
// attestation (the token chains of vectors/coscrub.json, made by an independent X.509 library),
// an Android generation chain, the software test marker, and records with no or foreign
// evidence; then the same holders as key roots, whose verdict follows their standing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "federation/tests/trust_root/trust_root_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/trust_root/holder_hardware.hpp"
#include "fenra/federation/trust_root/trust_root_verdict.hpp"
#include "records/tests/android_attestation_chain.hpp"

namespace fenra::federation::trust_root {
namespace {

using records::HardwareClass;
using records::HolderHardware;
using testing::Signer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const base::json::Value& vectors() {
  static const base::json::Value doc = [] {
    std::ifstream in(std::string(FENRA_TEST_DATA_DIR) + "/vectors/coscrub.json", std::ios::binary);
    if (!in) throw std::runtime_error("cannot open vectors/coscrub.json");
    std::stringstream text;
    text << in.rdbuf();
    return base::json::parse(text.str());
  }();
  return doc;
}

std::string text(const base::json::Value& object, std::string_view name) {
  return object.find(name)->as_string();
}

// A holder of the token vectors: h0 to h2 hold FIPS tokens with touch "always", h3's token is
// not FIPS-certified, h4's touch policy is not "always".
records::KeyRecord token_holder(std::string_view key_id) {
  for (const base::json::Value& h : vectors().find("holders")->as_array()) {
    if (text(h, "key_id") != key_id) continue;
    records::KeyRecord record = Signer(std::string(key_id), 90).record();
    record.pubkey_ed25519_base64 = text(h, "ed25519_public_key_base64");
    record.pubkey_ml_dsa_65_base64 = text(h, "mldsa65_public_key_base64");
    record.attestation_evidence = *h.find("attestation_evidence");
    return record;
  }
  throw std::runtime_error("no such vector holder");
}

struct Android {
  records::test::Pkey key = records::test::ed25519_key();
  records::test::AttestationChain chain{key.get(), records::test::key_description(2)};

  records::KeyRecord holder(std::string key_id) const {
    records::KeyRecord record = Signer(key_id, 91).record();
    const std::array<std::uint8_t, 32> raw = records::test::raw_ed25519(key.get());
    record.pubkey_ed25519_base64 = base::base64_encode(raw);
    record.attestation_evidence = base::json::parse(
        R"({"android_key_attestation_leaf_hex":")" + base::hex_encode(chain.leaf_der()) +
        R"(","android_key_attestation_chain_hex":[")" +
        base::hex_encode(chain.intermediate_der()) +
        R"("],"challenge_policy":"generation_only"})");
    return record;
  }
};

// Every class but SoftwareOnly, the portable_2fa tier, the vectors' token root and the Android
// chain's root.
std::shared_ptr<const records::AttestationRoots> test_roots(const Android& android) {
  auto roots = std::make_shared<records::AttestationRoots>();
  for (int t = 1; t <= 13; ++t) {
    if (t != static_cast<int>(keyring::HardwareType::SoftwareOnly))
      roots->accepted_hardware_types.insert(static_cast<keyring::HardwareType>(t));
  }
  roots->accepted_custody_tiers = {"portable_2fa"};
  roots->yubico_root_der = base::hex_decode(text(vectors(), "custody_root_der_hex"));
  roots->android_root_ders = {android.chain.root_der()};
  return roots;
}

records::KeyRecord with_evidence(std::string key_id, std::string_view evidence) {
  records::KeyRecord record = Signer(std::move(key_id), 92).record();
  record.attestation_evidence = base::json::parse(evidence);
  return record;
}

TEST(HolderCustody, EveryKindOfEvidenceIsClassedUnderTheDirectoryPolicy) {
  const Android android;
  const auto roots = test_roots(android);
  struct Case {
    std::string name;
    records::KeyRecord record;
    std::shared_ptr<const records::AttestationRoots> context;
    std::optional<HardwareClass> class_;
    bool layer_a;
    std::optional<bool> layer_b;
    std::string refusal;  // empty: none; otherwise what the refusal contains
  };
  records::KeyRecord no_evidence = Signer("bare", 93).record();
  const std::vector<Case> cases = {
      {"platform form", with_evidence("tpm", base::json::write_compact(testing::tpm_evidence())), roots,
       HardwareClass::TpmDiscrete, true, std::nullopt, ""},
      {"generation custody walked to the policy's token root", token_holder("h0"), roots,
       HardwareClass::ExternalSecureElement, true, true, ""},
      {"a token that is not FIPS-certified", token_holder("h3"), roots,
       HardwareClass::ExternalSecureElement, true, false,
       "custody attestation is not FIPS-certified (Yubico ext \u20263.10 absent)"},
      {"a token whose touch policy is not always", token_holder("h4"), roots,
       HardwareClass::ExternalSecureElement, true, false,
       "custody attestation touch policy is not 'always' (Yubico ext \u20263.8)"},
      {"generation custody under the built-in root instead", token_holder("h1"), nullptr,
       HardwareClass::ExternalSecureElement, true, false,
       "custody attestation verify failed: the attestation chain does not lead to the custody "
       "root"},
      {"an Android generation chain walked to its anchor", android.holder("droid"), roots,
       HardwareClass::AndroidStrongbox, true, true, ""},
      {"an Android chain with no anchor to walk to", android.holder("droid"), nullptr,
       std::nullopt, false, std::nullopt,
       "no Google attestation anchor is available to walk an Android chain to"},
      {"the software test marker",
       with_evidence("marker", R"({"tier":"SoftwareOnly_TEST","test_anchor":true})"), roots,
       std::nullopt, false, std::nullopt, "SoftwareOnly_TEST custody marker refused"},
      {"software platform evidence",
       with_evidence("soft", R"({"platform_attestation":{"Software":{"key_derivation":"k",)"
                             R"("storage":"s","security_warning":"w"}},)"
                             R"("nonce_captured_at":"2026-01-01T00:00:00Z"})"),
       roots, std::nullopt, false, std::nullopt, "\"SoftwareOnly\" not accepted"},
      {"evidence of no known form", with_evidence("odd", R"({"x":1})"), roots, std::nullopt,
       false, std::nullopt,
       "accord_holder row requires non-null attestation_evidence (key_id=\"odd\"): malformed: "},
      {"no evidence", no_evidence, roots, std::nullopt, false, std::nullopt, "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HolderHardware found = classify_holder_hardware(c.record, c.context);
    EXPECT_EQ(found.key_id, c.record.key_id);
    EXPECT_EQ(found.class_, c.class_);
    EXPECT_EQ(found.layer_a, c.layer_a);
    EXPECT_EQ(found.layer_b, c.layer_b);
    if (c.refusal.empty()) {
      EXPECT_EQ(found.refusal, std::nullopt) << found.refusal.value_or("");
    } else {
      EXPECT_THAT(found.refusal.value_or(""), HasSubstr(c.refusal));
    }
    // Deterministic for one record and one policy.
    EXPECT_EQ(classify_holder_hardware(c.record, c.context), found);
  }
  // A holder's token evidence on another holder's record is refused before any chain walk.
  records::KeyRecord lent = token_holder("h0");
  lent.attestation_evidence = token_holder("h1").attestation_evidence;
  const HolderHardware borrowed = classify_holder_hardware(lent, roots);
  EXPECT_FALSE(borrowed.layer_a);
  EXPECT_THAT(borrowed.refusal.value_or(""),
              StartsWith("accord_holder row requires non-null attestation_evidence "
                         "(key_id=\"h0\"): custody attestation holder_key_id h1 does not match "
                         "the row key_id h0"));
}

// The same holders as key roots of a user: the verdict is valid exactly when the holder's
// standing is attested, and changing the directory's policy is never answered from the memo.
TEST(HolderCustody, AKeyRootStandsOnItsHoldersCustody) {
  holder_memo_clear();
  const Android android;
  const auto roots = test_roots(android);
  const Signer user("user-key", 1);
  struct Case {
    std::string name;
    records::KeyRecord root;
    std::shared_ptr<const records::AttestationRoots> context;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"a FIPS token under the test root", token_holder("h2"), roots, true},
      {"the same token under the built-in root", token_holder("h2"), nullptr, false},
      {"a token that is not FIPS-certified", token_holder("h3"), roots, false},
      {"an Android chain under its anchor", android.holder("droid"), roots, true},
      {"the same chain with no anchor", android.holder("droid"), nullptr, false},
      {"the test marker", with_evidence("marker", R"({"tier":"SoftwareOnly_TEST","test_anchor":true})"),
       roots, false},
  };
  const base::Instant now = testing::at("2026-06-01T00:00:00Z");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TrustDirectory dir;
    dir.roots = c.context;
    dir.add_key(user.record());
    dir.add_key(c.root);
    const Signer as_root(c.root.key_id, 94);  // rows are read as stored; their signer is the id
    dir.add_row(testing::row(user, "edge", "delegates_to", c.root.key_id, testing::accepts()));
    dir.add_row(testing::row(as_root, "charter", "delegates_to", c.root.key_id, testing::charter()));
    const records::TrustRootVerdict v =
        trust_root_valid(dir, "user-key", c.root.key_id, [now] { return now; });
    ASSERT_EQ(v.holders_hardware.size(), 1u);
    EXPECT_EQ(v.holders_hardware[0], classify_holder_hardware(c.root, c.context));
    EXPECT_EQ(v.holders_hardware_attested, c.valid);
    EXPECT_EQ(v.valid, c.valid);
  }
}

}  // namespace
}  // namespace fenra::federation::trust_root
