#pragma once

// The truthful description of a crossing and the small helpers built around it: `describe`
// derives the nine axes a truthful caller states for a row at a chosen audience;
// `mesh_crossing_of` is the record a completed crossing reports; `sorted_key_set` is the normal
// form in which key-id lists are compared; `axis_mismatch` is the refusal of one misdescribed
// axis. The text forms below render an axis value the way the refusals show it: the variant
// name, members in braces, texts quoted, lists in brackets, instants unquoted.
//
// Pure functions of their arguments; any thread.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/crossing/describe.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/contextual_integrity.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/mesh_crossing.hpp"

namespace fenra::federation::crossing {

// attestation_type_class: fenra/federation/crossing/describe.hpp.

// The variant names as refusal texts show them ("Consent", ..., "Unknown"; "BestEffort",
// "Mandatory").
std::string_view information_type_name(records::InformationType type) noexcept;
std::string_view receive_mode_name(records::ReceiveMode mode) noexcept;

// An instant unquoted in RFC 3339 ending in "Z", with 3, 6 or 9 fractional digits only as the
// nanoseconds need.
std::string instant_text(base::Instant instant);
// `Lifecycle { asserted_at: <instant>, expires_at: Some(<instant>) }` or `... expires_at: None }`.
std::string lifecycle_text(const records::Lifecycle& lifecycle);
// `["a", "b"]`: each text quoted with escapes.
std::string key_list_text(const std::vector<std::string_view>& key_ids);

// The key ids as views, sorted byte-wise ascending with repeats removed.
std::vector<std::string_view> sorted_key_set(const std::vector<std::string>& key_ids);

// The ContextualIntegrityMismatch refusal naming the row's attestation id and the axis; `stated`
// and `carried` are the values already rendered by the caller.
records::FederationError axis_mismatch(const records::Attestation& row, std::string_view axis,
                                       std::string stated, std::string carried);

// describe: fenra/federation/crossing/describe.hpp.

// The record of a completed crossing of `row` at instant `at`. The audience is the row's own
// (SelfOnly when its cohort word or target cannot be read); discoverable is true for audiences
// wider than family; the age is whole milliseconds from asserted_at to `at`, truncated toward
// zero (negative for a row dated after the crossing). Never fails.
records::MeshCrossing mesh_crossing_of(const records::Attestation& row,
                                       records::CrossingCustody custody, base::Instant at);

}  // namespace fenra::federation::crossing
