/*
 * The one test walks a table with a row for each refusal factory call, and checks the refusal's
 * kind, token and text against literals. The factories' arguments reappear inside the expected
 * texts, so the table also pins where each detail is placed.
 */
#include "storage_contention_refusal.hpp"

#include <gtest/gtest.h>

namespace fenra::engine {
namespace {

TEST(StorageContentionRefusal, TokensAndTexts) {
  using R = StorageContentionRefusal;
  struct Case {
    R refusal;
    std::string_view token;
    std::string text;
  };
  const Case cases[] = {
      {R::malformed_json("eof"), "storage_contention_malformed_json",
       "storage-contention: malformed JSON (eof)"},
      {R::invalid("no node_id"), "storage_contention_invalid",
       "storage-contention: structural validation failed (no node_id)"},
      {R::malformed_base64("bad pad"), "storage_contention_malformed_base64",
       "storage-contention: malformed base64 (bad pad)"},
      {R::signature_failed(), "storage_contention_signature_failed",
       "storage-contention: bound-hybrid signature did not verify (PQC-mandatory)"},
      // Candidate first, then the installed revision, then the node.
      {R::revision_rollback("node-a", 7, 4), "storage_contention_revision_rollback",
       "storage-contention: anti-rollback \u2014 candidate revision 4 does not supersede "
       "installed revision 7 for node node-a (\u00a7Q B3)"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The row index doubles as the expected kind, counting from 0, so rows must stay in enumerator
    // order: revision_rollback sits in row 4 and must have kind 4.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].refusal.kind), i);
    EXPECT_EQ(cases[i].refusal.token(), cases[i].token);
    EXPECT_EQ(cases[i].refusal.text(), cases[i].text);
  }
}

}  // namespace
}  // namespace fenra::engine
