/*
 * Renders audiences, crossings, placements, key grants and widening outcomes as debug text, and
 * maps an audience to its lowercase scope word. The debug_text overloads turn the alternate flag
 * into a DebugWriter, visit the variant and hand the fields to the writer. Values that also appear
 * inside others have a helper that takes the writer, so that a nested value is laid out in the
 * same form as its parent. Names taken from a table are found by variant index, which ties those
 * tables to the order in which the alternatives are declared.
 */
#include "fenra/records/mesh_crossing.hpp"

#include <array>
#include <iterator>
#include <type_traits>

#include "fenra/base/overloaded.hpp"
#include "fenra/records/debug_writer.hpp"

namespace fenra::records {
namespace {

using debug_detail::DebugWriter;

using base::Overloaded;

// Indexed by Audience::index(), so the entries must stand in the order of the variant's
// alternatives. Reordering the alternatives would still compile but print wrong names.
constexpr std::array<std::string_view, 7> kAudienceNames = {
    "SelfOnly", "Family", "Community", "Affiliations", "Species", "Biosphere", "Federation"};
// Runs parallel to kAudienceNames: index 4 is "Species" there and "species" here. The first entry
// differs by more than case, "SelfOnly" against "self".
constexpr std::array<std::string_view, 7> kCohortWords = {
    "self", "family", "community", "affiliations", "species", "biosphere", "federation"};

// Three alternatives carry a key id and print it as a field. The generic branch takes the rest and
// prints the name alone, so a new alternative with data needs its own branch or its data is
// silently left out.
std::string audience_debug(const DebugWriter& d, const Audience& value) {
  // The variant must hold a value, because index() on a valueless one is variant_npos, far outside
  // the table.
  const std::string_view name = kAudienceNames[value.index()];
  return std::visit(
      Overloaded{
          [&](const audience::Family& v) {
            return d.structure(name, {{"family_key_id", d.text(v.family_key_id)}});
          },
          [&](const audience::Community& v) {
            return d.structure(name, {{"community_key_id", d.text(v.community_key_id)}});
          },
          [&](const audience::Affiliations& v) {
            return d.structure(name, {{"community_key_id", d.text(v.community_key_id)}});
          },
          [&](const auto&) { return std::string(name); },
      },
      value);
}

// There is no generic branch, so a new custody alternative stops the build until it is handled
// here.
std::string custody_debug(const DebugWriter& d, const CrossingCustody& value) {
  return std::visit(
      Overloaded{
          [&](const crossing_custody::ActorSigned&) { return std::string("ActorSigned"); },
          [&](const crossing_custody::ActorSignedNodeCoScrubbed& v) {
            return d.structure("ActorSignedNodeCoScrubbed",
                               {{"cosigned_at", d.text(v.cosigned_at)}});
          },
      },
      value);
}

std::string replicates_debug(const DebugWriter& d, const Replicates& value) {
  return d.structure("Replicates", {{"kinds", d.texts(value.kinds)},
                                    {"discoverable", d.flag(value.discoverable)}});
}

// The helpers render audience, custody and replicates to finished strings with the same writer. In
// the alternate form structure() then indents their continuation lines, so nesting needs no depth
// counter.
std::string crossing_debug(const DebugWriter& d, const MeshCrossing& value) {
  return d.structure("MeshCrossing", {{"attestation_id", d.text(value.attestation_id)},
                                      {"audience", audience_debug(d, value.audience)},
                                      {"custody", custody_debug(d, value.custody)},
                                      {"age_at_crossing_ms", d.number(value.age_at_crossing_ms)},
                                      {"replicates", replicates_debug(d, value.replicates)}});
}

// Used both by the public overload and by emit_debug, where an apply outcome is nested inside an
// emission outcome.
std::string apply_debug(const DebugWriter& d, const TransportDestinationApplyOutcome& value) {
  return std::visit(Overloaded{
                        [](const Inserted&) { return std::string("Inserted"); },
                        [](const Superseded&) { return std::string("Superseded"); },
                        [](const Unchanged&) { return std::string("Unchanged"); },
                        [&](const Refused<std::string>& v) {
                          return d.structure("Refused", {{"reason", d.text(v.reason)}});
                        },
                    },
                    value);
}

// The transport destination's and the key grant's emission outcomes share their variants, in
// the same order, under distinct types.
template <typename Outcome>
std::string emit_debug(const DebugWriter& d, const Outcome& value) {
  // The position in this list is the variant index, so index 1 prints as "Emitted" for both
  // outcome types.
  constexpr std::string_view kNames[] = {"AlreadyCurrent", "Emitted",           "SkippedNoPqc",
                                         "SkippedRetired", "SkippedStaleEpoch", "Deferred"};
  // Catches an alternative added to or removed from either type. It compares counts only, so a
  // changed order has to be matched by hand.
  static_assert(std::variant_size_v<Outcome> == std::size(kNames));
  const std::string_view name = kNames[value.index()];
  return std::visit(
      [&](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // The layout follows from which member the alternative has, which lets one template serve
        // both outcome types without naming their alternatives. The tests run in the order
        // applied, stored, reason, and the first match wins. An alternative with stored equal to 3
        // prints its name with the field stored: 3.
        if constexpr (requires { v.applied; }) {
          return d.tuple(name, {apply_debug(d, v.applied)});
        } else if constexpr (requires { v.stored; }) {
          return d.structure(name, {{"stored", d.number(v.stored)}});
        } else if constexpr (requires { v.reason; }) {
          return d.tuple(name, {d.text(v.reason)});
        } else {
          // An alternative that has data but none of the three known members fails to compile here
          // instead of losing its data in the output.
          static_assert(std::is_empty_v<V>);
          return std::string(name);
        }
      },
      value);
}

}  // namespace

// Like audience_debug, needs an audience that holds a value. The returned view refers to a string
// literal and stays valid after the audience is gone.
std::string_view cohort_scope_word(const Audience& audience) noexcept {
  return kCohortWords[audience.index()];
}

std::string debug_text(const Audience& value, bool alternate) {
  return audience_debug(DebugWriter(alternate), value);
}

std::string debug_text(const CrossingCustody& value, bool alternate) {
  return custody_debug(DebugWriter(alternate), value);
}

std::string debug_text(const Replicates& value, bool alternate) {
  return replicates_debug(DebugWriter(alternate), value);
}

std::string debug_text(const MeshCrossing& value, bool alternate) {
  return crossing_debug(DebugWriter(alternate), value);
}

// The variant holds MeshCrossing itself as one alternative, so the label "Crossed" is added here
// around the text that crossing_debug also produces for a crossing on its own.
std::string debug_text(const MeshCrossingOutcome& value, bool alternate) {
  const DebugWriter d(alternate);
  namespace o = mesh_crossing_outcome;
  return std::visit(
      Overloaded{
          [&](const MeshCrossing& v) { return d.tuple("Crossed", {crossing_debug(d, v)}); },
          [&](const o::AlreadyInMesh& v) {
            return d.structure("AlreadyInMesh", {{"attestation_id", d.text(v.attestation_id)}});
          },
          [&](const o::AlreadyWidened& v) {
            return d.structure("AlreadyWidened",
                               {{"prior_attestation_id", d.text(v.prior_attestation_id)}});
          },
          [&](const o::AwaitingActor& v) {
            return d.structure("AwaitingActor", {{"attestation_id", d.text(v.attestation_id)},
                                                 {"age_ms", d.number(v.age_ms)}});
          },
      },
      value);
}

// AwaitingActor here is a separate type from the one in mesh_crossing_outcome, though both print
// the same name and fields. The text alone does not tell which outcome it came from.
std::string debug_text(const PlacementOutcome& value, bool alternate) {
  const DebugWriter d(alternate);
  namespace o = placement_outcome;
  return std::visit(
      Overloaded{
          [&](const o::Placed& v) {
            return d.structure("Placed", {{"attestation_id", d.text(v.attestation_id)}});
          },
          [&](const o::AlreadyThere&) { return std::string("AlreadyThere"); },
          [&](const o::AwaitingActor& v) {
            return d.structure("AwaitingActor", {{"attestation_id", d.text(v.attestation_id)},
                                                 {"age_ms", d.number(v.age_ms)}});
          },
      },
      value);
}

// Keys with an empty list still prints its key_ids field, so it remains distinguishable from
// Nobody.
std::string debug_text(const DataSubject& value, bool alternate) {
  const DebugWriter d(alternate);
  return std::visit(Overloaded{
                        [&](const data_subject::Keys& v) {
                          return d.structure("Keys", {{"key_ids", d.texts(v.key_ids)}});
                        },
                        [&](const data_subject::Nobody&) { return std::string("Nobody"); },
                    },
                    value);
}

// As with DataSubject, Subjects with an empty list and ProducerOnly give different text.
std::string debug_text(const RevocationAuthority& value, bool alternate) {
  const DebugWriter d(alternate);
  return std::visit(
      Overloaded{
          [&](const revocation_authority::Subjects& v) {
            return d.structure("Subjects", {{"key_ids", d.texts(v.key_ids)}});
          },
          [&](const revocation_authority::ProducerOnly&) { return std::string("ProducerOnly"); },
      },
      value);
}

// The axes share field names: epoch occurs in Epoch and Stream, owner_key_id and cohort_scope in
// Content and Stream. The leading variant name is what tells such output apart.
std::string debug_text(const KeyGrantAxis& value, bool alternate) {
  const DebugWriter d(alternate);
  namespace k = key_grant_axis;
  return std::visit(
      Overloaded{
          [&](const k::Epoch& v) {
            return d.structure("Epoch", {{"community_key_id", d.text(v.community_key_id)},
                                         {"minter_key_id", d.text(v.minter_key_id)},
                                         {"epoch", d.number(v.epoch)}});
          },
          [&](const k::Content& v) {
            return d.structure("Content", {{"at_rest_sha256", d.text(v.at_rest_sha256)},
                                           {"cohort_scope", d.text(v.cohort_scope)},
                                           {"owner_key_id", d.text(v.owner_key_id)}});
          },
          [&](const k::Stream& v) {
            return d.structure("Stream", {{"stream_id", d.text(v.stream_id)},
                                          {"epoch", d.number(v.epoch)},
                                          {"cohort_scope", d.text(v.cohort_scope)},
                                          {"owner_key_id", d.text(v.owner_key_id)}});
          },
      },
      value);
}

std::string debug_text(const TransportDestinationApplyOutcome& value, bool alternate) {
  return apply_debug(DebugWriter(alternate), value);
}

// This overload and the key grant one below instantiate the same template, so both variants must
// keep the order of its name table.
std::string debug_text(const TransportDestinationEmitOutcome& value, bool alternate) {
  return emit_debug(DebugWriter(alternate), value);
}

std::string debug_text(const KeyGrantEmitOutcome& value, bool alternate) {
  return emit_debug(DebugWriter(alternate), value);
}

// Only Community is tested for. A kind added later would print as "Family" until it gets its own
// case.
std::string_view debug_name(GroupKind kind) noexcept {
  return kind == GroupKind::Community ? "Community" : "Family";
}

std::string debug_text(const WideningOutcome& value, bool alternate) {
  const DebugWriter d(alternate);
  namespace w = widening_outcome;
  return std::visit(Overloaded{
                        [&](const w::Widened& v) {
                          // The scope is inserted as the bare enum name, while the key ids go
                          // through d.text like other string data. The role may be absent and so
                          // goes through d.optional.
                          return d.structure("Widened",
                                             {{"scope", std::string(debug_name(v.scope))},
                                              {"group_key_id", d.text(v.group_key_id)},
                                              {"member_key_id", d.text(v.member_key_id)},
                                              {"role", d.optional(v.role)}});
                        },
                        [](const w::AlreadyMember&) { return std::string("AlreadyMember"); },
                        [](const w::NotAnAcceptance&) { return std::string("NotAnAcceptance"); },
                        [](const w::NotOurs&) { return std::string("NotOurs"); },
                    },
                    value);
}

// Keeps the type name around the single value, so that the id is not mistaken for a plain string
// in a log.
std::string debug_text(const HashDatabaseId& value, bool alternate) {
  const DebugWriter d(alternate);
  return d.tuple("HashDatabaseId", {d.text(value.value)});
}

}  // namespace fenra::records
