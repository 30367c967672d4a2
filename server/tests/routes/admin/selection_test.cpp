// The selection of a graded act: how a body reads, how it normalises, and the hash text that
// binds a commit to what was previewed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routes/admin/selection.hpp"
#include "fenra/base/json/reader.hpp"

namespace fenra::server::routes::admin {
namespace {

Selection read(std::string_view text) { return read_selection(base::json::parse(text)); }

SelectionRow row(std::string id) {
  SelectionRow out;
  out.attestation_id = std::move(id);
  return out;
}

TEST(AdminSelection, HashTextOfTheWorkedExample) {
  const Selection s = normalize_selection(
      read(R"({"attestation_type":" holds_bytes ","after":"2025-01-01T00:00:00Z"})"));
  EXPECT_EQ(selection_hash_text(s, {row("b-2"), row("a-1")}),
            "fenra-admin-selection:v1\nattesting=-\nattested=-\ntype=holds_bytes\n"
            "dimension_exact=-\nsubject=-\nafter=2025-01-01T00:00:00+00:00\nbefore=-\n"
            "limit=500\nrows=2\nrow=a-1\nrow=b-2\n");
}

TEST(AdminSelection, NormalisationTrimsSortsAndClamps) {
  const Selection s =
      normalize_selection(read(R"({"attesting_key_id":"   ","dimension_prefixes":["b"," a","a",""],
               "before":"2026-01-01T01:00:00.5+01:00","limit":-5})"));
  EXPECT_FALSE(s.attesting_key_id);
  EXPECT_EQ(s.dimension_prefixes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*s.limit, 1);
  EXPECT_EQ(selection_hash_text(s, {}),
            "fenra-admin-selection:v1\nattesting=-\nattested=-\ntype=-\ndimension_exact=-\n"
            "subject=-\nafter=-\nbefore=2026-01-01T00:00:00.500+00:00\nlimit=1\nprefix=a\n"
            "prefix=b\nrows=0\n");
  for (const auto& [limit, effective] : std::vector<std::pair<std::string, std::int64_t>>{
           {"0", 1}, {"2001", 2000}, {"1999", 1999}}) {
    EXPECT_EQ(*normalize_selection(read(R"({"limit":)" + limit + "}")).limit, effective);
  }
  EXPECT_EQ(*normalize_selection(read("{}")).limit, 500);
}

TEST(AdminSelection, OnlyALimitIsNoPredicate) {
  EXPECT_FALSE(is_predicated(normalize_selection(read(R"({"limit":3,"subject_key_id":" "})"))));
  EXPECT_TRUE(is_predicated(normalize_selection(read(R"({"after":"2026-01-01T00:00:00Z"})"))));
  EXPECT_TRUE(is_predicated(normalize_selection(read(R"([null,null,["k"]])"))));
}

TEST(AdminSelection, MalformedBodiesAreRefusedWithTheReadersSentence) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"limit":1.5})", "limit"},
      {R"({"after":"yesterday"})", "after"},
      {R"({"attested_key_ids":[1]})", "attested_key_ids"},
      {R"([null,null,null,null,null,null,null,null,null,null,null,null])", "at most 11"},
      {R"(7)", "struct Selection"},
  };
  for (const auto& [text, fragment] : cases) {
    try {
      (void)read(text);
      ADD_FAILURE() << text;
    } catch (const SelectionParseError& error) {
      EXPECT_NE(std::string(error.what()).find(fragment), std::string::npos) << error.what();
    }
  }
  EXPECT_THROW(refuse_repeated_members(R"({"limit":1,"x":{"limit":2},"limit":3})", false),
               SelectionParseError);
  EXPECT_NO_THROW(refuse_repeated_members(R"({"x":1,"x":2})", false));
  EXPECT_THROW(refuse_repeated_members(R"({"selection":{"after":null,"after":null}})", true),
               SelectionParseError);
}

}  // namespace
}  // namespace fenra::server::routes::admin
