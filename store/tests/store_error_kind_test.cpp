/*
 * Checks the text token that store_error_kind gives for a StoreError, and how long that token
 * stays readable. One table pairs errors, built by constructor or by factory, with the tokens
 * expected of them, among them a sub-kind that belongs to another family and so falls back to the
 * family's own token. A second test reads a token after its error is gone.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "fenra/store/common/store_error.hpp"

namespace fenra::store {
namespace {

using K = StoreError::Kind;

TEST(StoreErrorKind, EveryKindReadsAsItsToken) {
  const struct {
    StoreError error;
    std::string_view token;
  } cases[] = {
      {StoreError::backend("read_features: connection reset"), "store_backend"},
      {StoreError::backend(""), "store_backend"},
      {StoreError(K::kNotImplemented, "stream proofs"), "store_not_implemented"},
      {StoreError(K::kFountainIntegrity, "symbol 3"), "fountain_integrity"},
      {StoreError::migration("V12 failed", "42P07"), "store_migration"},
      {StoreError::migration_lock_timeout(7, 30, "waited 30s for lock 7"),
       "store_migration_lock_timeout"},
      // The four kinds with a sub-kind answer the sub-kind's token.
      {StoreError::fountain_admit("fountain_admit_hybrid_required", "t"),
       "fountain_admit_hybrid_required"},
      {StoreError::fountain_admit("fountain_admit_symbol_hash", "t"), "fountain_admit_symbol_hash"},
      {StoreError::aggregation_meta_rejected("aggregation_meta_dominated", "t"),
       "aggregation_meta_dominated"},
      {StoreError::aggregation_meta_rejected("aggregation_meta_multiplicity", "t"),
       "aggregation_meta_multiplicity"},
      {StoreError::storage_contention("storage_contention_revision_rollback", "t"),
       "storage_contention_revision_rollback"},
      {StoreError::storage_contention("storage_contention_malformed_json", "t"),
       "storage_contention_malformed_json"},
      // Raised without a sub-kind of its family: the family's own token.
      {StoreError(K::kSchema, "no id"), "schema"},
      {StoreError(K::kFountainAdmit, "symbol 3"), "fountain_admit_rejected"},
      {StoreError::fountain_admit("aggregation_meta_dominated", "t"), "fountain_admit_rejected"},
      {StoreError(K::kAggregationMetaRejected, "m"), "aggregation_meta_rejected"},
      {StoreError(K::kStorageContention, "rev"), "storage_contention_rejected"},
  };
  for (const auto& c : cases) EXPECT_EQ(store_error_kind(c.error), c.token) << c.error.what();
}

// The sub-kind is joined at run time, so the error is not handed a literal that lives as long as
// the program. A token that merely viewed the error's own string would dangle at the closing
// brace, and the comparison after the block would read freed memory. The token must therefore come
// from storage that outlasts the error.
TEST(StoreErrorKind, TheTokenOutlivesTheError) {
  std::string_view token;
  {
    const StoreError error = StoreError::storage_contention(
        std::string("storage_contention_") + "invalid", "storage-contention: invalid");
    token = store_error_kind(error);
    EXPECT_EQ(std::string(error.what()),
              "storage budget install rejected: storage-contention: invalid");
  }
  EXPECT_EQ(token, "storage_contention_invalid");
}

}  // namespace
}  // namespace fenra::store
