/*
 * Fills in the `asserted_at` and `row` members of a JSON envelope, and reads single string members
 * out of JSON objects. Binding edits the envelope in place and puts a new member where byte order
 * wants it, so an object that was sorted stays sorted. The member readers share one lookup that
 * treats a non-object, a missing key and a non-string value alike, as no answer.
 */
#include "fenra/codecs/envelope_binding.hpp"

#include <cmath>
#include <utility>

#include "fenra/codecs/detail/float_text.hpp"

namespace fenra::codecs {

namespace json = base::json;

namespace {

// RFC 3339 in UTC with exactly three fraction digits. The codec writer prints 0, 3, 6 or 9
// digits as the nanoseconds need; a millisecond instant needs 0 or 3.
std::string millis_text(base::Instant at) {
  // Truncates rather than rounds: 123'456'789 becomes 123'000'000, which prints as ".123".
  at.nanos -= at.nanos % 1'000'000;
  std::string text = base::format_rfc3339(at);
  // With zero nanos there is no fraction in the text, so ".000" goes in before the final Z: "05Z"
  // becomes "05.000Z".
  if (at.nanos == 0) text.insert(text.size() - 1, ".000");
  return text;
}

// Inserts before the first member whose name sorts after `key`, byte order.
void insert_ordered(json::Object& object, std::string key, json::Value value) {
  // An equal name would not stop the insertion, so callers must first check that the key is
  // absent.
  json::Object out;
  out.reserve(object.size() + 1);
  bool placed = false;
  for (auto& [name, member] : object) {
    // `placed` is tested first because `key` has been moved from once the member is in.
    if (!placed && name > key) {
      out.push_back(std::move(key), std::move(value));
      placed = true;
    }
    out.push_back(name, std::move(member));
  }
  // Reached for an empty object, or when `key` sorts after the existing names.
  if (!placed) out.push_back(std::move(key), std::move(value));
  object = std::move(out);
}

json::Value weight_value(double weight) {
  // JSON has no infinity or NaN, so the member is written as null.
  if (!std::isfinite(weight)) return nullptr;
  std::string text;
  detail::append_float_text(weight, text);
  return json::Number{std::move(text)};
}

// The binding in key order, which is also the order a sorted reader would give it.
json::Value row_value(const EnvelopeRowBinding& b) {
  json::Object row;
  row.push_back("attestation_id", b.attestation_id);
  row.push_back("attestation_type", b.attestation_type);
  row.push_back("attested_key_id", b.attested_key_id);
  row.push_back("attesting_key_id", b.attesting_key_id);
  row.push_back("cohort_scope", b.cohort_scope);
  // An empty list leaves the member out, as does a missing weight below; a weight that is present
  // but not finite still appears, as null.
  if (!b.subject_key_ids.empty()) {
    json::Array subjects;
    subjects.reserve(b.subject_key_ids.size());
    for (const std::string& id : b.subject_key_ids) subjects.emplace_back(id);
    row.push_back("subject_key_ids", std::move(subjects));
  }
  if (b.weight) row.push_back("weight", weight_value(*b.weight));
  return row;
}

// The pointer refers into `value`, so it must not outlive that value or a change to it.
const std::string* string_member(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const json::Value* member = value.find(key);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

std::optional<std::string> copied(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  return *text;
}

}  // namespace

void bind_envelope_row(json::Value& envelope, base::Instant at, const EnvelopeRowBinding& binding) {
  if (!envelope.is_object()) return;
  json::Object& object = envelope.as_object();
  // A member already there is kept, so a second call with other arguments does not overwrite the
  // first binding.
  if (!object.contains("asserted_at")) insert_ordered(object, "asserted_at", millis_text(at));
  if (!object.contains("row")) insert_ordered(object, "row", row_value(binding));
}

// Returns a view into `value`; the member_string functions return copies instead.
std::optional<std::string_view> member_str(const json::Value& value) {
  const std::string* text = string_member(value, "dimension");
  if (text == nullptr) return std::nullopt;
  return std::string_view(*text);
}

std::optional<std::string> member_string(const json::Value& value) {
  return copied(string_member(value, "role"));
}

std::optional<std::string> member_string(const json::Value& value, bool community) {
  return copied(string_member(value, community ? "community_key_id" : "family_key_id"));
}

}  // namespace fenra::codecs
