// The readers of unadmitted row bodies: which member names a body's signer, and which JSON
// values read as an attestation.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/edge/replication/row_readers.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::edge::replication {
namespace {

// Feeds hand-written JSON to the two readers and expects nullopt, not an exception, for what they
// cannot accept. The signer reader takes raw bytes, passed as a span that borrows the string, so
// the string must outlive the call. The attestation reader takes a parsed value; its tests start
// from one complete record and alter a fresh copy per case, so a refusal can be traced to a single
// defect.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The rank is revoking, authority, attesting, then scrub. The first bodies list their members in
// the reverse of that rank, so a reader that took the first member in document order would answer
// "s" where "r" is wanted.
TEST(ReplicationRowReaders, TheSignerIsTheFirstStringMemberInSignerOrder) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"scrub_key_id":"s","attesting_key_id":"t","authority_key_id":"a","revoking_key_id":"r"})",
       "r"},
      {R"({"scrub_key_id":"s","attesting_key_id":"t","authority_key_id":"a"})", "a"},
      {R"({"scrub_key_id":"s","attesting_key_id":"t"})", "t"},
      // A member of another type is passed over, whatever its rank.
      {R"({"revoking_key_id":null,"authority_key_id":["a"],"attesting_key_id":{},"scrub_key_id":"s"})",
       "s"},
      {R"({"revoking_key_id":1,"authority_key_id":true})", std::nullopt},
      // Only the top level counts.
      {R"({"row":{"attesting_key_id":"t"}})", std::nullopt},
      {R"({})", std::nullopt},
      // White space may follow the object; nothing else may.
      {"{\"authority_key_id\":\"a\"}\n\t ", "a"},
      {R"({"authority_key_id":"a"}{})", std::nullopt},
      {R"("attesting_key_id")", std::nullopt},
      {R"({"authority_key_id":"a")", std::nullopt},
      {" ", std::nullopt},
  };
  for (const auto& [body, signer] : cases)
    EXPECT_EQ(envelope_signer_key_id(bytes_of(body)), signer) << body;
}

// Every member of the attestation record, in its declared order.
constexpr const char* kComplete = R"({
  "attestation_id": "att-1",
  "attesting_key_id": "node-abc",
  "attested_key_id": "peer-def",
  "attestation_type": "vouches_for",
  "weight": 0.5,
  "asserted_at": "2026-01-02T03:04:05Z",
  "expires_at": "2027-01-02T03:04:05Z",
  "attestation_envelope": {"dimension": "trust:vouch", "asserted_at": "2026-01-02T03:04:05Z"},
  "original_content_hash": "00ff",
  "scrub_signature_classical": "c2ln",
  "scrub_signature_pqc": "cHFj",
  "scrub_key_id": "node-abc",
  "scrub_timestamp": "2026-01-02T03:04:06Z",
  "pqc_completed_at": "2026-01-02T03:04:07Z",
  "persist_row_hash": "ab12",
  "subject_key_ids": ["subject-1"],
  "withdraws_admission_rule": 3,
  "cohort_scope": "community",
  "tier": "local",
  "promoted_at": "2026-01-02T03:04:08Z",
  "additional_scrubs": [{"scrub_key_id": "co-1", "scrub_signature_classical": "Y28="}]
})";

// Parses anew on each call, so a test may change or move from the result without affecting
// another.
base::json::Value complete() { return base::json::parse(kComplete); }

TEST(ReplicationRowReaders, AnAttestationReadsFromItsObjectOrItsArrayForm) {
  const std::optional<records::Attestation> read = attestation_from_value(complete());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->attestation_id, "att-1");
  EXPECT_EQ(read->attesting_key_id, "node-abc");
  EXPECT_EQ(read->weight, 0.5);
  EXPECT_EQ(read->withdraws_admission_rule, 3);
  EXPECT_EQ(read->tier, "local");
  ASSERT_EQ(read->additional_scrubs.size(), 1u);
  EXPECT_EQ(read->additional_scrubs[0].scrub_key_id, "co-1");

  // Unknown members are ignored.
  base::json::Value extra = complete();
  extra.as_object().push_back("relayed_by", base::json::Value("someone"));
  // Compares the whole record with the earlier read, so an unknown member may neither block the
  // read nor alter a field.
  EXPECT_EQ(attestation_from_value(std::move(extra)), read);

  // The same members as one array in declared order.
  base::json::Array positional;
  // Held in a named value because the loop walks a reference into it; a temporary could be gone
  // before the first step.
  const base::json::Value whole = complete();
  // An array carries no names, so position alone assigns each value. This works because the object
  // keeps its members in the order of kComplete, which must therefore follow the record's declared
  // order.
  for (const auto& [key, value] : whole.as_object()) positional.push_back(value);
  EXPECT_EQ(attestation_from_value(base::json::Value(std::move(positional))), read);
}

TEST(ReplicationRowReaders, WhatIsNotAnAttestationGivesNone) {
  const auto without = [](std::string_view member) {
    base::json::Value v = complete();
    v.as_object().erase(member);
    return v;
  };
  // The result of find is dereferenced unchecked, so the member named must be present in
  // kComplete.
  const auto with = [](std::string_view member, base::json::Value value) {
    base::json::Value v = complete();
    *v.as_object().find(member) = std::move(value);
    return v;
  };
  base::json::Value twice = complete();
  // Appends a second attestation_type after the "vouches_for" already there. The reader must
  // refuse the pair, not choose one of the two values.
  twice.as_object().push_back("attestation_type", base::json::Value("supersedes"));
  base::json::Array short_array;
  const base::json::Value whole = complete();
  for (const auto& [key, value] : whole.as_object()) short_array.push_back(value);
  // Leaves indexes 0 to 2, which are attestation_id, attesting_key_id and attested_key_id. The
  // required attestation_type would be index 3.
  short_array.resize(3);  // ends before attestation_type

  std::vector<std::pair<std::string, base::json::Value>> cases;
  cases.emplace_back("no attestation_id", without("attestation_id"));
  cases.emplace_back("no persist_row_hash", without("persist_row_hash"));
  cases.emplace_back("attestation_type twice", std::move(twice));
  cases.emplace_back("weight of the wrong type", with("weight", base::json::Value("heavy")));
  // A lone string is not taken as a list of one.
  cases.emplace_back("subject_key_ids of the wrong type",
                     with("subject_key_ids", base::json::Value("subject-1")));
  cases.emplace_back("an array that ends before a required member",
                     base::json::Value(std::move(short_array)));
  cases.emplace_back("a string", base::json::Value("att-1"));
  cases.emplace_back("null", base::json::Value());
  // Bound by non-const reference because each value is moved into the reader; the name stays
  // intact for the failure message.
  for (auto& [name, value] : cases)
    EXPECT_EQ(attestation_from_value(std::move(value)), std::nullopt) << name;
}

}  // namespace
}  // namespace fenra::edge::replication
