/*
 * Flattens nested record data into plain lists: founder key ids across community versions, and
 * transport hints out of a key record's registration envelope. The two hint readers differ in how
 * they take bad input: transport_hints drops the bad entry and keeps the rest, transport_hints_of
 * drops the whole list. CanonicalTransportHints builds on the first and walks its records one by
 * one, holding the parsed hints of a single record at a time.
 */
#include "fenra/federation/founders/record_flattening.hpp"

#include "fenra/base/json/value.hpp"
#include "fenra/federation/founders/community_versions.hpp"

namespace fenra::federation::founders {

namespace json = base::json;

// Follows the order of the versions and does not remove duplicates: a founder named in three
// versions appears three times.
std::vector<std::string> founder_key_ids_of_versions(
    std::span<const records::SignedCommunity> versions) {
  std::vector<std::string> out;
  for (const records::SignedCommunity& version : versions) {
    for (std::string& key_id : founder_key_ids(version)) out.push_back(std::move(key_id));
  }
  return out;
}

// Lenient reader: of three hints whose second has a numeric kind, the first and third are
// returned. A hint written as a two-element array is skipped too, since objects alone are read
// here.
std::vector<TransportHint> transport_hints(const records::KeyRecord& record) {
  std::vector<TransportHint> hints;
  const json::Value& envelope = record.registration_envelope;
  if (!envelope.is_object()) return hints;
  const json::Value* list = envelope.find("transport_hints");
  if (list == nullptr || !list->is_array()) return hints;
  for (const json::Value& hint : list->as_array()) {
    if (!hint.is_object()) continue;
    const json::Value* kind = hint.find("kind");
    const json::Value* destination = hint.find("destination");
    if (kind == nullptr || !kind->is_string() || destination == nullptr ||
        !destination->is_string()) {
      continue;
    }
    hints.push_back({kind->as_string(), destination->as_string()});
  }
  return hints;
}

// Strict reader: one unreadable hint discards those already collected, so a caller gets the full
// list or nothing. It also takes the array form, [kind, destination], which transport_hints passes
// over.
std::vector<TransportHint> transport_hints_of(const records::KeyRecord& record) {
  const json::Value& envelope = record.registration_envelope;
  if (!envelope.is_object()) return {};
  const json::Value* list = envelope.find("transport_hints");
  if (list == nullptr || !list->is_array()) return {};
  std::vector<TransportHint> hints;
  for (const json::Value& hint : list->as_array()) {
    const json::Value* kind = nullptr;
    const json::Value* destination = nullptr;
    if (hint.is_object()) {
      kind = hint.find("kind");
      destination = hint.find("destination");
    } else if (hint.is_array() && hint.as_array().size() == 2) {
      kind = &hint.as_array()[0];
      destination = &hint.as_array()[1];
    }
    if (kind == nullptr || !kind->is_string() || destination == nullptr ||
        !destination->is_string()) {
      return {};
    }
    hints.push_back({kind->as_string(), destination->as_string()});
  }
  return hints;
}

std::optional<std::pair<std::string, TransportHint>> CanonicalTransportHints::next() {
  // A loop, because a record may yield no hints: with records of 0, 0 and 2 hints, the first call
  // goes round three times before it returns. At the end both lists and indexes are reset, so a
  // further call again returns nullopt.
  while (next_hint_ == hints_.size()) {
    hints_.clear();
    next_hint_ = 0;
    if (next_record_ == records_.size()) {
      records_.clear();
      next_record_ = 0;
      return std::nullopt;
    }
    // Taken out of the list so that its other fields die here, once its hints are read.
    const records::KeyRecord record = std::move(records_[next_record_++]);
    // Copied into the object because the record is gone after this pass, while its hints are
    // handed out over later calls.
    key_id_ = record.key_id;
    hints_ = transport_hints(record);
  }
  return std::pair<std::string, TransportHint>(key_id_, std::move(hints_[next_hint_++]));
}

}  // namespace fenra::federation::founders
