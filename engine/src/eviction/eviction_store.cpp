// The installed-budget decoder both backends share, and the store of an engine's backend.

#include "eviction/eviction_store.hpp"

#include <charconv>
#include <string>

#include "fenra/base/json/value.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/store/common/store_error.hpp"

namespace fenra::engine::eviction {

namespace {

namespace json = base::json;

// Turns the stored columns of an installed budget into its typed form, and picks the store that
// matches an engine's backend. Decoding is strict: the first wrong shape in either JSON document
// rejects the whole budget. The helpers throw a plain base::Error with the reason, and
// decode_installed_budget rethrows it as a StoreError that says which document failed.
std::string type_name(const json::Value& value) {
  switch (value.type()) {
    case json::Type::Null:
      return "null";
    case json::Type::Bool:
      return "a boolean";
    case json::Type::Number:
      return "a number";
    case json::Type::String:
      return "a string";
    case json::Type::Array:
      return "an array";
    case json::Type::Object:
      return "an object";
  }
  return "a value";
}

// A JSON number that is a whole, non-negative 64-bit value; a reason otherwise.
std::uint64_t unsigned_member(const json::Object& entry, std::string_view name) {
  const json::Value* value = entry.find(name);
  if (value == nullptr) throw base::Error("missing field `" + std::string(name) + "`");
  if (!value->is_number()) {
    throw base::Error("field `" + std::string(name) + "` is " + type_name(*value) +
                      ", expected an unsigned 64-bit integer");
  }
  // Parsing the number's text as an integer keeps values above 2^53 exact, which a detour through
  // double would not.
  const std::string& text = value->as_number().text;
  std::uint64_t out = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Both tests are needed: "18446744073709551616" overflows and sets the error code, while "12.5"
  // parses as 12 without error and is caught because parsing stopped at the dot. "1e3" is refused
  // the same way, and "-1" fails outright.
  if (failure != std::errc() || end != text.data() + text.size()) {
    throw base::Error("field `" + std::string(name) + "` is " + text +
                      ", expected an unsigned 64-bit integer");
  }
  return out;
}

// Entries keep their order and repeated scopes stay separate; members other than the three read
// are ignored. For example, cohort_scope "a" with budget_bytes 100 and pin_reserve_bytes 20
// becomes ScopeBudget{"a", 100, 20}.
std::vector<ScopeBudget> scopes_of(const json::Value& document) {
  if (!document.is_array()) {
    throw base::Error("expected an array of scope budgets, found " + type_name(document));
  }
  std::vector<ScopeBudget> out;
  for (const json::Value& item : document.as_array()) {
    if (!item.is_object()) {
      throw base::Error("expected a scope budget object, found " + type_name(item));
    }
    const json::Object& entry = item.as_object();
    const json::Value* scope = entry.find("cohort_scope");
    if (scope == nullptr) throw base::Error("missing field `cohort_scope`");
    if (!scope->is_string()) {
      throw base::Error("field `cohort_scope` is " + type_name(*scope) + ", expected a string");
    }
    out.push_back(ScopeBudget{scope->as_string(), unsigned_member(entry, "budget_bytes"),
                              unsigned_member(entry, "pin_reserve_bytes")});
  }
  return out;
}

// An empty array is valid and pins nothing; the strings are taken as they are, duplicates
// included.
std::vector<std::string> pinned_of(const json::Value& document) {
  if (!document.is_array()) {
    throw base::Error("expected an array of content classes, found " + type_name(document));
  }
  std::vector<std::string> out;
  for (const json::Value& item : document.as_array()) {
    if (!item.is_string()) {
      throw base::Error("expected a content class string, found " + type_name(item));
    }
    out.push_back(item.as_string());
  }
  return out;
}

}  // namespace

InstalledBudget decode_installed_budget(const InstalledBudgetColumns& columns,
                                        const BudgetDocumentErrors& parse_errors) {
  if (columns.revision < 0) throw store::StoreError::backend("installed budget revision negative");
  InstalledBudget out;
  out.node_id = columns.node_id;
  out.revision = columns.revision;
  out.epoch_id = columns.epoch_id;
  try {
    // A null document is reported with the caller's own error text, thrown inside the try so that
    // it gets the same prefix as a shape error.
    if (columns.scopes == nullptr) throw base::Error(parse_errors.scopes);
    out.scopes = scopes_of(*columns.scopes);
  } catch (const base::Error& e) {
    throw store::StoreError::backend(std::string("decode budget scopes: ") + e.what());
  }
  // A separate try keeps the two prefixes apart; it is reached only once the scopes have decoded.
  try {
    if (columns.pinned_class == nullptr) throw base::Error(parse_errors.pinned_class);
    out.pinned_class = pinned_of(*columns.pinned_class);
  } catch (const base::Error& e) {
    throw store::StoreError::backend(std::string("decode budget pinned_class: ") + e.what());
  }
  out.wire = columns.wire;
  // The time is fetched by a call, made last, so a budget rejected above never reaches it; an
  // exception from it passes through without a decode prefix.
  out.installed_at = columns.installed_at();
  return out;
}

// Postgres wins when it is set; otherwise the SQLite handle is passed on without a check here.
std::shared_ptr<const EvictionStore> eviction_store_of(const EngineParts& parts) {
  if (parts.postgres) return postgres_eviction_store(parts.postgres);
  return sqlite_eviction_store(parts.sqlite);
}

}  // namespace fenra::engine::eviction
