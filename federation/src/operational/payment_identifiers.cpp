/*
 * Searches a whole JSON envelope, keys as well as string values at every depth, for text that
 * starts with a listed payment processor prefix, and throws with the first prefix found. The
 * search is depth-first and stops at the first match. Numbers, booleans and nulls hold no text and
 * pass.
 */
#include "fenra/federation/operational/payment_identifiers.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "fenra/records/federation_error.hpp"

namespace fenra::federation::operational {

namespace {

namespace json = base::json;

// Tested in this order; the first that matches is the one reported.
constexpr std::array<std::string_view, 17> kPrefixes = {
    "cus_",  "sub_", "ch_",  "pi_",  "card_", "in_", "pm_",  "seti_", "price_",
    "prod_", "ba_",  "src_", "tok_", "re_",   "py_", "txn_", "ii_"};

// Something must follow the prefix: "sub_1" matches, while "sub_" alone and "Sub_1" do not. The
// returned view points into the static table, so it stays valid after the envelope is gone.
std::optional<std::string_view> matched_prefix(std::string_view text) {
  for (std::string_view prefix : kPrefixes) {
    if (text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix) return prefix;
  }
  return std::nullopt;
}

std::optional<std::string_view> walk(const json::Value& value) {
  if (value.is_string()) return matched_prefix(value.as_string());
  if (value.is_array()) {
    for (const json::Value& element : value.as_array()) {
      if (auto found = walk(element)) return found;
    }
    return std::nullopt;
  }
  if (value.is_object()) {
    // Members are visited in key order, not stored order, so two envelopes with equal content
    // report the same prefix. Pointers are sorted to leave the envelope untouched and avoid
    // copying values.
    std::vector<const json::Object::Member*> members;
    for (const json::Object::Member& m : value.as_object().members()) members.push_back(&m);
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const json::Object::Member* m : members) {
      if (auto found = matched_prefix(m->first)) return found;
      if (auto found = walk(m->second)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

void refuse_payment_processor_identifiers(const json::Value& envelope) {
  if (const std::optional<std::string_view> prefix = walk(envelope)) {
    throw records::FederationError(
        records::federation_error::PaymentProcessorIdentifier{std::string(*prefix)});
  }
}

}  // namespace fenra::federation::operational
