/*
 * Pins the texts of two lookup error types whose factories set a kind and a detail. The display
 * text from what() carries the detail as it is, debug_text() quotes and escapes it on one line,
 * and debug_text(true) spreads the same content over indented lines. Texts are compared whole, so
 * spaces, line breaks and trailing commas all count.
 */
#include "fenra/records/store_lookup_errors.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fenra::records {
namespace {

TEST(StoreLookupErrors, KeyLookupDisplayAndDebug) {
  // An empty detail is still printed: the display text keeps its prefix with the trailing space,
  // and the debug text shows an empty pair of quotes.
  const struct {
    KeyLookupError error;
    KeyLookupError::Kind kind;
    const char* display;
    const char* debug;
    const char* alternate;
  } cases[] = {
      {KeyLookupError::key_id_not_found("k-1"), KeyLookupError::Kind::KeyIdNotFound,
       "key_id not found: k-1", R"(KeyIdNotFound("k-1"))", "KeyIdNotFound(\n    \"k-1\",\n)"},
      {KeyLookupError::key_id_not_found(""), KeyLookupError::Kind::KeyIdNotFound,
       "key_id not found: ", R"(KeyIdNotFound(""))", "KeyIdNotFound(\n    \"\",\n)"},
      // Debug escapes what display shows as it is.
      {KeyLookupError::backend("db \"down\"\n"), KeyLookupError::Kind::Backend,
       "backend: db \"down\"\n", R"(Backend("db \"down\"\n"))",
       "Backend(\n    \"db \\\"down\\\"\\n\",\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_STREQ(c.error.what(), c.display);
    EXPECT_EQ(c.error.debug_text(), c.debug);
    EXPECT_EQ(c.error.debug_text(true), c.alternate);
  }
}

TEST(StoreLookupErrors, ChunkStoreDebugNamesTheChunk) {
  const ChunkStoreError mismatch = ChunkStoreError::mismatch("ab12");
  EXPECT_EQ(mismatch.kind(), ChunkStoreError::Kind::Mismatch);
  EXPECT_EQ(mismatch.detail(), "ab12");
  // Mismatch prints its detail as a named field in braces, Backend as an unnamed one in
  // parentheses.
  EXPECT_EQ(mismatch.debug_text(), R"(Mismatch { chunk_sha: "ab12" })");
  EXPECT_EQ(mismatch.debug_text(true), "Mismatch {\n    chunk_sha: \"ab12\",\n}");
  EXPECT_STREQ(mismatch.what(), "chunk mismatch: chunk_sha=ab12");

  const ChunkStoreError backend = ChunkStoreError::backend("disk full");
  EXPECT_EQ(backend.kind(), ChunkStoreError::Kind::Backend);
  EXPECT_EQ(backend.debug_text(), R"(Backend("disk full"))");
  EXPECT_EQ(backend.debug_text(true), "Backend(\n    \"disk full\",\n)");
  EXPECT_STREQ(backend.what(), "backend: disk full");
}

}  // namespace
}  // namespace fenra::records
