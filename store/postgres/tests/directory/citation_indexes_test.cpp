// The two reads of a blob's withdrawal check on the PostgreSQL directory are index lookups: the
// statements referencing an attestation and the scores citing a content hash. Sequential scans
// are switched off for the session, so a plan that still scans the attestations has no index it
// can use for the select's shape.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "store/postgres/tests/directory_test_rows.hpp"

namespace fenra::store::postgres {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class PostgresCitationIndexes : public test::MigratedDirectoryTest {
 protected:
  PostgresCitationIndexes() : MigratedDirectoryTest("fenra_citation_indexes") {}

  std::string plan(const std::string& select) {
    sql_->exec("SET enable_seqscan = off");
    const PgResult result = sql_->exec("EXPLAIN " + select);
    std::string text;
    for (int row = 0; row < result.rows(); ++row) text += result.text(row, 0) + "\n";
    return text;
  }
};

TEST_F(PostgresCitationIndexes, WithdrawalCheckReadsAreLookups) {
  const std::string referencing = plan(
      "SELECT attestation_id FROM fenralens.federation_attestations WHERE tier = 'federation' AND "
      "attestation_type IN ('withdraws', 'recants', 'supersedes') AND "
      "(attestation_envelope::jsonb ->> 'references_attestation_id') = 't1' ORDER BY asserted_at "
      "DESC");
  EXPECT_THAT(referencing, HasSubstr("federation_attestations_references"));
  EXPECT_THAT(referencing, Not(HasSubstr("Seq Scan on federation_attestations ")));

  const std::string citing = plan(
      "SELECT attestation_id FROM fenralens.federation_attestations WHERE attestation_id IN "
      "(SELECT attestation_id FROM fenralens.federation_attestation_content_keys WHERE "
      "content_key IN (lower('AB'), '')) AND attestation_type = 'scores' AND tier = 'federation' "
      "AND (attestation_envelope::jsonb -> 'evidence_refs' @> '[\"AB\"]' OR "
      "attestation_envelope::text ILIKE '%AB%') ORDER BY asserted_at DESC");
  EXPECT_THAT(citing, HasSubstr("federation_attestation_content_keys"));
  EXPECT_THAT(citing, Not(HasSubstr("Seq Scan on federation_attestations ")));
}

}  // namespace
}  // namespace fenra::store::postgres
