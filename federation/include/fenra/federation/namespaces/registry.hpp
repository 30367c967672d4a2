#pragma once

// The namespace registry: the closed catalogue of dimension families, a JSON document compiled
// into the library (data/namespace_registry.json, made by tools/gen_namespace_registry.py). No
// file, setting or peer replaces it at run time.
//
// Its views (the family table, the family heads, the row types and the carrier patterns) are
// each parsed from the whole text at first use, under a one-time guard: concurrent first callers
// wait for one build, later reads are of immutable shared data and take no lock. A text that
// breaks the expected shapes is a fault of the build: the view's build throws
// NamespaceRegistryFault naming the document, stays unbuilt, and the next call fails alike.
//
// The build_* functions are those builds over any text, so a test can hand them a registry of
// its own; the views are the same builds over the built-in text.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/federation/namespaces/whole_text_pattern.hpp"

namespace fenra::federation::namespaces {

// The built-in text (generated source).
extern const std::string_view kNamespaceRegistryText;

// A built-in document the code cannot read as expected; what() names the document.
class NamespaceRegistryFault : public base::Error {
 public:
  using base::Error::Error;
};

// Segment classes in the document's order; names compare exactly.
enum class SegmentClass { literal, vocab, external, value, hex, wildcard };
std::optional<SegmentClass> segment_class_named(std::string_view name);

enum class EmissionKind { BuildManifest, SubstrateSelfReport, Other };

struct ReservedRule {
  std::string rule;
  std::string vr_ref;  // the document's, else "VR " + the family's vr_section
};

struct RegistrySegment {
  std::string segment;
  SegmentClass segment_class;
};

struct RegistryFamily {
  std::string prefix;
  std::string stem;  // prefix up to, not including, its first `{` or `*`
  std::string description;
  std::string vr_section;
  std::string owning_component;
  std::optional<std::string> owning_repo;
  std::vector<RegistrySegment> segments;  // segments of an unknown class are left out
  std::optional<ReservedRule> reserved_rule;
  EmissionKind emission_kind = EmissionKind::Other;
};

struct CarrierRowType {
  std::string kind;
  std::string pattern;
  std::string sample;
  std::string token;
};

struct RowTypes {
  std::vector<std::string> structural;
  std::vector<CarrierRowType> carriers;
  std::string refusal;
  std::string compare;
  std::string vr_ref;
};

struct CarrierPattern {
  WholeTextPattern expression;
  CarrierRowType row;
};

// The text up to and including its first colon; the whole text when it has none.
std::string_view family_head(std::string_view text);

// The family table: every family, longest stem first, equal lengths by prefix byte order.
std::span<const RegistryFamily> registry_families();
// The heads of the family prefixes, ascending byte order, without duplicates.
std::span<const std::string> registry_family_heads();
// False for the empty text; else whether the heads list holds exactly this text.
bool is_registered_family_head(std::string_view text);
// `_meta.row_types`, or nothing when the document has none.
const std::optional<RowTypes>& registry_row_types();
// One whole-text expression per carrier row, in document order; empty without row types.
std::span<const CarrierPattern> registry_carrier_patterns();

std::vector<RegistryFamily> build_family_table(std::string_view text);
std::vector<std::string> build_family_heads(std::span<const RegistryFamily> families);
std::optional<RowTypes> build_row_types(std::string_view text);
std::vector<CarrierPattern> build_carrier_patterns(const std::optional<RowTypes>& row_types);

}  // namespace fenra::federation::namespaces
