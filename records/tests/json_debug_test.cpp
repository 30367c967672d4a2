/*
 * Parses small JSON texts and compares what debug_text makes of the parsed value, first on one
 * line and then, with true as the second argument, spread over indented lines.
 */
#include "fenra/records/json_debug.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"

namespace fenra::records {
namespace {

TEST(JsonValueDebug, EachTypePrintsItsVariantNameAndNumbersKeepTheirText) {
  struct Case {
    const char* json;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"null", "Null"},
      {"true", "Bool(true)"},
      {"12.50", "Number(12.50)"},
      {R"("a\"b")", R"(String("a\"b"))"},
      {"[]", "Array []"},
      {"{}", "Object {}"},
      {R"([1,null,{"k":[false]}])", R"(Array [Number(1), Null, Object {"k": Array [Bool(false)]}])"},
      {R"({"z":1,"a":"x"})", R"(Object {"z": Number(1), "a": String("x")})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug_text(base::json::parse(c.json)), c.text) << c.json;
  }
  // In the indented form even Bool's parenthesis opens a level of four spaces, and a comma follows
  // each entry, the last one included.
  EXPECT_EQ(debug_text(base::json::parse(R"({"k":[true]})"), true),
            "Object {\n"
            "    \"k\": Array [\n"
            "        Bool(\n"
            "            true,\n"
            "        ),\n"
            "    ],\n"
            "}");
}

}  // namespace
}  // namespace fenra::records
