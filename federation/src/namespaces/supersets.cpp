/*
 * Turns the embedded supersets text into two views, a typed manifest and a raw JSON tree, and
 * keeps a compiled-in table that gives families their load-bearing predicate. The accessors hold
 * each view in a function-local static and fill it through the matching builder, which reports
 * failures as NamespaceRegistryFault. Family prefixes are listed from the raw tree, while
 * predicate lookup reads only the table. A family added to the JSON therefore has no predicate
 * until a row is added here as well.
 */
#include "fenra/federation/namespaces/supersets.hpp"

#include <algorithm>
#include <array>

#include "fenra/base/json/reader.hpp"
#include "namespaces/document_shapes.hpp"

namespace fenra::federation::namespaces {
namespace {

using base::json::Value;
using shapes::ShapeError;
using shapes::ShapeReader;
using shapes::View;

// The first two texts state the expectation that was not met; the builders append ": " and the
// underlying error. The third is thrown on its own.
constexpr std::string_view kTypedFault = "vendored namespace_supersets.json is valid RawManifest";
constexpr std::string_view kDocumentFault = "vendored namespace_supersets.json is valid JSON";
constexpr std::string_view kNoFamilies =
    "namespace_supersets.json carries a top-level families section";

// The views point at string literals, so they stay valid for the whole run however a row is
// copied. The family text is the manifest's pattern, such as "trust:*", not a concrete dimension.
struct PredicateRow {
  std::string_view family;
  std::string_view predicate;
  std::string_view reason;
};

// The load-bearing predicate each family declares, in stored order. Every family here is a key
// of the document's `families`.
constexpr std::array<PredicateRow, 19> kDeclaredPredicates = {{
    {"consent:*", "retained_replication",
     "a consent:replication:v1 grant authorizes our HOLDING of what its subject"
     " peers replicate to us. Load-bearing iff we still hold at least one row"
     " authored by a peer the grant names (`list_attestations_by`); hold nothing"
     " from them and the grant does no work here, whatever its age or its author's"
     " fate. This is the #563 case: 234 grants that reduce to nothing become"
     " legible as `No`. Other consent dimensions resolve Unknown \u2014 their"
     " subject binding is not the peer-set shape"},
    {"trust:*", "always",
     "the trust-root plane: charter (root self-declaration), confers (capability"
     " grant), accepts (the node's own trust edge). `trust:accepts:v1` is the"
     " operator's UN-TRUST lever \u2014 delete that one row and the verdict"
     " collapses \u2014 so it can never be inferred inert; the other two are the"
     " root it points at. DECLARED always, never derived: a predicate that could"
     " compute `No` here is a predicate that could collect the lever"},
    {"trace:*", "undeclared",
     "a trace is retained DATA, not an authorization \u2014 it is the thing a"
     " consent is load-bearing FOR, not a thing with dependents of its own. Its"
     " release is the retention / deletion-window plane's question (#476), not"
     " reference counting's, and answering it here would be a second retention"
     " mechanism with its own schedule \u2014 the two-lists-that-disagree shape"
     " #564 exists to avoid"},
    {"trace_manifest:*", "undeclared",
     "as trace:* \u2014 a manifest is retained data describing a trace, and it"
     " inherits that trace's retention question rather than posing its own"},
    {"trace_summary:*", "undeclared",
     "as trace:* \u2014 a summary is a compaction PRODUCT; #564 stage 4 is the only"
     " stage that may ever create or collect one, and it is out of scope here"},
    {"accord:*", "undeclared",
     "an accord ratification is quorum EVIDENCE that live gates re-derive from"
     " (`verify_accord_family_coscrub`, the m-of-n roster). Proving a particular"
     " ratification unreferenced needs a read of every quorum tally that could cite"
     " it; persist has no such reverse index, and a wrong `No` here would collect a"
     " seat out of a threshold"},
    {"agent_files:{kind}:{platform_or_target}", "undeclared",
     "an artifact-distribution claim is load-bearing iff we still serve or hold the"
     " artifact it names; persist holds no artifact index to join against \u2014"
     " the fountain/blob plane answers holdings for content it stores, and these"
     " rows point outside it"},
    {"bond_posted:{currency}", "undeclared",
     "a posted bond is collateral a slashing verdict may cite. Nothing here can see"
     " which verdict processes are open, and evidence that may be cited is"
     " load-bearing until the process closes"},
    {"capacity:incompleteness_awareness", "undeclared",
     "a capacity claim feeds composed verdicts (`resolve_scores`) whose candidate"
     " sets are computed at READ time; there is no stored reverse edge from a"
     " verdict to the claims it weighed, so no read proves this claim unweighed"},
    {"capacity:sustained_coherence", "undeclared",
     "as capacity:incompleteness_awareness \u2014 composed at read time, no stored"
     " reverse edge from verdict to inputs"},
    {"credits:{domain}:{language}:{subject}", "undeclared",
     "a credit is an input to contribution accounting that lives downstream;"
     " persist stores the claim but not the ledger that spends it, so it cannot see"
     " whether the credit is still counted"},
    {"dma:pdma:*", "undeclared",
     "a principled-decision record is deliberation evidence a review may cite; same"
     " shape as accord:* \u2014 citable-until-closed, with no reverse index of open"
     " reviews"},
    {"health:liveness:{version}", "undeclared",
     "a liveness claim is consumed by peer-selection at read time. #561's transit"
     " eligibility resolves hop candidates live rather than storing a resolved"
     " route set, so there is no stored dependent to count"},
    {"licensure:{authority_id}", "undeclared",
     "a licence underwrites partner records and role grants elsewhere in the"
     " corpus; persist holds `partner_records` but no join from a partner row back"
     " to the licensure claim that authorized it"},
    {"locality:decision:{scale}", "undeclared",
     "a locality decision scopes where a later decision may be taken; the"
     " dependents are future decisions, which by definition are not rows we can"
     " count"},
    {"moderation_track_record:{community_key_id}", "undeclared",
     "a track record is input to a moderation-authority walk performed at read time"
     " (#527's named_moderator gate), leaving no stored dependent"},
    {"partner_role:{role}", "undeclared",
     "a partner role confers operational capability whose walks resolve live; the"
     " capability-walk predicate that would answer this is the `delegates_to` one,"
     " and these rows are not delegation edges"},
    {"prohibited:{category}", "undeclared",
     "a prohibition is a NEGATIVE authorization: its work is refusing things, so it"
     " has no positive dependents to count and a reference-count reading of it"
     " would be exactly backwards. It needs a predicate shaped for denials, which"
     " stage 1 does not define"},
    {"watchlist:{id}", "undeclared",
     "as prohibited:{category} \u2014 a watchlist entry earns its keep by matching"
     " things that may never arrive; absence of dependents is not absence of duty"},
}};

// Tests for the member before reading it, so that a list the document leaves out comes back as
// nullopt and stays distinct from a list that was given.
std::optional<std::vector<std::string>> optional_texts(const ShapeReader& reader,
                                                       std::string_view key) {
  if (reader.member(key, false) == nullptr) return std::nullopt;
  return reader.texts(key);
}

// Only `field` is read through the plain text reader; the other members go through optional
// readers, so a row may leave them out. Every row is read under the same label, which carries no
// row index.
FieldProcessorRow read_field_row(const Value& value) {
  const ShapeReader r(value, "field_processor_matrix[]");
  FieldProcessorRow row;
  row.field = r.text("field");
  row.typing = r.optional_text("typing");
  row.owner_component = r.optional_text("owner_component");
  row.processor = r.optional_text("processor");
  row.processors_all = optional_texts(r, "processors_all");
  row.asymmetry_kind = r.optional_text("asymmetry_kind");
  row.asymmetry_note = r.optional_text("asymmetry_note");
  return row;
}

}  // namespace

// Works in two passes over the same text: the first walks the raw input for repeated keys, and
// only then is a tree parsed and its members copied out. The whole body sits inside the try, so a
// syntax error, a repeated key and a wrong shape all reach the caller as one exception type, with
// the original message kept after the prefix.
RawManifest build_supersets_manifest(std::string_view text) {
  try {
    base::json::Reader reader(text);
    shapes::refuse_repeated_keys(reader);
    reader.finish();
    const Value document = base::json::parse(text);
    const ShapeReader top(document, "manifest");
    RawManifest out;
    // The result of a required lookup is dereferenced at once, here and for `sources`, the matrix
    // and the freshness floor. This relies on the `true` argument making the reader throw instead
    // of returning null; a member that may be absent has to go through the optional readers.
    const ShapeReader meta(*top.member("_meta", true), "_meta");
    out.meta.manifest_version = meta.text("manifest_version");
    const ShapeReader sources(*meta.member("sources", true), "_meta.sources");
    out.meta.sources.namespace_registry = sources.text("namespace_registry");
    out.meta.sources.constitution_rev = sources.text("constitution_rev");
    for (const Value& row : *top.array("field_processor_matrix", true))
      out.field_processor_matrix.push_back(read_field_row(row));
    const ShapeReader floor(*top.member("freshness_floor", true), "freshness_floor");
    out.freshness_floor.canonical_field = floor.text("canonical_field");
    out.freshness_floor.merge_rule = floor.text("merge_rule");
    out.freshness_floor.signer_forms = optional_texts(floor, "signer_forms");
    out.freshness_floor.admission_guard = floor.optional_text("admission_guard");
    out.freshness_floor.coalescing = floor.optional_text("coalescing");
    return out;
  } catch (const std::exception& error) {
    throw NamespaceRegistryFault(std::string(kTypedFault) + ": " + error.what());
  }
}

// Checks JSON syntax only, with neither the repeated-key pass nor the shape checks of the typed
// builder. The result may be any JSON value, which is why family_prefixes_of tests for an object
// before it looks inside.
Value build_supersets_document(std::string_view text) {
  try {
    return base::json::parse(text);
  } catch (const std::exception& error) {
    throw NamespaceRegistryFault(std::string(kDocumentFault) + ": " + error.what());
  }
}

// A document without `families`, or one that is not an object, throws; a `families` member that is
// present but not an object gives an empty list instead. The returned views refer to the
// document's own key strings, so the document must outlive them, and a temporary must not be
// passed if the result is kept.
std::vector<std::string_view> family_prefixes_of(const Value& document) {
  const Value* families = document.is_object() ? document.find("families") : nullptr;
  if (families == nullptr) throw NamespaceRegistryFault(std::string(kNoFamilies));
  std::vector<std::string_view> keys;
  if (!families->is_object()) return keys;
  for (const auto& member : families->as_object().members()) keys.emplace_back(member.first);
  // Sorting makes the result independent of the order in which the document stores its keys, so
  // "accord:*" comes before "trust:*" wherever each one stands.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The static view keeps the manifest alive after the call, so callers may hold on to the
// reference. A text that fails to build surfaces here as NamespaceRegistryFault, at the point of
// use and not at program start.
const RawManifest& supersets_manifest() {
  static View<RawManifest> view;
  return view.get([] { return build_supersets_manifest(kNamespaceSupersetsText); });
}

// Goes through the typed manifest, so asking for the version can trigger the build and throw like
// supersets_manifest() does.
const std::string& namespace_manifest_version() {
  return supersets_manifest().meta.manifest_version;
}

// Held apart from the typed manifest: a text that is valid JSON but has the wrong shape still
// loads here, while supersets_manifest() throws for it.
const Value& supersets_document() {
  static View<Value> view;
  return view.get([] { return build_supersets_document(kNamespaceSupersetsText); });
}

// The views remain valid after the return because the document behind them lives in a static.
std::vector<std::string_view> supersets_family_prefixes() {
  return family_prefixes_of(supersets_document());
}

// Compares the family text exactly and does no pattern matching: "consent:*" is found, but
// "consent:replication:v1" is not, so the caller must resolve a dimension to its family first.
// nullopt means the table has no row for the family, which differs from a row whose predicate is
// "undeclared" and which carries a reason to show.
std::optional<LoadBearingPredicate> declared_load_bearing_predicate(std::string_view family) {
  for (const PredicateRow& row : kDeclaredPredicates)
    if (row.family == family) return LoadBearingPredicate{row.predicate, row.reason};
  return std::nullopt;
}

}  // namespace fenra::federation::namespaces
