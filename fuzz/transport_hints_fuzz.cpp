// fuzz-links: fenra::federation
// Feeds arbitrary bytes, read as a JSON document, to the all-or-nothing reader of a record's
// transport hints. It never throws; what it gives is empty or one hint per element of the
// document's `transport_hints` list, in order, each the kind and destination that element
// spells; one bad element appended empties the list, and members other than the two are
// ignored.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/founders/record_flattening.hpp"
#include "fenra/records/key_record.hpp"

namespace json = fenra::base::json;
using fenra::federation::founders::TransportHint;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<TransportHint> hints_of(const json::Value& document) {
  fenra::records::KeyRecord record;
  record.registration_envelope = document;
  try {
    return fenra::federation::founders::transport_hints_of(record);
  } catch (...) {
    std::abort();  // reading hints never fails
  }
}

bool is_string(const json::Value* value) { return value != nullptr && value->is_string(); }

// The element's kind and destination when it spells a hint, as the two accepted forms say.
bool spells(const json::Value& element, const TransportHint& hint) {
  const json::Value* kind = nullptr;
  const json::Value* destination = nullptr;
  if (element.is_object()) {
    kind = element.find("kind");
    destination = element.find("destination");
  } else if (element.is_array() && element.as_array().size() == 2) {
    kind = &element.as_array()[0];
    destination = &element.as_array()[1];
  }
  return is_string(kind) && is_string(destination) && kind->as_string() == hint.kind &&
         destination->as_string() == hint.destination;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json::Value document;
  try {
    document = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (...) {
    return 0;
  }
  const std::vector<TransportHint> hints = hints_of(document);
  if (hints.empty()) return 0;

  check(document.is_object());
  const json::Value* list = document.find("transport_hints");
  check(list != nullptr && list->is_array());
  const json::Array& elements = list->as_array();
  check(elements.size() == hints.size());
  for (std::size_t i = 0; i < hints.size(); ++i) check(spells(elements[i], hints[i]));

  // One element that spells no hint takes every hint with it.
  json::Value spoiled = document;
  spoiled.as_object().find("transport_hints")->as_array().push_back(json::Value(std::string("x")));
  check(hints_of(spoiled).empty());

  // Members beside the two change nothing.
  json::Value padded = document;
  for (json::Value& element : padded.as_object().find("transport_hints")->as_array()) {
    if (element.is_object()) element.as_object().set("extra", json::Value(std::string("x")));
  }
  check(hints_of(padded) == hints);
  return 0;
}
