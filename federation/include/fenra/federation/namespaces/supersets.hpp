#pragma once

// The namespace supersets manifest: a built-in JSON document (data/namespace_supersets.json,
// made by tools/gen_namespace_supersets.py) holding a design record per dimension family
// pattern ("trust:*", "licensure:{authority_id}"). The running node takes three things from
// it: its version, the set of family patterns (the keys of `families`), and the shape check of
// its typed view. Beside it, compiled in, the load-bearing predicate each family declares.
//
// Two views, each parsed from the whole text at first use under a one-time guard (concurrent
// first callers wait for the one build; later reads take no lock): the typed view and the
// document view. A text that does not read as expected is a fault of the build: the view's build
// throws NamespaceRegistryFault with a message naming the document, stays unbuilt, and the next
// call fails alike. The build_* functions are the same builds over any text, for tests.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/namespaces/registry.hpp"

namespace fenra::federation::namespaces {

// The built-in text (generated source).
extern const std::string_view kNamespaceSupersetsText;

struct MetaSources {
  std::string namespace_registry;  // provenance note of the registry the manifest follows
  std::string constitution_rev;
};

struct Meta {
  std::string manifest_version;
  MetaSources sources;
};

struct FieldProcessorRow {
  std::string field;
  std::optional<std::string> typing;
  std::optional<std::string> owner_component;
  std::optional<std::string> processor;
  std::optional<std::vector<std::string>> processors_all;
  std::optional<std::string> asymmetry_kind;
  std::optional<std::string> asymmetry_note;
};

struct FreshnessFloorSpec {
  std::string canonical_field;
  std::string merge_rule;
  std::optional<std::vector<std::string>> signer_forms;
  std::optional<std::string> admission_guard;
  std::optional<std::string> coalescing;
};

// The typed view: the three sections the node reads; every other member is skipped unread.
struct RawManifest {
  Meta meta;
  std::vector<FieldProcessorRow> field_processor_matrix;
  FreshnessFloorSpec freshness_floor;
};

const RawManifest& supersets_manifest();
// The typed view's `_meta.manifest_version`.
const std::string& namespace_manifest_version();
// The whole document as a JSON value.
const base::json::Value& supersets_document();

// The keys of the document's `families`, ascending byte order, borrowed from the document view;
// built anew at each call. Empty when `families` is not an object; throws NamespaceRegistryFault
// when the document has no top-level `families`.
std::vector<std::string_view> supersets_family_prefixes();

// The load-bearing predicate a family pattern declares: "always", "retained_replication" or
// "undeclared", with its reason.
struct LoadBearingPredicate {
  std::string_view predicate;
  std::string_view reason;
};
// The row whose family pattern equals `family` byte for byte; none for any other text.
std::optional<LoadBearingPredicate> declared_load_bearing_predicate(std::string_view family);

RawManifest build_supersets_manifest(std::string_view text);
base::json::Value build_supersets_document(std::string_view text);
std::vector<std::string_view> family_prefixes_of(const base::json::Value& document);

}  // namespace fenra::federation::namespaces
