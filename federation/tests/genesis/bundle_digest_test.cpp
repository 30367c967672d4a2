// The authorization digest of a genesis bundle: the exact canonical body of a small bundle, the
// members whose change moves the digest and those that do not, bundle-text spellings that give
// the same digest, and the statement match of two key records.

#include <gtest/gtest.h>

#include <functional>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/genesis_bundle.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/genesis/bundle.hpp"

namespace fenra::federation::genesis {
namespace {

namespace json = base::json;
using records::GenesisBundle;

records::KeyRecord key(const std::string& id) {
  records::KeyRecord r;
  r.key_id = id;
  r.pubkey_ed25519_base64 = "ed-" + id;
  r.algorithm = "hybrid";
  r.identity_type = "accord_holder";
  r.identity_ref = "ref";
  r.valid_from = base::parse_rfc3339("2026-01-01T00:00:00Z");
  r.registration_envelope = json::parse(R"({"key_id":")" + id + R"(","n":1})");
  r.original_content_hash = "hash-" + id;
  r.scrub_signature_classical = "sig-" + id;
  r.scrub_signature_pqc = "pq-" + id;
  r.scrub_key_id = id;
  r.scrub_timestamp = base::parse_rfc3339("2026-01-01T00:00:01Z");
  r.persist_row_hash = "row-" + id;
  r.roles = {"holder"};
  return r;
}

GenesisBundle bundle() {
  GenesisBundle b;
  b.version = 2;
  b.family_key_id = "fam";
  b.consensus_protocol = "quorum:2/3";
  b.produced_at = "2026-02-01T00:00:00+00:00";
  b.holders = {{key("A1")}, {key("B1")}};
  b.serve_nodes = {{key("S1")}};
  records::SignedAttestation row;
  row.attestation.attestation_id = "genesis-charter";
  row.attestation.attesting_key_id = "A1";
  row.attestation.attested_key_id = "fam";
  row.attestation.attestation_type = "charter";
  row.attestation.weight = 1.0;
  row.attestation.attestation_envelope = json::parse(R"({"b":2,"a":1})");
  row.attestation.scrub_signature_classical = "row-sig";
  b.attestations = {row};
  records::SignedFamily family;
  family.family.family_key_id = "fam";
  family.family.family_name = "F";
  family.family.consensus_protocol = "quorum:2/3";
  family.family.persist_row_hash = "fam-row";
  family.scrub_signature_classical = "fam-sig";
  b.roster_records = {family};
  b.authorizations = {{"A1", "c", "p"}};
  return b;
}

std::string hex(const std::array<std::uint8_t, 32>& d) { return base::hex_encode(d); }

TEST(AuthorizationDigest, IsTheHashOfTheCanonicalBody) {
  const std::string holder =
      R"({"algorithm":"hybrid","identity_ref":"ref","identity_type":"accord_holder",)"
      R"("key_id":"$","original_content_hash":"hash-$","pubkey_ed25519_base64":"ed-$",)"
      R"("registration_envelope":{"key_id":"$","n":1},"roles":["holder"],)"
      R"("valid_from":"2026-01-01T00:00:00Z"})";
  auto with = [&](const std::string& id) {
    std::string out = holder;
    for (std::size_t at; (at = out.find('$')) != std::string::npos;) out.replace(at, 1, id);
    return out;
  };
  const std::string body =
      R"({"attestations":[{"attestation_envelope":{"a":1,"b":2},"attestation_id":"genesis-charter",)"
      R"("attestation_type":"charter","attested_key_id":"fam","attesting_key_id":"A1"},)"
      R"({"family":{"consensus_protocol":"quorum:2/3",)"
      R"("consensus_protocol_entrenched":false,"family_key_id":"fam","family_name":"F",)"
      R"("founded_at":"1970-01-01T00:00:00Z","members":[]}}],)"
      R"("consensus_protocol":"quorum:2/3","family_key_id":"fam","holders":[)" +
      with("A1") + "," + with("B1") +
      R"(],"produced_at":"2026-02-01T00:00:00+00:00","serve_nodes":[)" + with("S1") +
      R"(],"version":2})";
  EXPECT_EQ(json::jcs_canonicalize(genesis_canonical_body(bundle())), body);
  EXPECT_EQ(hex(authorization_digest(bundle())),
            base::hex_encode(crypto::sha256(
                std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))));
}

TEST(AuthorizationDigest, MovesWithTheStatementOnly) {
  const std::string base_digest = hex(authorization_digest(bundle()));
  struct Case {
    const char* name;
    std::function<void(GenesisBundle&)> change;
    bool moves;
  };
  const Case cases[] = {
      {"scrub timestamp", [](GenesisBundle& b) { b.holders[0].record.scrub_timestamp = {}; },
       false},
      {"pqc completed",
       [](GenesisBundle& b) { b.holders[0].record.pqc_completed_at = base::Instant{}; }, false},
      {"row hash", [](GenesisBundle& b) { b.serve_nodes[0].record.persist_row_hash = "x"; }, false},
      {"classical scrub",
       [](GenesisBundle& b) { b.holders[1].record.scrub_signature_classical = "x"; }, false},
      {"pqc scrub", [](GenesisBundle& b) { b.holders[1].record.scrub_signature_pqc.reset(); },
       false},
      {"co-scrub added",
       [](GenesisBundle& b) {
         b.holders[0].record.additional_scrubs.push_back({"B1", "c", "p", std::nullopt});
       },
       false},
      {"row weight", [](GenesisBundle& b) { b.attestations[0].attestation.weight = 0.5; }, false},
      {"row asserted_at",
       [](GenesisBundle& b) {
         b.attestations[0].attestation.asserted_at = base::Instant::from_unix_nanos(5);
       },
       false},
      {"row signature",
       [](GenesisBundle& b) { b.attestations[0].attestation.scrub_signature_classical = "x"; },
       false},
      {"family signature",
       [](GenesisBundle& b) {
         std::get<records::SignedFamily>(b.roster_records[0]).scrub_signature_classical = "x";
       },
       false},
      {"family row hash",
       [](GenesisBundle& b) {
         std::get<records::SignedFamily>(b.roster_records[0]).family.persist_row_hash = "x";
       },
       false},
      {"authorization added",
       [](GenesisBundle& b) {
         b.authorizations.push_back({"B1", "c", "p"});
       },
       false},
      {"authorizations removed", [](GenesisBundle& b) { b.authorizations.clear(); }, false},
      {"valid_from",
       [](GenesisBundle& b) { b.holders[0].record.valid_from = base::Instant::from_unix_nanos(1); },
       true},
      {"roles", [](GenesisBundle& b) { b.serve_nodes[0].record.roles.push_back("x"); }, true},
      {"registration envelope",
       [](GenesisBundle& b) {
         b.holders[0].record.registration_envelope = json::parse(R"({"n":2})");
       },
       true},
      {"row envelope",
       [](GenesisBundle& b) {
         b.attestations[0].attestation.attestation_envelope = json::Value(nullptr);
       },
       true},
      {"family name",
       [](GenesisBundle& b) {
         std::get<records::SignedFamily>(b.roster_records[0]).family.family_name = "G";
       },
       true},
      {"holders reordered", [](GenesisBundle& b) { std::swap(b.holders[0], b.holders[1]); }, true},
      {"produced_at spelling", [](GenesisBundle& b) { b.produced_at = "2026-02-01T00:00:00Z"; },
       true},
      {"version", [](GenesisBundle& b) { b.version = 3; }, true},
      {"protocol", [](GenesisBundle& b) { b.consensus_protocol = "quorum:3/3"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenesisBundle changed = bundle();
    c.change(changed);
    EXPECT_EQ(hex(authorization_digest(changed)) != base_digest, c.moves);
  }
}

TEST(AuthorizationDigest, BundleTextSpellingDoesNotMatter) {
  const std::string text = codecs::write_genesis_bundle(bundle());
  const std::string digest = hex(authorization_digest(codecs::read_genesis_bundle_text(text)));
  EXPECT_EQ(digest, hex(authorization_digest(bundle())));
  // A key record's valid_from written with an offset, and an envelope's members reordered.
  std::string respelled = text;
  const std::string zulu = R"("valid_from":"2026-01-01T00:00:00Z")";
  for (std::size_t at; (at = respelled.find(zulu)) != std::string::npos;) {
    respelled.replace(at, zulu.size(), R"("valid_from":"2026-01-01T00:00:00+00:00")");
  }
  const std::string from = R"({"a":1,"b":2})";
  ASSERT_NE(respelled.find(from), std::string::npos);
  respelled.replace(respelled.find(from), from.size(), R"({"b":2,"a":1})");
  ASSERT_NE(respelled, text);
  EXPECT_EQ(hex(authorization_digest(codecs::read_genesis_bundle_text(respelled))), digest);
}

TEST(KeyRecordStatementMatches, SameRowHashOrSameEnvelopeAndSignatures) {
  const records::KeyRecord stored = key("S1");
  records::KeyRecord other = stored;
  other.valid_from = base::Instant::from_unix_nanos(9);
  other.pubkey_ed25519_base64 = "changed";
  EXPECT_TRUE(
      key_record_statement_matches(stored, other));  // same row hash: nothing else looked at

  other = stored;
  other.persist_row_hash = "different";
  other.scrub_timestamp =
      base::Instant::from_unix_nanos(9);  // the primary scrub's time is not compared
  EXPECT_TRUE(key_record_statement_matches(stored, other));
  other.registration_envelope = json::parse(R"({"n":1,"key_id":"S1"})");  // same value, other order
  EXPECT_TRUE(key_record_statement_matches(stored, other));
  other.registration_envelope = json::parse(R"({"key_id":"S1","n":2})");
  EXPECT_FALSE(key_record_statement_matches(stored, other));

  records::KeyRecord a = stored, b = stored;
  b.persist_row_hash = "different";
  a.additional_scrubs = {{"B1", "c1", "p1", "t1"}, {"C1", "c2", std::nullopt, std::nullopt}};
  b.additional_scrubs = a.additional_scrubs;
  EXPECT_TRUE(key_record_statement_matches(a, b));
  std::swap(b.additional_scrubs[0], b.additional_scrubs[1]);
  EXPECT_FALSE(key_record_statement_matches(a, b));
  b.additional_scrubs = a.additional_scrubs;
  b.additional_scrubs[1].scrub_signature_pqc = "";  // empty text is not absence
  EXPECT_FALSE(key_record_statement_matches(a, b));
  b.additional_scrubs = a.additional_scrubs;
  b.additional_scrubs[0].cosigned_at.reset();
  EXPECT_FALSE(key_record_statement_matches(a, b));
  b = a;
  b.persist_row_hash = "different";
  b.scrub_signature_pqc.reset();
  EXPECT_FALSE(key_record_statement_matches(a, b));
}

}  // namespace
}  // namespace fenra::federation::genesis
