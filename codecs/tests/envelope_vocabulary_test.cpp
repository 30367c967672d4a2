#include "fenra/codecs/envelope_vocabulary.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/envelope_core.hpp"

namespace fenra::codecs {
namespace {

using base::json::Object;
using base::json::Value;

TEST(EnvelopeVocabulary, ManifestTextIsCompactKeyOrderedAndItsOwnCanonicalForm) {
  const Value manifest = envelope_vocabulary_manifest();
  const std::string text = base::json::write_compact_sorted(manifest);
  EXPECT_TRUE(text.starts_with(R"({"consent_dimension_prefixes":["consent:state:granted",)"));
  EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos);
  EXPECT_EQ(text, base::json::jcs_canonical_bytes(manifest));
  EXPECT_TRUE(text.ends_with(R"("contract":"attestation_envelope_vocabulary",)"
                             R"("row_members":["attestation_id","attesting_key_id",)"
                             R"("attestation_type","attested_key_id","subject_key_ids",)"
                             R"("cohort_scope","weight"],"universal_paths":["dimension",)"
                             R"("references_attestation_id","scope","pre_rotation_commitment",)"
                             R"("recovers","successor_keys","withdrawal_reason",)"
                             R"("consent_supersedes","delivery_mode","deletion_window","listed",)"
                             R"("media","asserted_at","expires_at","widened_at","row",)"
                             R"("accord_root","attach_window_secs","witness_cadence_secs",)"
                             R"("witness_quorum","attached_head_digest","recovery_commitments"],)"
                             R"("version":1})"))
      << text;
  EXPECT_EQ(envelope_vocabulary_digest().size(), 64u);
}

// The vocabulary names the members the envelope codec reads into its own slots: none of them is
// ever kept as an extra member (most refuse an arbitrary object outright), while a name outside
// the vocabulary is.
TEST(EnvelopeVocabulary, UniversalPathsAreTheCodecsTypedMembers) {
  const Value manifest = envelope_vocabulary_manifest();
  const auto& paths = manifest.find("universal_paths")->as_array();
  ASSERT_EQ(paths.size(), 22u);
  for (const Value& path : paths) {
    Object odd;
    odd.set("zz", 1);
    Object envelope;
    envelope.set(path.as_string(), Value(std::move(odd)));
    try {
      EXPECT_TRUE(read_envelope_core(Value(envelope)).extra.empty()) << path.as_string();
    } catch (const std::exception&) {
    }
  }
  Object envelope;
  envelope.set("foo", Value(Object{}));
  EXPECT_EQ(read_envelope_core(Value(envelope)).extra.size(), 1u);
}

}  // namespace
}  // namespace fenra::codecs
