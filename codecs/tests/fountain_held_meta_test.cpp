/*
 * Pins the text form of a held-content record in both directions. One fixed text is compared with
 * what the writer gives and is then read back, so a change in member order or number form shows on
 * either side. The same text, edited by search and replace, supplies the refused inputs, whose
 * errors are compared together with their line and column.
 */
#include "fenra/codecs/fountain_held_meta.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

using records::FountainHeldMeta;
using test_support::error_of;

const std::string kWritten =
    R"({"content_id":"c1","corpus_kind":"docs","pqc_key_id":"pub","original_content_length":)"
    R"(18446744073709551615,"n_source":10,"k_repair":4,"min_viable_symbols":10,"symbol_size":)"
    R"(1024,"held_symbols":12,"content_bytes":12288,"cohort_scope":"public","recoverable":true,)"
    R"("admitted_at":""})";

TEST(FountainHeldMetaCodec, RoundTripsWithAndWithoutCohortScope) {
  FountainHeldMeta meta{"c1",     "docs", "pub", 18446744073709551615u, 10, 4, 10, 1024, 12, 12288,
                        "public", true,   ""};
  EXPECT_EQ(write_fountain_held_meta(meta), kWritten);
  EXPECT_EQ(read_fountain_held_meta_text(kWritten), meta);

  // An unset scope is left out by the writer, while the reader takes both a missing member and an
  // explicit null as unset.
  meta.cohort_scope.reset();
  const std::string without = write_fountain_held_meta(meta);
  EXPECT_EQ(without.find("cohort_scope"), std::string::npos);
  EXPECT_EQ(read_fountain_held_meta_text(without), meta);
  std::string with_null = without;
  with_null.insert(with_null.find(",\"recoverable\""), ",\"cohort_scope\":null");
  EXPECT_EQ(read_fountain_held_meta_text(with_null), meta);
  // The array form: thirteen values, the scope's place kept.
  EXPECT_EQ(read_fountain_held_meta_text(
                R"(["c1","docs","pub",18446744073709551615,10,4,10,1024,12,12288,null,true,""])"),
            meta);
}

TEST(FountainHeldMetaCodec, Refusals) {
  struct Case {
    std::string input;
    const char* error;
  };
  std::string no_admitted = kWritten;
  no_admitted.erase(no_admitted.find(",\"admitted_at\""),
                    std::string(",\"admitted_at\":\"\"").size());
  // 4294967296 is one above the largest u32.
  std::string wide = kWritten;
  wide.replace(wide.find("\"held_symbols\":12"), 17, "\"held_symbols\":4294967296");
  // The columns follow from the texts: the missing field is reported at the closing brace, column
  // 259, the wide number at its last digit, column 201, and the short array at its closing
  // bracket, column 43.
  const Case cases[] = {
      {no_admitted, "missing field `admitted_at` at line 1 column 259"},
      {wide, "invalid value: integer `4294967296`, expected u32 at line 1 column 201"},
      {R"(["c1","docs","pub",1,1,1,1,1,1,1,null,true])",
       "invalid length 12, expected struct FountainHeldMeta with 13 elements at line 1 column 43"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(error_of([&] { read_fountain_held_meta_text(c.input); }), c.error);
  }
}

}  // namespace
}  // namespace fenra::codecs
