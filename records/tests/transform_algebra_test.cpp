/*
 * Runs the transform algebra through JSON text: an input is parsed, one opcode or a chain of them
 * is applied, and the compact result or the refusal's message is compared. Tables cover each
 * opcode on ordinary, boundary and wrongly typed input, with a separate table for path removal.
 * Further tests cover the warning for protected root members, the passing of values along a chain,
 * and the helpers that read numbers and scalars. The last ones tie the order of the variants to
 * the manifest.
 */
#include "fenra/records/transform_algebra.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"

namespace fenra::records {
namespace {

namespace op = transform_op;
using base::json::Value;

// Mixes a string, a number and a nested object, so a path can hit, miss, or try to pass through a
// scalar.
constexpr std::string_view kSample = R"({"s":"abcdef","n":42,"nest":{"x":1}})";

struct Case {
  std::string name;
  TransformOp transform;
  std::string input;     // JSON text
  std::string expected;  // compact JSON of the result, or the refusal's text
};

// Turns a refusal into its message so that successes and refusals fit in one table. Only
// TransformError is caught; a parse error in a row's input would escape and fail the test.
std::string run(const TransformOp& transform, const std::string& input) {
  try {
    // Comparing written text instead of values keeps differences such as 42.0 against 42 visible.
    return base::json::write_compact(apply_transform(transform, base::json::parse(input)));
  } catch (const TransformError& error) {
    return error.what();
  }
}

// Bucket returns how many edges are less than or equal to the value, so the edges need no sorting:
// with 0 and 10, the value 10 gives 2 and 9.99 gives 1. Comparisons with NaN are false, so 5
// against 10, NaN and 0 counts only the 0. The same rule makes in_range false when a bound is NaN.
// Timestamps take part as Unix seconds with their fraction, which is why a quarter second past the
// hour is below a threshold at the half second.
TEST(TransformAlgebra, EachOpcodeGivesItsResultOrItsRefusal) {
  // Opcodes that are declared but not wired refuse with a text that names the opcode and not the
  // input, whichever kind of value they get.
  const std::string not_wired_commit =
      "transform opcode \"commit\" is declared in the closed algebra (validated, arity-checked) "
      "but not yet wired to a live implementation \u2014 runtime-refused by design";
  // Round treats its two input kinds differently. For numbers the precision counts decimals, and
  // the result keeps a fraction, so 42 at 1 becomes 42.0. For timestamps a higher precision is
  // coarser: 05.9 seconds becomes 05 at 0 and 10 at 1, while 40 collapses to the epoch; the output
  // is in UTC. Concat takes exactly two scalars, keeps a number's source text (1.50 stays 1.50)
  // and adds nothing for null, so null and true joined by a dash give -true.
  const std::vector<Case> cases = {
      // Characters are Unicode scalar values, never bytes.
      {"truncate counts characters", op::Truncate{3}, R"("héllo wörld")", R"("hél")"},
      {"truncate of a short array keeps it", op::Truncate{10}, "[1,2,3]", "[1,2,3]"},
      {"truncate of an array", op::Truncate{2}, R"([1,"b",3])", R"([1,"b"])"},
      {"truncate of an object", op::Truncate{1}, "{}",
       "transform input type mismatch: expected string|bytes(array), got object"},
      {"prefix", op::Prefix{2}, R"("ab€cd")", R"("ab")"},
      {"prefix past the end", op::Prefix{9}, R"("ab")", R"("ab")"},
      {"prefix of a number", op::Prefix{2}, "5",
       "transform input type mismatch: expected string, got number"},
      {"suffix", op::Suffix{2}, R"("abcdef")", R"("ef")"},
      {"suffix counts characters", op::Suffix{2}, R"("añö")", R"("ñö")"},
      {"suffix of a short string", op::Suffix{6}, R"("abc")", R"("abc")"},
      {"suffix of an array", op::Suffix{1}, "[]",
       "transform input type mismatch: expected string, got array"},
      {"bucket above every edge", op::Bucket{{0.0, 10.0}}, "42", "2"},
      {"bucket on an edge", op::Bucket{{0.0, 10.0}}, "10", "2"},
      {"bucket between edges", op::Bucket{{0.0, 10.0}}, "9.99", "1"},
      {"bucket below every edge", op::Bucket{{0.0, 10.0}}, "-1", "0"},
      {"bucket edges unsorted, NaN never counted",
       op::Bucket{{10.0, std::nan(""), 0.0}}, "5", "1"},
      {"bucket of a timestamp uses its Unix seconds",
       op::Bucket{{1767225599.0, 1767225600.0, 1767225600.5}}, R"("2026-01-01T00:00:00Z")", "2"},
      {"bucket of an unparseable string", op::Bucket{{0.0}}, R"("soon")",
       "transform input type mismatch: expected number|timestamp(rfc3339), got unparseable "
       "string"},
      {"bucket of a boolean", op::Bucket{{0.0}}, "true",
       "transform input type mismatch: expected number|timestamp, got bool"},
      {"round a number", op::Round{2}, "3.14159", "3.14"},
      {"round keeps a fraction on an integral result", op::Round{1}, "42", "42.0"},
      {"round halves away from zero", op::Round{0}, "-2.5", "-3.0"},
      {"round of a large number keeps its exponent form", op::Round{0}, "1E22", "1e22"},
      {"round to a negative zero", op::Round{2}, "-0.001", "-0.0"},
      {"round to a precision that overflows", op::Round{400}, "1.5",
       "transform input malformed: round: 1.5 at precision 400 produced a non-finite number"},
      {"round a timestamp, half away from zero", op::Round{1}, R"("2026-07-27T00:00:05.9Z")",
       R"("2026-07-27T00:00:10Z")"},
      {"round a timestamp with an offset to whole seconds", op::Round{0},
       R"("2026-07-27T00:00:05.9+02:00")", R"("2026-07-26T22:00:05Z")"},
      {"round a timestamp at a huge precision gives the epoch", op::Round{40},
       R"("2026-07-27T00:00:05Z")", R"("1970-01-01T00:00:00Z")"},
      {"round a non-timestamp", op::Round{1}, R"("yesterday")",
       "transform input malformed: round: yesterday is not a valid RFC3339 timestamp: premature "
       "end of input"},
      {"round null", op::Round{1}, "null",
       "transform input type mismatch: expected number|timestamp, got null"},
      {"round an object", op::Round{1}, "{}",
       "transform input type mismatch: expected number|timestamp, got object"},
      {"concat text and number", op::Concat{"-"}, R"(["a",1])", R"("a-1")"},
      {"concat null and bool", op::Concat{"-"}, "[null,true]", R"("-true")"},
      {"concat keeps the number's text", op::Concat{""}, "[1.50,false]", R"("1.50false")"},
      {"concat of one element", op::Concat{"-"}, R"(["a"])",
       "transform input malformed: concat requires an array of exactly 2 elements, got 1"},
      {"concat of a string", op::Concat{"-"}, R"("ab")",
       "transform input type mismatch: expected array of exactly 2 scalars, got string"},
      {"concat of a nested element", op::Concat{"-"}, R"(["a",[1]])",
       "transform input type mismatch: expected scalar (string|number|bool|null), got array"},
      {"redact without a placeholder", op::Redact{std::nullopt}, R"({"a":1})", "null"},
      {"redact with a placeholder", op::Redact{"***"}, "7", R"("***")"},
      {"salted hash", op::SaltedHash{"s1"}, R"("abc")",
       R"("66ef140339424503a7823ccfd686f40ecbaebcc32057651809d363b100d08929")"},
      {"salted hash of a number", op::SaltedHash{"s1"}, "1",
       "transform input type mismatch: expected string, got number"},
      {"commit is not wired", op::Commit{}, R"("abc")", not_wired_commit},
      {"nullifier is not wired", op::Nullifier{"e", "s"}, "null",
       "transform opcode \"nullifier\" is declared in the closed algebra (validated, "
       "arity-checked) but not yet wired to a live implementation \u2014 runtime-refused by "
       "design"},
      {"bbs_derive is not wired", op::BbsDerive{}, "{}",
       "transform opcode \"bbs_derive\" is declared in the closed algebra (validated, "
       "arity-checked) but not yet wired to a live implementation \u2014 runtime-refused by "
       "design"},
      {"gte on the threshold", op::Gte{18}, "18", "true"},
      {"gte below", op::Gte{18}, "17.9", "false"},
      {"lt on the threshold", op::Lt{18}, "18", "false"},
      {"lt of a timestamp", op::Lt{1767225600.5}, R"("2026-01-01T00:00:00.25Z")", "true"},
      {"in_range includes both bounds", op::InRange{0, 100}, "100", "true"},
      {"in_range low bound", op::InRange{0, 100}, "0", "true"},
      {"in_range outside", op::InRange{0, 100}, "100.5", "false"},
      {"in_range with a NaN bound", op::InRange{std::nan(""), 100}, "5", "false"},
      {"gte of a number beyond a double", op::Gte{0}, "1e400",
       "transform input malformed: number 1e400 is not representable as a finite 64-bit float"},
      {"lt of an array", op::Lt{1}, "[1]",
       "transform input type mismatch: expected number|timestamp, got array"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.transform, c.input), c.expected) << c.name;
  }
}

TEST(TransformAlgebra, StripFieldRemovesWhatThePathNames) {
  const std::vector<Case> cases = {
      {"nested member", op::StripField{"/nest/x"}, std::string(kSample),
       R"({"s":"abcdef","n":42,"nest":{}})"},
      {"absent path is a no-op", op::StripField{"/nested/x"}, std::string(kSample),
       std::string(kSample)},
      {"only slashes", op::StripField{"/"}, std::string(kSample), std::string(kSample)},
      {"below a protected member", op::StripField{"/trace_id/inner"},
       R"({"trace_id":{"inner":1,"keep":2}})", R"({"trace_id":{"keep":2}})"},
      {"every element's member", op::StripField{"/items/*/prompt"},
       R"({"items":[{"prompt":"a","k":1},{"prompt":"b"},3]})", R"({"items":[{"k":1},{},3]})"},
      {"an index with a plus sign", op::StripField{"/items/+1"}, R"({"items":[1,2,3]})",
       R"({"items":[1,3]})"},
      {"an index past the end", op::StripField{"/items/3"}, R"({"items":[1,2,3]})",
       R"({"items":[1,2,3]})"},
      {"an index that overflows", op::StripField{"/items/18446744073709551616"},
       R"({"items":[1,2,3]})", R"({"items":[1,2,3]})"},
      {"every member", op::StripField{"m/*"}, R"({"m":{"a":1,"b":2},"z":0})",
       R"({"m":{},"z":0})"},
      {"every element", op::StripField{"a/*"}, R"({"a":[1,2]})", R"({"a":[]})"},
      {"segments taken literally", op::StripField{"/a~1b"}, R"({"a/b":1,"a~1b":2})",
       R"({"a/b":1})"},
      {"through a scalar", op::StripField{"/s/x"}, std::string(kSample), std::string(kSample)},
      {"on a non-object", op::StripField{"/a"}, "[1]", "[1]"},
  };
  // Text comparison also shows that the remaining members keep their order.
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.transform, c.input), c.expected) << c.name;
  }
}

TEST(TransformAlgebra, StripFieldOfAProtectedRootMemberIsALoggedNoOp) {
  // The capture must exist before the first transform runs, or the warning would not be among its
  // events.
  base::log::Capture capture;
  const Value input = base::json::parse(R"({"trace_id":"t","dimension":"d","other":1})");
  // The extra slashes drop out before the protection check, so this path still counts as the root
  // member trace_id. The warning below carries both the path as given and the name found.
  EXPECT_EQ(apply_transform(op::StripField{"//trace_id/"}, input), input);
  EXPECT_EQ(base::json::write_compact(apply_transform(op::StripField{"/other"}, input)),
            R"({"trace_id":"t","dimension":"d"})");
  const std::vector<base::log::Event> events = capture.events();
  // Exactly one event: removing the unprotected member logged nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kWarn);
  EXPECT_EQ(events[0].target, "fenra_persist::federation::transform");
  EXPECT_EQ(events[0].message, "transform::strip_field: refusing to strip a protected root member");
  EXPECT_EQ(events[0].fields,
            (std::vector<base::log::EventField>{{"path", "//trace_id/"}, {"member", "trace_id"}}));
}

TEST(TransformAlgebra, AChainFeedsEachResultOnAndStopsAtTheFirstRefusal) {
  const Value input("abcdef");
  // Prefix cuts "abcdef" to "abc", so the chain must equal hashing "abc" directly. Had the second
  // step received the original input, the hashes would differ.
  const std::vector<TransformOp> hashed = {op::Prefix{3}, op::SaltedHash{"s1"}};
  const std::vector<TransformOp> direct = {op::SaltedHash{"s1"}};
  EXPECT_EQ(apply_transforms(hashed, input), apply_transforms(direct, Value("abc")));
  // An empty chain hands the input back unchanged.
  EXPECT_EQ(apply_transforms({}, input), input);

  // Prefix yields "abc", which gte can read neither as a number nor as a timestamp, so it refuses.
  // Redact would accept any value, and reaching it would hide the refusal behind "x".
  const std::vector<TransformOp> refused = {op::Prefix{3}, op::Gte{1}, op::Redact{"x"}};
  try {
    (void)apply_transforms(refused, input);
    // Reached only when nothing was thrown; it records the failure and leaves the test.
    FAIL() << "the chain should refuse";
  } catch (const TransformError& error) {
    EXPECT_EQ(error.kind(), TransformError::Kind::TypeMismatch);
    EXPECT_EQ(error.expected(), "number|timestamp(rfc3339)");
    EXPECT_EQ(error.got(), "unparseable string");
  }
  // The intermediate "abc" was never written back into the caller's value.
  EXPECT_EQ(input, Value("abcdef"));
}

TEST(TransformAlgebra, BuildingBlocks) {
  // Numbers and timestamps end up on one scale: -2.5e1 reads as -25, and one and a half seconds
  // after the epoch reads as 1.5.
  EXPECT_DOUBLE_EQ(numeric_input(base::json::parse("-2.5e1")), -25.0);
  EXPECT_DOUBLE_EQ(numeric_input(Value("1970-01-01T00:00:01.5Z")), 1.5);
  // The number keeps the spelling it was parsed with instead of being formatted again.
  EXPECT_EQ(scalar_text(base::json::parse("1E3")), "1E3");
  // Null becomes empty text, while an object has no scalar text and is refused below.
  EXPECT_EQ(scalar_text(Value()), "");
  EXPECT_THROW(scalar_text(base::json::parse("{}")), TransformError);
  // One name per variant, in the manifest's order.
  const std::vector<TransformOp> one_of_each = {
      op::Truncate{},   op::Prefix{},     op::Suffix{},     op::Bucket{}, op::Round{},
      op::Concat{},     op::Redact{},     op::StripField{}, op::SaltedHash{}, op::Commit{},
      op::Nullifier{},  op::BbsDerive{},  op::Gte{},        op::Lt{},     op::InRange{}};
  // The variants above and the manifest are matched by position, so a new opcode has to take the
  // same place in both. The size check comes first because the loop indexes the manifest by the
  // variant's position.
  const Value manifest = transform_algebra_manifest();
  const auto& opcodes = manifest.find("opcodes")->as_array();
  ASSERT_EQ(opcodes.size(), one_of_each.size());
  for (std::size_t i = 0; i < one_of_each.size(); ++i) {
    EXPECT_EQ(transform_op_name(one_of_each[i]), opcodes[i].find("op")->as_string());
  }
}

// The check returns nothing to compare; it would report a problem by throwing.
TEST(TransformAlgebra, TotalityCheckReturns) { EXPECT_NO_THROW(check_transform_totality()); }

}  // namespace
}  // namespace fenra::records
