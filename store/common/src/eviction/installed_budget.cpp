// The installed-budget decoder both relational backends share.

#include "fenra/store/eviction.hpp"

#include <string>

#include "fenra/base/json/value.hpp"
#include "fenra/codecs/storage_contention.hpp"
#include "fenra/store/common/store_error.hpp"

namespace fenra::store::eviction {

namespace {

namespace json = base::json;

// Keeps the array's order and duplicates, and gives an empty list for an empty array. Failures
// leave as base::Error, which decode_installed_budget catches and rewraps.
std::vector<std::string> pinned_of(const json::Value& document) {
  if (!document.is_array()) {
    throw base::Error("expected an array of content classes, found " + std::string(json::kind_phrase(document)));
  }
  std::vector<std::string> out;
  for (const json::Value& item : document.as_array()) {
    if (!item.is_string()) {
      throw base::Error("expected a content class string, found " + std::string(json::kind_phrase(item)));
    }
    out.push_back(item.as_string());
  }
  return out;
}

}  // namespace

// Builds the budget from one row's columns. A null document pointer is reported with the matching
// text from parse_errors, and a base::Error from either document becomes a backend error that
// names the column.
InstalledBudget decode_installed_budget(const InstalledBudgetColumns& columns,
                                        const BudgetDocumentErrors& parse_errors) {
  if (columns.revision < 0) throw store::StoreError::backend("installed budget revision negative");
  InstalledBudget out;
  out.node_id = columns.node_id;
  out.revision = columns.revision;
  out.epoch_id = columns.epoch_id;
  try {
    // Thrown inside the try so that the message gets the same prefix as a decoding failure.
    if (columns.scopes == nullptr) throw base::Error(parse_errors.scopes);
    out.scopes = codecs::read_scope_budgets(*columns.scopes);
  } catch (const base::Error& e) {
    throw store::StoreError::backend(std::string("decode budget scopes: ") + e.what());
  }
  try {
    if (columns.pinned_class == nullptr) throw base::Error(parse_errors.pinned_class);
    out.pinned_class = pinned_of(*columns.pinned_class);
  } catch (const base::Error& e) {
    throw store::StoreError::backend(std::string("decode budget pinned_class: ") + e.what());
  }
  out.wire = columns.wire;
  // Called after both documents have decoded and outside the try blocks, so what it throws passes
  // through unchanged.
  out.installed_at = columns.installed_at();
  return out;
}

}  // namespace fenra::store::eviction
