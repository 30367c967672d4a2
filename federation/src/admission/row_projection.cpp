/*
 * Maps a row's kind text, scope word, issuing authority and retraction flag to one Projection
 * value. The kind is reduced to a class by its prefix and the scope to one of four bands, and
 * projection_for combines them. row_projection looks the authority up from the kind text, while
 * classify_scope_crossing takes it as a number and decides the kinds without a dimension by a
 * table of its own. An unrecognised kind or scope is not an error: it lands in the Other class or
 * the Community band.
 */
#include "fenra/federation/admission/row_projection.hpp"

#include <array>
#include <utility>

#include "fenra/federation/namespaces/registry_rules.hpp"

namespace fenra::federation::admission {
namespace {

using namespaces::EmissionKind;

// Moderation, Chat, Session and Duty are told apart here, but projection_for sends them through
// the same default branches as Other.
enum class KindClass {
  Consent,
  Trace,
  Scores,
  Capacity,
  ContentClass,
  Transport,
  Accord,
  Moderation,
  BuildManifest,
  Chat,
  Session,
  Duty,
  Other
};

// A prefix names a class only when at least one more character follows it; the first match in
// this order wins.
KindClass kind_class_of(std::string_view kind) {
  static constexpr std::array<std::pair<std::string_view, KindClass>, 12> kPrefixes = {{
      {"consent:", KindClass::Consent},
      {"trace:", KindClass::Trace},
      {"scores:", KindClass::Scores},
      {"capacity:", KindClass::Capacity},
      {"content_class:", KindClass::ContentClass},
      {"transport:", KindClass::Transport},
      {"accord:", KindClass::Accord},
      {"moderation:", KindClass::Moderation},
      {"provenance:build_manifest:", KindClass::BuildManifest},
      {"chat:", KindClass::Chat},
      {"session:", KindClass::Session},
      {"duty:", KindClass::Duty},
  }};
  for (const auto& [prefix, kind_class] : kPrefixes) {
    // This one kind is matched whole and counts as transport although it lacks the prefix. The
    // test waits for the Transport entry, which is harmless because no earlier prefix matches that
    // text.
    if (kind_class == KindClass::Transport && kind == "system:audit_chain:hash_continuity")
      return KindClass::Transport;
    if (kind.size() > prefix.size() && kind.starts_with(prefix)) return kind_class;
  }
  return KindClass::Other;
}

enum class ScopeBand { Own, Wide, Federation, Community };

// Matching is exact and case-sensitive, so "Self" is an unknown word. The Community fallback keeps
// such a word narrow: in this band a row reaches Global only as a retraction or a structural one.
ScopeBand band_of(std::string_view scope) {
  if (scope == "self" || scope == "family") return ScopeBand::Own;
  if (scope == "species" || scope == "biosphere") return ScopeBand::Wide;
  if (scope == "federation") return ScopeBand::Federation;
  return ScopeBand::Community;  // "community", "affiliations" and every unknown word
}

Projection global_if(bool condition) { return condition ? Projection::Global : Projection::Cohort; }

}  // namespace

// The switch has no default, so a compiler can warn about an enumerator without a text; the last
// return serves a value outside the enumeration.
std::string_view projection_text(Projection projection) {
  switch (projection) {
    case Projection::SelfOwn:
      return "SelfOwn";
    case Projection::Cohort:
      return "Cohort";
    case Projection::Global:
      return "Global";
    case Projection::CapabilityInfraServe:
      return "Capability(InfraServe)";
    case Projection::Subject:
      return "Subject";
  }
  return "Cohort";
}

Projection projection_for(std::string_view kind_text, std::string_view cohort_scope,
                          EmissionKind authority, bool retraction) {
  const KindClass kind = kind_class_of(kind_text);
  const bool build_manifest = authority == EmissionKind::BuildManifest;
  const bool self_report = authority == EmissionKind::SubstrateSelfReport;
  // A retraction is decided before the scope is read, so cohort_scope has no effect on it. For
  // example "consent:x" in scope "self" projects SelfOwn, but its retraction projects Global under
  // any authority.
  if (retraction) {
    switch (kind) {
      case KindClass::Consent:
      case KindClass::Accord:
        return Projection::Global;
      case KindClass::Trace:
        return Projection::CapabilityInfraServe;
      case KindClass::Scores:
        return Projection::Subject;
      case KindClass::Transport:
        return global_if(build_manifest || self_report);
      case KindClass::Capacity:
      case KindClass::ContentClass:
      case KindClass::BuildManifest:
        return global_if(build_manifest);
      default:
        return Projection::Cohort;
    }
  }
  const ScopeBand band = band_of(cohort_scope);
  // This must precede the switch: otherwise a "self" accord would pass the not-Community test
  // below and become Global.
  if (band == ScopeBand::Own) return Projection::SelfOwn;
  switch (kind) {
    case KindClass::Trace:
      // A community trace stays with its owner, which differs from the Cohort that most classes
      // get in that band.
      return band == ScopeBand::Community ? Projection::SelfOwn : Projection::CapabilityInfraServe;
    case KindClass::Scores:
      return Projection::Subject;
    case KindClass::Accord:
      return global_if(band != ScopeBand::Community);
    case KindClass::Transport:
      // The wide band accepts the self-report authority alone. A transport row under the build
      // manifest authority is therefore Cohort in "species" but Global in "federation".
      if (band == ScopeBand::Wide) return global_if(self_report);
      if (band == ScopeBand::Federation) return global_if(build_manifest || self_report);
      return Projection::Cohort;
    case KindClass::BuildManifest:
      return global_if(band != ScopeBand::Community && build_manifest);
    case KindClass::Consent:
    case KindClass::Capacity:
    case KindClass::ContentClass:
      // Unlike a build manifest kind, these three stay Cohort in the wide band even under the
      // build manifest authority.
      return global_if(band == ScopeBand::Federation && build_manifest);
    default:
      return Projection::Cohort;
  }
}

std::string_view projection_name(Projection projection) {
  switch (projection) {
    case Projection::SelfOwn:
      return "self_own";
    case Projection::Cohort:
      return "cohort";
    case Projection::Global:
      return "global";
    case Projection::CapabilityInfraServe:
      return "capability";
    case Projection::Subject:
      return "subject";
  }
  return "cohort";
}

Projection classify_scope_crossing(const ProjectionKind& kind, std::string_view cohort_scope,
                                   std::uint8_t authority_class, bool structural) {
  if (kind.tag == kDimensionKindTag) {
    const EmissionKind authority = authority_class == 1   ? EmissionKind::BuildManifest
                                   : authority_class == 2 ? EmissionKind::SubstrateSelfReport
                                                          : EmissionKind::Other;
    return projection_for(kind.dimension, cohort_scope, authority, structural);
  }
  // Authority class 2 counts only for dimension kinds; for the other tags it yields Cohort here,
  // like any class but 1.
  const Projection wide_if_infra = global_if(authority_class == 1);
  // Structural rows skip the scope, as retractions do in projection_for; tag 0 needs no authority
  // at all.
  if (structural) return kind.tag == 0 ? Projection::Global : wide_if_infra;
  const ScopeBand band = band_of(cohort_scope);
  switch (kind.tag) {
    case 0:
      if (band == ScopeBand::Own) return Projection::SelfOwn;
      return band == ScopeBand::Community ? Projection::Cohort : wide_if_infra;
    case 1:
      if (band == ScopeBand::Own) return Projection::SelfOwn;
      // Tag 1 differs from tag 0 in the wide band: with authority class 1, "species" gives Cohort
      // here and Global there.
      return band == ScopeBand::Federation ? wide_if_infra : Projection::Cohort;
    case 2:
      // Held content never projects self-owned: a holding of "self" content reaches the
      // owner's cohort of devices, which is a roster like any other.
      return band == ScopeBand::Federation ? wide_if_infra : Projection::Cohort;
    default:
      return band == ScopeBand::Own ? Projection::SelfOwn : Projection::Cohort;
  }
}

Projection row_projection(std::string_view kind_text, std::string_view cohort_scope,
                          bool retraction) {
  // The authority is derived from the kind text, so a caller cannot pass one that disagrees with
  // it.
  return projection_for(kind_text, cohort_scope,
                        namespaces::resolve_attestation_row_type(kind_text).second, retraction);
}

}  // namespace fenra::federation::admission
