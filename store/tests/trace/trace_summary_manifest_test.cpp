/*
 * Pins the manifest that describes how the trace summary columns are extracted, and the digest
 * computed from it. One test fixes the entries and their order, the other the canonical text and
 * the hash. Entries are compared as canonical JSON, so the order of keys within an entry does not
 * matter, while the order of entries does.
 */
#include "fenra/store/common/trace_summary_manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/canonical.hpp"
#include "fenra/records/contract_manifest.hpp"

namespace fenra::store {
namespace {

using base::json::Value;

TEST(TraceSummaryManifest, ListsTheSummaryFieldsThenTheTaskPageField) {
  const Value manifest = extraction_manifest();
  const auto& fields = manifest.find("fields")->as_array();
  // 17 summary fields and one task page field. The test stops on another count, because the
  // indexes below rely on it.
  ASSERT_EQ(fields.size(), 18u);
  EXPECT_EQ(base::json::jcs_canonical_bytes(fields.front()),
            R"({"agg":"max_text","alias":"thought_type","event_type":"THOUGHT_START",)"
            R"("flat_path":"thought_type","min_tier":"generic","surface":"summary"})");
  // The last summary field, where path and alias differ: payload member success becomes column
  // action_success.
  EXPECT_EQ(base::json::jcs_canonical_bytes(fields[16]),
            R"({"agg":"bool_and","alias":"action_success","event_type":"ACTION_RESULT",)"
            R"("flat_path":"success","min_tier":"generic","surface":"summary"})");
  EXPECT_EQ(base::json::jcs_canonical_bytes(fields.back()),
            R"({"agg":"max_text","alias":"initial_observation","event_type":"THOUGHT_START",)"
            R"("flat_path":"task_description","min_tier":"detailed","surface":"task_page"})");
  for (std::size_t i = 0; i < 17; ++i)
    EXPECT_EQ(fields[i].find("surface")->as_string(), "summary") << i;
  // One entry per aggregate word shows the spelling of each.
  EXPECT_EQ(fields[1].find("agg")->as_string(), "max_int");
  EXPECT_EQ(fields[2].find("agg")->as_string(), "avg_f64");
  EXPECT_EQ(fields[7].find("agg")->as_string(), "bool_or");
}

TEST(TraceSummaryManifest, CanonicalFormOrdersContractFieldsVersionAndHashesStably) {
  const Value manifest = extraction_manifest();
  const std::string canonical = base::json::jcs_canonical_bytes(manifest);
  EXPECT_TRUE(canonical.starts_with(R"({"contract":"trace_summary_extraction","fields":[{)"));
  EXPECT_TRUE(canonical.ends_with(R"(}],"version":1})"));
  // A SHA-256 digest is 32 bytes, hence 64 hex digits.
  const std::string digest = extraction_manifest_sha256();
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest, extraction_manifest_sha256());
  EXPECT_EQ(digest, records::contract_manifest_digest(manifest, "x"));
  // Reordering two entries is a different contract.
  Value swapped = manifest;
  // A reference into the copy, so the swap changes what is hashed next. Canonical JSON sorts
  // object keys but keeps array order.
  auto& fields = swapped.as_object().find("fields")->as_array();
  std::swap(fields[0], fields[1]);
  EXPECT_NE(records::contract_manifest_digest(swapped, "x"), digest);
}

}  // namespace
}  // namespace fenra::store
