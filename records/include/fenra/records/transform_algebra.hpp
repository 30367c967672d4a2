#pragma once

// The transform algebra: what a field of a record becomes on an egress path (shortened,
// coarsened, hashed, reduced to a yes/no answer, or a member removed). A closed set of fifteen
// opcodes with fixed arity, no loops, no recursion and no user code, so every transform
// terminates on every input: transforms sit in the admission and serve paths, where one that
// did not return would stall the gate.
//
// The published manifest lists the opcodes with their arity, input and output types and whether
// each is live or declared only. Nodes pin the manifest's digest, so two nodes that advertise the
// same digest transform the same way.
//
// Every function here is pure; the only shared state touched is the logging pipeline (the
// refusal to strip a protected root member is logged).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::records {

// The opcodes with their parameters, in the manifest's order.
namespace transform_op {
struct Truncate { std::uint64_t n = 0; };
struct Prefix { std::uint64_t n = 0; };
struct Suffix { std::uint64_t n = 0; };
struct Bucket { std::vector<double> edges; };
struct Round { std::uint32_t digits = 0; };
struct Concat { std::string separator; };
struct Redact { std::optional<std::string> placeholder; };
struct StripField { std::string path; };  // slash-separated, segments taken literally
struct SaltedHash { std::string salt; };
struct Commit {};                                   // declared only
struct Nullifier { std::string epoch; std::string scope; };  // declared only
struct BbsDerive {};                                // declared only
struct Gte { double threshold = 0; };
struct Lt { double threshold = 0; };
struct InRange { double lo = 0; double hi = 0; };
}  // namespace transform_op

using TransformOp =
    std::variant<transform_op::Truncate, transform_op::Prefix, transform_op::Suffix,
                 transform_op::Bucket, transform_op::Round, transform_op::Concat,
                 transform_op::Redact, transform_op::StripField, transform_op::SaltedHash,
                 transform_op::Commit, transform_op::Nullifier, transform_op::BbsDerive,
                 transform_op::Gte, transform_op::Lt, transform_op::InRange>;

// The opcode's manifest name ("truncate", ..., "in_range").
std::string_view transform_op_name(const TransformOp& op) noexcept;

// The refusal of an opcode. The input it was given is never changed.
class TransformError : public base::Error {
 public:
  enum class Kind { TypeMismatch, Malformed, NotWired };

  // "transform input type mismatch: expected {expected}, got {got}"
  static TransformError type_mismatch(std::string expected, std::string got);
  // "transform input malformed: {message}"
  static TransformError malformed(std::string message);
  // "transform opcode \"{opcode}\" is declared in the closed algebra ... runtime-refused by design"
  // (the name quoted and escaped as the federation error texts quote a name)
  static TransformError not_wired(std::string opcode);

  Kind kind() const noexcept { return kind_; }
  // TypeMismatch: the expected and received type names; Malformed: the message; NotWired: the
  // opcode name in `detail`.
  const std::string& expected() const noexcept { return expected_; }
  const std::string& got() const noexcept { return got_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  TransformError(Kind kind, std::string text) : base::Error(std::move(text)), kind_(kind) {}
  Kind kind_;
  std::string expected_;
  std::string got_;
  std::string detail_;
};

// One opcode applied to `input`; throws TransformError on a refusal.
base::json::Value apply_transform(const TransformOp& op, const base::json::Value& input);

// A chain: each opcode's result feeds the next; the first refusal ends the chain and is thrown
// (no partial result). An empty chain returns a copy of `input`.
base::json::Value apply_transforms(std::span<const TransformOp> ops,
                                   const base::json::Value& input);

// The numeric reading of bucket, gte, lt and in_range: a number as a finite 64-bit float, or an
// RFC 3339 string as its Unix time in seconds (fraction included).
double numeric_input(const base::json::Value& value);

// The text concat joins: "" for null, "true"/"false", a number's decimal text as held, a string
// itself; an array or object is a TypeMismatch.
std::string scalar_text(const base::json::Value& value);

// Removes what `segments` name below `value`, in place: "*" names every element or member, an
// array segment reads as an index (optional "+", decimal digits); an absent key or index
// removes nothing. `segments` must not be empty.
void strip_json_path(base::json::Value& value, std::span<const std::string_view> segments);

// Applies the thirteen runnable opcodes once each to a fixed sample and returns once each has
// returned (results and refusals discarded): the conformance check that the algebra is total.
void check_transform_totality();

// {"contract":"transform_algebra","version":1,"principle":...,"opcodes":[...]}, opcodes in
// their fixed order. A fresh value on every call.
base::json::Value transform_algebra_manifest();

// contract_manifest_digest of the manifest above.
std::string transform_algebra_manifest_digest();

}  // namespace fenra::records
