// The cell layer against an independent implementation of the H3 index: every case of
// tools/vectors/h3_cell_vectors.json (written by tools/vectors/gen_h3_vectors.sh from h3-js) must
// get the same verdict here, and a valid cell the same resolution, base cell and ancestors. The
// file covers every base cell, the deleted branch of each of the twelve pentagons at several
// depths, real cells and indexes with fields out of range.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "geo/h3_cell.hpp"

namespace fenra::federation::geo {
namespace {

base::json::Value load_vectors() {
  const std::string path = std::string(FENRA_SOURCE_ROOT) + "/tools/vectors/h3_cell_vectors.json";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return base::json::parse(text.str());
}

const base::json::Value& member(const base::json::Value& v, std::string_view key) {
  const base::json::Value* found = v.find(key);
  if (found == nullptr) throw std::runtime_error("vector case lacks " + std::string(key));
  return *found;
}

int integer(const base::json::Value& v) { return std::stoi(v.as_number().text); }

std::string hex(std::uint64_t index) {
  char text[17];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(index));
  return text;
}

TEST(H3CellVectorsTest, AgreesWithTheIndependentImplementation) {
  const base::json::Value vectors = load_vectors();
  const base::json::Array& cases = member(vectors, "cases").as_array();
  ASSERT_GT(cases.size(), 500u);
  int valid = 0;
  int refused_on_pentagon = 0;
  for (const base::json::Value& c : cases) {
    const std::string& text = member(c, "cell").as_string();
    const std::string what = member(c, "what").as_string() + " " + text;
    const bool expected = member(c, "valid").as_bool();
    const std::optional<H3Cell> cell = H3Cell::parse(text);
    ASSERT_EQ(cell.has_value(), expected) << what;
    if (!cell) {
      if (member(c, "what").as_string().rfind("pentagon", 0) == 0) ++refused_on_pentagon;
      continue;
    }
    ++valid;
    EXPECT_EQ(hex(cell->index()), text) << what;
    EXPECT_EQ(cell->resolution(), integer(member(c, "resolution"))) << what;
    EXPECT_EQ(cell->base_cell(), integer(member(c, "base_cell"))) << what;
    const base::json::Array& parents = member(c, "parents").as_array();
    ASSERT_EQ(static_cast<int>(parents.size()), cell->resolution() + 1) << what;
    for (int r = 0; r <= cell->resolution(); ++r) {
      const std::optional<H3Cell> parent = cell->ancestor(r);
      ASSERT_TRUE(parent.has_value()) << what << " at " << r;
      EXPECT_EQ(hex(parent->index()), parents[r].as_string()) << what << " at " << r;
      EXPECT_TRUE(parent->contains(*cell)) << what << " at " << r;
    }
  }
  // The file must keep exercising both sides, the deleted pentagon branch included.
  EXPECT_GT(valid, 100);
  EXPECT_GT(refused_on_pentagon, 12);
}

}  // namespace
}  // namespace fenra::federation::geo
