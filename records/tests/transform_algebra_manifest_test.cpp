/*
 * Pins the published list of transform opcodes and its digest. The first test fixes the order, the
 * status and one complete entry; the second rebuilds the manifest with its top-level members
 * reversed and hashes the canonical form itself. Changing an opcode's name, arity or status
 * changes the digest, so such an edit is visible to whoever compares digests.
 */
#include "fenra/records/transform_algebra.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/crypto/hash.hpp"
#include "test_support.hpp"

namespace fenra::records {
namespace {

using base::json::Object;
using base::json::Value;

TEST(TransformAlgebraManifest, ListsTheFifteenOpcodesInOrderWithTheirStatus) {
  const Value manifest = transform_algebra_manifest();
  const auto& opcodes = manifest.find("opcodes")->as_array();
  ASSERT_EQ(opcodes.size(), 15u);
  std::vector<std::string> names, declared_only;
  for (const Value& opcode : opcodes) {
    // The name is pushed before the status is read, because the next line takes it back from
    // names.back().
    names.push_back(opcode.find("op")->as_string());
    if (opcode.find("status")->as_string() == "declared_only") declared_only.push_back(names.back());
    else EXPECT_EQ(opcode.find("status")->as_string(), "live");
  }
  EXPECT_EQ(names.front(), "truncate");
  EXPECT_EQ(names[7], "strip_field");
  EXPECT_EQ(names.back(), "in_range");
  EXPECT_EQ(declared_only, (std::vector<std::string>{"commit", "nullifier", "bbs_derive"}));
  EXPECT_EQ(base::json::jcs_canonical_bytes(opcodes.back()),
            R"({"arity":3,"input_type":"number,lo,hi","op":"in_range","output_type":"bool","status":"live"})");
}

TEST(TransformAlgebraManifest, DigestIsOfTheCanonicalBytesWhateverTheBuildOrder) {
  const Value manifest = transform_algebra_manifest();
  // The same members built in reverse order hash the same: only the canonical form counts.
  Object reversed;
  const auto& members = manifest.as_object().members();
  // Only the top-level members are reversed; the opcodes array keeps its order, since canonical
  // JSON sorts object members but never array elements.
  for (auto it = members.rbegin(); it != members.rend(); ++it) reversed.set(it->first, it->second);
  const std::string canonical = base::json::jcs_canonical_bytes(Value(std::move(reversed)));
  EXPECT_TRUE(canonical.starts_with(R"({"contract":"transform_algebra","opcodes":[{"arity":1,)"));
  EXPECT_TRUE(canonical.ends_with(R"(],"principle":"STRICTLY TOTAL: named opcodes, fixed arity, no loops, no recursion, no user-defined functions","version":1})"));
  const std::string digest = transform_algebra_manifest_digest();
  // The digest is recomputed here as hex of SHA-256 over the canonical text, without calling the
  // function under test.
  EXPECT_EQ(digest, base::hex_encode(crypto::sha256(test::bytes_of(canonical))));
  EXPECT_EQ(digest, transform_algebra_manifest_digest());
}

}  // namespace
}  // namespace fenra::records
