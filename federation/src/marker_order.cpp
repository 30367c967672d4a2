/*
 * Puts attestations in a repeatable order: by assertion time, then by whether their dimension
 * equals a given marker, then by id.
 */
#include "fenra/federation/marker_order.hpp"

#include <algorithm>
#include <string>

#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation {

bool carries_marker(const records::Attestation& attestation, std::string_view marker) {
  const base::json::Value& envelope = attestation.attestation_envelope;
  if (!envelope.is_object()) return false;
  const base::json::Value* dimension = envelope.find("dimension");
  return dimension != nullptr && dimension->is_string() && dimension->as_string() == marker;
}

bool marker_order_before(const records::Attestation& a, const records::Attestation& b,
                         std::string_view marker) {
  if (a.asserted_at != b.asserted_at) return a.asserted_at < b.asserted_at;
  const bool a_marked = carries_marker(a, marker);
  const bool b_marked = carries_marker(b, marker);
  // At equal times the row without the marker comes first, so the marked one ends up later in the
  // order.
  if (a_marked != b_marked) return b_marked;
  // std::string compares its characters as unsigned bytes, a prefix first.
  return a.attestation_id < b.attestation_id;
}

void sort_by_marker_order(std::span<const records::Attestation*> attestations,
                          std::string_view marker) {
  // Only the pointers move, and they must not be null. Rows equal in time, marker and id keep
  // their incoming order.
  std::stable_sort(attestations.begin(), attestations.end(),
                   [marker](const records::Attestation* a, const records::Attestation* b) {
                     return marker_order_before(*a, *b, marker);
                   });
}

}  // namespace fenra::federation
