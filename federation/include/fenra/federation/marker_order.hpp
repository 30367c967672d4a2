#pragma once

// The one order in which the quarantine fold and the objection-ruling fold read their
// attestations: the earlier asserted_at first; at one instant (to the nanosecond) an attestation
// without the order's marker before one with it; then attestation_id as unsigned bytes, a prefix
// before the longer id. An attestation carries the marker when its envelope is an object whose
// "dimension" is a string equal to the marker byte for byte. The sort is stable, so references
// equal on all three keys keep their input order, and the last of a sorted list is the one a
// fold decides by. The quarantine fold's marker is "quarantine:withheld:v1", the objection
// fold's "objection:upheld:v1".

#include <span>
#include <string_view>

namespace fenra::records {
struct Attestation;
}

namespace fenra::federation {

bool carries_marker(const records::Attestation& attestation, std::string_view marker);

// Whether `a` comes before `b` under the order of `marker`.
bool marker_order_before(const records::Attestation& a, const records::Attestation& b,
                         std::string_view marker);

// Sorts the references in place; the records are read where they are, never moved.
void sort_by_marker_order(std::span<const records::Attestation*> attestations,
                          std::string_view marker);

}  // namespace fenra::federation
