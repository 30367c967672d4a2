/*
 * Builds the JSON payloads of the two quarantine markers, whose dimension and quarantines_key_id
 * members are what the fold later matches on. Nothing is validated here: an empty delegation_id or
 * grounds is written as an empty string, which the fold then treats as absent.
 */
#include "fenra/federation/quarantine/marker_payload.hpp"

#include <utility>

#include "fenra/federation/quarantine/quarantine_fold.hpp"

namespace fenra::federation::quarantine {

using base::json::Object;
using base::json::Value;

Value withheld_marker_payload(std::string quarantines_key_id, std::string community_id,
                              std::string delegation_id, std::string grounds) {
  Object payload;
  payload.push_back("dimension", Value(std::string(kWithheldDimension)));
  payload.push_back("quarantines_key_id", Value(std::move(quarantines_key_id)));
  payload.push_back("community_id", Value(std::move(community_id)));
  payload.push_back("delegation_id", Value(std::move(delegation_id)));
  payload.push_back("grounds", Value(std::move(grounds)));
  return Value(std::move(payload));
}

// The fold does not look at releases_marker_id. A release takes effect through its place in the
// marker order, not through the marker it names, so this member serves as a record of what was
// released.
Value released_marker_payload(std::string quarantines_key_id, std::string community_id,
                              std::string releases_marker_id, std::string delegation_id,
                              std::string grounds) {
  Object payload;
  payload.push_back("dimension", Value(std::string(kReleasedDimension)));
  payload.push_back("quarantines_key_id", Value(std::move(quarantines_key_id)));
  payload.push_back("community_id", Value(std::move(community_id)));
  payload.push_back("releases_marker_id", Value(std::move(releases_marker_id)));
  payload.push_back("delegation_id", Value(std::move(delegation_id)));
  payload.push_back("grounds", Value(std::move(grounds)));
  return Value(std::move(payload));
}

}  // namespace fenra::federation::quarantine
