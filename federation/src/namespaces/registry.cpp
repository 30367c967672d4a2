/*
 * Parses the registry manifest text into the family table, the sorted list of family heads, the
 * row types and the compiled carrier patterns. The build functions take their input as arguments,
 * and the registry_ accessors wrap them in views built at first use. Heads are derived from the
 * family view and patterns from the row-types view, so asking for one may build the other first.
 * The family and row-types views each parse the text themselves. Shape and parse errors surface as
 * NamespaceRegistryFault.
 */
#include "fenra/federation/namespaces/registry.hpp"

#include <algorithm>
#include <stdexcept>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "namespaces/document_shapes.hpp"

namespace fenra::federation::namespaces {
namespace {

using base::json::Value;
using shapes::refuse_repeated_keys;
using shapes::ShapeError;
using shapes::ShapeReader;
using shapes::View;

constexpr std::string_view kParseFault = "vendored namespace_registry.json is valid";

// Accepts plain decimal digits only, so "-1", "2.0" and "1e3" fail. The limit of 19 digits keeps
// std::stoull from overflowing: 9999999999999999999 is still below 2^64 - 1, while some 20-digit
// numbers are not.
std::uint64_t unsigned_member(const ShapeReader& reader, std::string_view key) {
  const Value& value = *reader.member(key, true);
  const std::string* digits = value.is_number() ? &value.as_number().text : nullptr;
  if (digits == nullptr || digits->empty() || digits->size() > 19 ||
      !std::all_of(digits->begin(), digits->end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw ShapeError(reader.where() + ": " + std::string(key) + " is not an unsigned integer");
  return std::stoull(*digits);
}

// A family as the manifest spells it. Class words stay text and the rule's reference may be
// absent; build_family_table resolves both.
struct RawFamily {
  std::string prefix, vr_section, owning_component, description;
  std::optional<std::string> owning_repo;
  std::vector<std::pair<std::string, std::string>> segments;  // (segment, class word)
  std::optional<std::pair<std::string, std::optional<std::string>>> reserved_rule;
};

struct RawRegistry {
  // The count declared in _meta, or the counted size of families[] when the manifest is parsed
  // without keeping its families.
  std::uint64_t n_families = 0;
  std::optional<RowTypes> row_types;
  std::vector<RawFamily> families;
};

// The members read as required are never null after the call, since ShapeReader throws when one is
// missing; that is why the array is dereferenced directly.
RowTypes read_row_types(const Value& value) {
  const ShapeReader r(value, "_meta.row_types");
  RowTypes out;
  out.structural = r.texts("structural");
  for (const Value& c : *r.array("carriers", true)) {
    const ShapeReader cr(c, "_meta.row_types.carriers[]");
    out.carriers.push_back({cr.text("kind"), cr.text("pattern"), cr.text("sample"), cr.text("token")});
  }
  out.refusal = r.text("refusal");
  out.compare = r.text("compare");
  out.vr_ref = r.text("vr_ref");
  return out;
}

RawFamily read_family(const Value& value) {
  const ShapeReader r(value, "families[]");
  RawFamily f;
  f.prefix = r.text("prefix");
  f.vr_section = r.text("vr_section");
  f.owning_component = r.text("owning_component");
  // A missing description becomes an empty string, but an explicit null fails as a non-string.
  // Only vr_ref below accepts null.
  f.description = r.optional_text("description").value_or("");
  f.owning_repo = r.optional_text("owning_repo");
  if (const base::json::Array* segments = r.array("segments", false)) {
    for (const Value& s : *segments) {
      const ShapeReader sr(s, f.prefix + ": segments[]");
      f.segments.emplace_back(sr.text("segment"), sr.text("class"));
    }
  }
  if (const Value* rule = r.member("reserved_rule", false)) {
    const ShapeReader rr(*rule, f.prefix + ": reserved_rule");
    f.reserved_rule.emplace(rr.text("rule"), rr.optional_text("vr_ref", true));
  }
  return f;
}

// The walk for repeated keys must come before base::json::parse, which would silently keep the
// last of them. The catch covers every std::exception from the steps inside, so callers see one
// fault type carrying the original message.
RawRegistry parse_manifest(std::string_view text, bool with_families) {
  try {
    base::json::Reader reader(text);
    refuse_repeated_keys(reader);
    reader.finish();
    // The readers and array references below point into this document, so it has to outlive them;
    // what is returned holds its own strings.
    const Value document = base::json::parse(text);
    const ShapeReader top(document, "manifest");
    RawRegistry out;
    const ShapeReader meta(*top.member("_meta", true), "_meta");
    // The result is dropped on purpose: the call only checks that the member is present and is a
    // string.
    meta.text("vr_version");
    meta.text("source_sha256");
    out.n_families = unsigned_member(meta, "n_families");
    meta.optional_text("private_use_prefix");
    if (const Value* row_types = meta.member("row_types", false))
      out.row_types = read_row_types(*row_types);
    const base::json::Array& families = *top.array("families", true);
    // The row-types view keeps only its own member, but the shape is the whole document's.
    for (const Value& f : families) {
      RawFamily family = read_family(f);
      if (with_families) out.families.push_back(std::move(family));
    }
    if (!with_families) out.n_families = families.size();
    return out;
  } catch (const std::exception& error) {
    throw NamespaceRegistryFault(std::string(kParseFault) + ": " + error.what());
  }
}

// Cuts at the first placeholder or wildcard: "transport:{kind}" gives "transport:" and "trace:*"
// gives "trace:". With neither, the cut is npos and the whole prefix is the stem.
std::string stem_of(std::string_view prefix) {
  const std::size_t cut = prefix.find_first_of("{*");
  return std::string(prefix.substr(0, cut));
}

}  // namespace

// Exact, case-sensitive match. For any other word the result is empty, and build_family_table
// leaves that segment out.
std::optional<SegmentClass> segment_class_named(std::string_view name) {
  if (name == "literal") return SegmentClass::literal;
  if (name == "vocab") return SegmentClass::vocab;
  if (name == "external") return SegmentClass::external;
  if (name == "value") return SegmentClass::value;
  if (name == "hex") return SegmentClass::hex;
  if (name == "wildcard") return SegmentClass::wildcard;
  return std::nullopt;
}

// Keeps the colon, so "trace:a:b" gives "trace:". Text without a colon is returned whole. The
// result is a view into the argument and must not outlive it.
std::string_view family_head(std::string_view text) {
  const std::size_t colon = text.find(':');
  return colon == std::string_view::npos ? text : text.substr(0, colon + 1);
}

// The declared count is checked against the array before any row is built, so a truncated or
// hand-edited list fails as a whole.
std::vector<RegistryFamily> build_family_table(std::string_view text) {
  RawRegistry manifest = parse_manifest(text, true);
  if (manifest.families.size() != manifest.n_families) {
    throw NamespaceRegistryFault(
        "manifest self-consistency: families[] != _meta.n_families (" +
        std::to_string(manifest.families.size()) + " != " + std::to_string(manifest.n_families) +
        ")");
  }
  std::vector<RegistryFamily> table;
  table.reserve(manifest.families.size());
  for (RawFamily& raw : manifest.families) {
    RegistryFamily f;
    // The stem and the fallback reference "VR " + vr_section are taken before prefix and
    // vr_section are moved out further down; moving those lines up would leave them reading
    // moved-from strings.
    f.stem = stem_of(raw.prefix);
    for (auto& [segment, word] : raw.segments) {
      if (const std::optional<SegmentClass> c = segment_class_named(word))
        f.segments.push_back({std::move(segment), *c});
    }
    if (raw.reserved_rule) {
      f.reserved_rule = ReservedRule{std::move(raw.reserved_rule->first),
                                     raw.reserved_rule->second.value_or("VR " + raw.vr_section)};
    }
    // 25 is the length of the literal. This test comes first, so a build-manifest family keeps
    // that kind even if its rule is substrate-self-report.
    if (f.stem.size() >= 25 && f.stem.starts_with("provenance:build_manifest"))
      f.emission_kind = EmissionKind::BuildManifest;
    else if (f.reserved_rule && f.reserved_rule->rule == "substrate-self-report")
      f.emission_kind = EmissionKind::SubstrateSelfReport;
    f.prefix = std::move(raw.prefix);
    f.description = std::move(raw.description);
    f.vr_section = std::move(raw.vr_section);
    f.owning_component = std::move(raw.owning_component);
    f.owning_repo = std::move(raw.owning_repo);
    table.push_back(std::move(f));
  }
  // Longest stem first, so a front-to-back scan by stem meets the more specific family before the
  // general one. Equal lengths fall back to the prefix, which keeps the order independent of the
  // manifest's.
  std::sort(table.begin(), table.end(), [](const RegistryFamily& a, const RegistryFamily& b) {
    if (a.stem.size() != b.stem.size()) return a.stem.size() > b.stem.size();
    return a.prefix < b.prefix;
  });
  return table;
}

std::vector<std::string> build_family_heads(std::span<const RegistryFamily> families) {
  std::vector<std::string> heads;
  heads.reserve(families.size());
  for (const RegistryFamily& f : families) heads.emplace_back(family_head(f.prefix));
  // Several families may share a head. Sorting brings equal heads together for std::unique and
  // gives the order the binary search in is_registered_family_head relies on.
  std::sort(heads.begin(), heads.end());
  heads.erase(std::unique(heads.begin(), heads.end()), heads.end());
  return heads;
}

// A manifest without row types gives an empty optional, not a fault. Badly shaped families still
// fail here, but the declared count is not compared.
std::optional<RowTypes> build_row_types(std::string_view text) {
  return parse_manifest(text, false).row_types;
}

// Keeps the manifest's carrier order, which decides the winner when two patterns match the same
// text. Without row types the list is empty.
std::vector<CarrierPattern> build_carrier_patterns(const std::optional<RowTypes>& row_types) {
  std::vector<CarrierPattern> out;
  if (!row_types) return out;
  for (const CarrierRowType& row : row_types->carriers) {
    try {
      out.push_back({WholeTextPattern(strip_anchors(row.pattern)), row});
    } catch (const std::invalid_argument& error) {
      throw NamespaceRegistryFault(std::string("a vendored carrier pattern compiles: ") +
                                   error.what());
    }
  }
  return out;
}

// The span points into a function-local static that is not changed after its build, so callers may
// keep it while the program runs.
std::span<const RegistryFamily> registry_families() {
  static View<std::vector<RegistryFamily>> view;
  return view.get([] { return build_family_table(kNamespaceRegistryText); });
}

std::span<const std::string> registry_family_heads() {
  static View<std::vector<std::string>> view;
  // Runs inside this view's call_once and enters another view's. That works because the flags
  // differ; a build that asked for its own view would wait on itself.
  return view.get([] { return build_family_heads(registry_families()); });
}

// Expects a head with its colon, as family_head returns it. The comparator works on views, so no
// string is built for the lookup.
bool is_registered_family_head(std::string_view text) {
  if (text.empty()) return false;
  const std::span<const std::string> heads = registry_family_heads();
  return std::binary_search(heads.begin(), heads.end(), text,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

const std::optional<RowTypes>& registry_row_types() {
  static View<std::optional<RowTypes>> view;
  return view.get([] { return build_row_types(kNamespaceRegistryText); });
}

std::span<const CarrierPattern> registry_carrier_patterns() {
  static View<std::vector<CarrierPattern>> view;
  return view.get([] { return build_carrier_patterns(registry_row_types()); });
}

}  // namespace fenra::federation::namespaces
