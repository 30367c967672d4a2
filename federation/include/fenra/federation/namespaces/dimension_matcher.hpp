#pragma once

// The dimension matcher: for one dimension text (trust:charter:v1, accord:invoke:drill:d7:v1),
// the registry family it belongs to, the values its placeholder segments carry, and whether the
// namespace grammar refuses it and for which of five reasons. It applies the registry's
// `_meta.case_rule` (per-segment classes, byte-exact comparison, refusal rather than folding, a
// trailing version segment, reserved stems, a private-use prefix) over its `families`.
//
// A pure function over a rule set compiled once per process from the built-in registry under a
// one-time guard (concurrent first callers wait for one build; later calls read without a
// lock). A registry that breaks the loader's expectations is a build fault: the build throws
// NamespaceRegistryFault and the operation that asked fails. NamespaceMatcher::build compiles
// the rule set of another text, for tests.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace fenra::federation::namespaces {

// In this order; the order is the value's ordinal.
enum class NamespaceRefusal {
  case_malformed,
  family_unregistered,
  missing_version_segment,
  private_use_not_federatable,
  vocab_value_unregistered,
};
// The refusal's key: its name ("case_malformed").
std::string_view refusal_key(NamespaceRefusal refusal);

struct DimensionMatch {
  std::optional<std::string> family;              // the matched registry family prefix
  std::map<std::string, std::string> bindings;    // binding key -> value; keys in byte order
  std::optional<NamespaceRefusal> refusal;        // none: the grammar accepts the dimension
  bool operator==(const DimensionMatch&) const = default;
};

struct ReversibleCapacityMarker {
  enum class Kind { NotMarker, Marker, MalformedValues, DoesNotCanonicalize };
  Kind kind = Kind::NotMarker;
  std::string stem;    // for Marker: up to and including the colon after the family word
  std::string domain;  // for Marker
};

class NamespaceMatcher {
 public:
  // Compiles the rule set of a registry text; throws NamespaceRegistryFault.
  static NamespaceMatcher build(std::string_view registry_text);
  // The rule set of the built-in registry.
  static const NamespaceMatcher& builtin();

  DimensionMatch canonicalize_dimension(std::string_view dimension) const;
  // The refusal's token from the registry's map, or its key when the map lacks it.
  std::string refusal_token_of(NamespaceRefusal refusal) const;
  bool is_version_token(std::string_view text) const;
  std::optional<std::string> trailing_version_segment(std::string_view dimension) const;
  std::optional<std::string> last_unversioned_segment(std::string_view dimension) const;
  // The reserved stem rule (rule, vr_ref) with the longest stem that begins the dimension.
  std::optional<std::pair<std::string, std::string>> reserved_stem_rule_for(
      std::string_view dimension) const;
  ReversibleCapacityMarker reversible_capacity_marker(std::string_view dimension) const;
  // Whether the family prefix is among the version segment's exemptions.
  bool is_version_exempt(std::string_view family_prefix) const;

  struct Rules;

 private:
  explicit NamespaceMatcher(std::shared_ptr<const Rules> rules) : rules_(std::move(rules)) {}
  std::shared_ptr<const Rules> rules_;
};

// The operations over the built-in registry.
DimensionMatch canonicalize_dimension(std::string_view dimension);
std::string refusal_token_of(NamespaceRefusal refusal);
bool is_version_token(std::string_view text);
std::optional<std::string> trailing_version_segment(std::string_view dimension);
std::optional<std::string> last_unversioned_segment(std::string_view dimension);
std::optional<std::pair<std::string, std::string>> reserved_stem_rule_for(
    std::string_view dimension);
ReversibleCapacityMarker reversible_capacity_marker(std::string_view dimension);
bool is_version_exempt(std::string_view family_prefix);

}  // namespace fenra::federation::namespaces
