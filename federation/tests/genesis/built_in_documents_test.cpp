// The genesis documents this build carries (the development federation unless the build names
// another directory): the trust documents name one set of keys, the holders' custody evidence
// walks to the built-in custody root and to no other, an embedded document that does not read
// stops the process with the build's text, the trust-root walk classifies the holders by their
// custody evidence, and nothing in the document directory is a private
// key or the seed of one.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/federation/accord/fips_custody.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/federation/trust_root/holder_hardware.hpp"
#include "fenra/federation/trust_root/root_charter.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/records/key_id.hpp"

namespace fenra::federation::genesis {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;

const fs::path kDocumentDir = FENRA_GENESIS_DOCUMENT_DIR;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const json::Value& member(const json::Value& object, std::string_view name) {
  const json::Value* found = object.find(name);
  if (found == nullptr) throw std::runtime_error("no member " + std::string(name));
  return *found;
}

class BuiltInDocuments : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!compiled_genesis_seeds()) GTEST_SKIP() << "this build carries no genesis documents";
  }
};

TEST_F(BuiltInDocuments, TheTrustDocumentsNameTheSameKeys) {
  const auto holders = accord_holder_seed();
  const auto bundle = canonical_seed();
  ASSERT_EQ(holders->size(), 3u);
  ASSERT_EQ(bundle->holders.size(), 3u);
  const json::Value ceremony = json::parse(read_text(kDocumentDir / "accord_ceremony_keys.json"));
  const json::Value& keys = member(ceremony, "keys");
  std::vector<std::string> ceremony_ids;
  for (const auto& [id, key] : keys.as_object().members()) ceremony_ids.push_back(id);
  EXPECT_EQ(ceremony_ids, (std::vector<std::string>{"A1", "B1", "C1", "A2", "B2", "C2"}));

  const json::Value founders = json::parse(read_text(kDocumentDir / "accord_founders.json"));
  ASSERT_EQ(founders.as_array().size(), 3u);
  const json::Value genesis_document = json::parse(read_text(kDocumentDir / "accord_genesis.json"));
  EXPECT_EQ(member(genesis_document, "kind").as_string(), "accord_family_genesis");
  const json::Value& family = member(member(genesis_document, "body"), "family");
  EXPECT_EQ(member(family, "consensus_protocol").as_string(), "quorum:2/3");
  const std::string family_text = json::jcs_canonicalize(family);
  const std::span<const std::uint8_t> family_bytes(
      reinterpret_cast<const std::uint8_t*>(family_text.data()), family_text.size());
  const json::Array& founder_signatures =
      member(member(genesis_document, "body"), "founder_signatures").as_array();
  ASSERT_EQ(founder_signatures.size(), 3u);

  const std::vector<std::array<std::uint8_t, 32>> pinned = accord_genesis_members();
  ASSERT_EQ(pinned.size(), 3u);
  std::set<std::string> every_key;
  for (std::size_t i = 0; i < 3; ++i) {
    const records::KeyRecord& seeded = (*holders)[i].record;
    const records::KeyRecord& bundled = bundle->holders[i].record;
    SCOPED_TRACE(seeded.key_id);
    EXPECT_EQ(seeded.key_id, std::string(1, "ABC"[i]) + "1");
    EXPECT_EQ(bundled.key_id, seeded.key_id);
    EXPECT_EQ(bundled.pubkey_ed25519_base64, seeded.pubkey_ed25519_base64);
    EXPECT_EQ(bundled.pubkey_ml_dsa_65_base64, seeded.pubkey_ml_dsa_65_base64);
    EXPECT_EQ(bundled.original_content_hash, seeded.original_content_hash);
    EXPECT_EQ(bundled.attestation_evidence, seeded.attestation_evidence);
    const json::Value& committed = member(keys, seeded.key_id);
    EXPECT_EQ(member(committed, "pubkey_ed25519_base64").as_string(), seeded.pubkey_ed25519_base64);
    EXPECT_EQ(member(committed, "pubkey_ml_dsa_65_base64").as_string(),
              *seeded.pubkey_ml_dsa_65_base64);
    EXPECT_EQ(base::base64_encode(pinned[i]), seeded.pubkey_ed25519_base64);
    const json::Value& founder = founders.as_array().at(i);
    EXPECT_EQ(member(founder, "member_id").as_string(), seeded.key_id);
    EXPECT_EQ(member(founder, "ed25519_public_key_base64").as_string(),
              seeded.pubkey_ed25519_base64);
    EXPECT_EQ(member(founder, "mldsa65_public_key_base64").as_string(),
              *seeded.pubkey_ml_dsa_65_base64);
    // The accord genesis names the holder as a founder and carries its signature over the
    // family envelope, made by the same key pair.
    EXPECT_EQ(member(family.find("members")->as_array().at(i), "key_id").as_string(),
              seeded.key_id);
    const json::Value& signature = founder_signatures.at(i);
    EXPECT_EQ(member(signature, "member_id").as_string(), seeded.key_id);
    EXPECT_NO_THROW((void)records::verify_hybrid_signature(
        family_bytes, member(signature, "ed25519_signature_base64").as_string(),
        member(signature, "mldsa65_signature_base64").as_string(), seeded.pubkey_ed25519_base64,
        *seeded.pubkey_ml_dsa_65_base64, records::HybridPolicy::strict(), std::nullopt));
  }
  // Six distinct key pairs: a spare is never a primary's key.
  for (const auto& [id, key] : keys.as_object().members()) {
    every_key.insert(member(key, "pubkey_ed25519_base64").as_string());
    every_key.insert(member(key, "pubkey_ml_dsa_65_base64").as_string());
  }
  EXPECT_EQ(every_key.size(), 12u);

  // The canonical server: its key id derived from its label and key, granted by the baked row,
  // reachable at the development hint; the charter commits to the successors B1 and C1.
  ASSERT_EQ(bundle->serve_nodes.size(), 1u);
  const records::KeyRecord& server = bundle->serve_nodes[0].record;
  const std::vector<std::uint8_t> server_key = base::base64_decode(server.pubkey_ed25519_base64);
  ASSERT_EQ(server_key.size(), 32u);
  EXPECT_EQ(server.key_id,
            records::format_key_id("fenra-canonical-1",
                                   std::span<const std::uint8_t, 32>(server_key.data(), 32)));
  EXPECT_EQ(member(member(server.registration_envelope, "transport_hints").as_array().at(0),
                   "destination")
                .as_string(),
            "127.0.0.1:4242");
  std::map<std::string, const records::Attestation*> rows;
  for (const records::SignedAttestation& row : bundle->attestations) {
    rows[row.attestation.attestation_id] = &row.attestation;
  }
  ASSERT_TRUE(rows.count(genesis_grant_id(server.key_id)));
  EXPECT_EQ(rows.at(genesis_grant_id(server.key_id))->attested_key_id, server.key_id);
  ASSERT_TRUE(rows.count("genesis-charter"));
  auto committed_of = [&](std::size_t i) { return trust_root::committed_key_of((*holders)[i].record); };
  EXPECT_EQ(member(rows.at("genesis-charter")->attestation_envelope, "pre_rotation_commitment")
                .as_string(),
            trust_root::key_commitment_digest({committed_of(1), committed_of(2)}));
  EXPECT_FALSE(expected_accord_family().charter_digest.empty());
}

TEST_F(BuiltInDocuments, HolderCustodyEvidenceWalksToTheBuiltInRootOnly) {
  ASSERT_FALSE(accord::custody_attestation_root_der().empty());
  const auto holders = accord_holder_seed();
  for (const records::SignedKeyRecord& holder : *holders) {
    SCOPED_TRACE(holder.record.key_id);
    const auto verdict =
        accord::check_fips_custody(holder.record, accord::custody_attestation_root_der());
    ASSERT_TRUE(std::holds_alternative<accord::CustodyVerdict>(verdict))
        << std::get<std::string>(verdict);
    EXPECT_TRUE(std::get<accord::CustodyVerdict>(verdict).fips_certified);
    EXPECT_TRUE(std::get<accord::CustodyVerdict>(verdict).touch_always);
    EXPECT_NO_THROW(accord::check_holder_custody(holder.record));

    // Another root (the holder's own slot certificate) is not the one the chain leads to.
    const std::vector<std::uint8_t> leaf = base::hex_decode(
        member(member(*holder.record.attestation_evidence, "body"), "yubikey_piv_attestation_9c_hex")
            .as_string());
    const auto elsewhere = accord::check_fips_custody(holder.record, leaf);
    ASSERT_TRUE(std::holds_alternative<std::string>(elsewhere));
    EXPECT_EQ(std::get<std::string>(elsewhere),
              "custody attestation verify failed: the attestation chain does not lead to the "
              "custody root");
  }
  // The trust-root walk classifies each holder by that same evidence: a hardware token, both
  // layers attested; borrowed evidence earns nothing and says why.
  for (const records::SignedKeyRecord& holder : *holders) {
    const records::HolderHardware found = trust_root::classify_holder_hardware(holder.record, {});
    EXPECT_EQ(found.class_, records::HardwareClass::ExternalSecureElement) << holder.record.key_id;
    EXPECT_TRUE(found.layer_a);
    EXPECT_EQ(found.layer_b, true);
    EXPECT_EQ(found.refusal, std::nullopt) << found.refusal.value_or("");
  }
  records::KeyRecord lent = (*holders)[0].record;
  lent.attestation_evidence = (*holders)[1].record.attestation_evidence;
  const records::HolderHardware refused = trust_root::classify_holder_hardware(lent, {});
  EXPECT_FALSE(refused.layer_a);
  EXPECT_EQ(refused.class_, std::nullopt);
  // The structure check binds the evidence to the record before the chain is walked.
  EXPECT_NE(refused.refusal.value_or("").find(
                "custody attestation holder_key_id B1 does not match the row key_id A1"),
            std::string::npos)
      << refused.refusal.value_or("");

  // One holder's evidence on another holder's record names the wrong holder.
  records::KeyRecord borrowed = (*holders)[0].record;
  borrowed.attestation_evidence = (*holders)[1].record.attestation_evidence;
  try {
    accord::check_holder_custody(borrowed);
    ADD_FAILURE() << "borrowed evidence admitted";
  } catch (const records::FederationError& e) {
    EXPECT_EQ(e.kind_token(), "federation_accord_holder_requires_attestation_evidence");
    EXPECT_NE(std::string(e.what()).find("names holder B1, not A1"), std::string::npos) << e.what();
  }
}

TEST(BuiltInDocumentsDeathTest, AnEmbeddedDocumentThatDoesNotReadStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string holders = read_text(kDocumentDir / "accord_holder_seed.json");
  EXPECT_DEATH(detail::parse_embedded_seeds("[{\"record\":1}]", "{}"),
               "embedded accord_holder_seed.json must be valid \\[SignedKeyRecord\\]");
  EXPECT_DEATH(detail::parse_embedded_seeds("[]", "[1,2]"),
               "embedded canonical_seed.json must be a valid GenesisBundle.*bare JSON array of 2 "
               "element");
  if (!holders.empty()) {
    EXPECT_DEATH(detail::parse_embedded_seeds(holders, "{\"version\":2"),
                 "embedded canonical_seed.json must be a valid GenesisBundle.*bundle parse: ");
  }
}

// What the scan finds in one document: a PEM private key block or a DER private key, a string
// holding an ML-DSA-65 signing key, or a 32-byte value (base64 or hex, alone or at the head of a
// 64-byte Ed25519 secret key) that is the seed of a public key the documents name.
std::vector<std::string> private_material(const std::string& text,
                                          const std::set<std::string>& public_keys) {
  std::vector<std::string> found;
  if (text.find("PRIVATE KEY") != std::string::npos) found.push_back("a PEM private key block");
  std::vector<std::string> strings;
  try {
    std::vector<const json::Value*> stack{};
    json::Value document = json::parse(text);
    stack.push_back(&document);
    while (!stack.empty()) {
      const json::Value* value = stack.back();
      stack.pop_back();
      if (value->is_string()) strings.push_back(value->as_string());
      if (value->is_array()) {
        for (const json::Value& item : value->as_array()) stack.push_back(&item);
      }
      if (value->is_object()) {
        for (const auto& [name, item] : value->as_object().members()) {
          strings.push_back(name);
          stack.push_back(&item);
        }
      }
    }
  } catch (const std::exception&) {
    strings.push_back(text);  // not JSON (the root certificate): judge it whole
  }
  for (const std::string& candidate : strings) {
    std::vector<std::vector<std::uint8_t>> decodings;
    try {
      decodings.push_back(base::base64_decode(candidate));
    } catch (const std::exception&) {
    }
    try {
      decodings.push_back(base::hex_decode(candidate));
    } catch (const std::exception&) {
    }
    for (const std::vector<std::uint8_t>& bytes : decodings) {
      const unsigned char* cursor = bytes.data();
      if (EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(bytes.size()))) {
        EVP_PKEY_free(key);
        found.push_back("a DER private key");
      }
      if (bytes.size() == crypto::kMlDsa65SigningKeyBytes) found.push_back("an ML-DSA-65 signing key");
      if (bytes.size() != 32 && bytes.size() != 64) continue;
      const std::span<const std::uint8_t, 32> seed(bytes.data(), 32);
      const std::string ed = base::base64_encode(crypto::ed25519_keypair_from_seed(seed).public_key());
      const std::string pq =
          base::base64_encode(crypto::mldsa65_keypair_from_seed(seed).verifying_key());
      if (public_keys.count(ed) || public_keys.count(pq)) found.push_back("a key seed");
    }
  }
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)) {
    EVP_PKEY_free(key);
    found.push_back("a PEM private key");
  }
  BIO_free(bio);
  return found;
}

TEST(BuiltInDocumentsScan, NothingInTheDocumentDirectoryIsPrivate) {
  if (kDocumentDir.empty() || !fs::is_directory(kDocumentDir)) GTEST_SKIP() << "no documents";
  std::map<fs::path, std::string> documents;
  for (const fs::directory_entry& entry : fs::directory_iterator(kDocumentDir)) {
    documents[entry.path()] = read_text(entry.path());
  }
  const fs::path vector = fs::path(FENRA_SOURCE_ROOT) / "store/tests/vectors/dev_registry_claim.json";
  if (fs::exists(vector)) documents[vector] = read_text(vector);
  ASSERT_GE(documents.size(), 4u);
  // Every public key any document names, so that a seed of any of them is recognised.
  std::set<std::string> public_keys;
  for (const auto& [path, text] : documents) {
    try {
      std::vector<const json::Value*> stack;
      json::Value document = json::parse(text);
      stack.push_back(&document);
      while (!stack.empty()) {
        const json::Value* value = stack.back();
        stack.pop_back();
        if (value->is_array()) {
          for (const json::Value& item : value->as_array()) stack.push_back(&item);
        }
        if (!value->is_object()) continue;
        for (const auto& [name, item] : value->as_object().members()) {
          if (item.is_string() && (name.find("pubkey") != std::string::npos ||
                                   name.find("public_key") != std::string::npos)) {
            public_keys.insert(item.as_string());
          }
          stack.push_back(&item);
        }
      }
    } catch (const std::exception&) {
    }
  }
  EXPECT_GE(public_keys.size(), 14u);  // seven hybrid keys, both halves
  for (const auto& [path, text] : documents) {
    EXPECT_EQ(private_material(text, public_keys), std::vector<std::string>{}) << path;
  }
}

TEST(BuiltInDocumentsScan, TheScanRecognisesPrivateMaterial) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(7 * i + 1);
  const crypto::Ed25519KeyPair ed = crypto::ed25519_keypair_from_seed(seed);
  const crypto::MlDsa65KeyPair pq = crypto::mldsa65_keypair_from_seed(seed);
  const std::set<std::string> public_keys = {base::base64_encode(ed.public_key()),
                                             base::base64_encode(pq.verifying_key())};
  std::vector<std::uint8_t> secret(seed.begin(), seed.end());
  secret.insert(secret.end(), ed.public_key().begin(), ed.public_key().end());
  std::string der_hex;
  if (EVP_PKEY* key = EVP_EC_gen("P-256")) {
    unsigned char* der = nullptr;
    const int length = i2d_PrivateKey(key, &der);
    der_hex = base::hex_encode(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
    OPENSSL_free(der);
    EVP_PKEY_free(key);
  }
  ASSERT_FALSE(der_hex.empty());
  struct Case {
    std::string document;
    std::string finding;
  };
  const std::vector<Case> cases = {
      {R"({"k":")" + base::base64_encode(seed) + R"("})", "a key seed"},
      {R"(["x",{"s":")" + base::hex_encode(seed) + R"("}])", "a key seed"},
      {R"({"sk":")" + base::base64_encode(secret) + R"("})", "a key seed"},
      {R"({"sk":")" + base::base64_encode(pq.signing_key()) + R"("})", "an ML-DSA-65 signing key"},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "a PEM private key block"},
      {R"({"evidence":[")" + der_hex + R"("]})", "a DER private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.finding);
    const std::vector<std::string> found = private_material(c.document, public_keys);
    EXPECT_NE(std::find(found.begin(), found.end(), c.finding), found.end());
  }
  // The public halves alone are not private.
  EXPECT_EQ(private_material(R"({"pubkey_ed25519_base64":")" + *public_keys.begin() + R"("})",
                             public_keys),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace fenra::federation::genesis
