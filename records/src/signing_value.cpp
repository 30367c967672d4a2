/*
 * Produces the canonical bytes a record is signed over, leaving out persist_row_hash; other
 * members, timestamps included, go in unaltered.
 */
#include "fenra/records/signing_value.hpp"

#include <utility>

#include "fenra/base/json/canonical.hpp"

namespace fenra::records {

base::json::Value signing_value(base::json::Value record_value) {
  if (record_value.is_object()) record_value.as_object().erase("persist_row_hash");
  return record_value;
}

std::string signing_preimage(base::json::Value record_value) {
  return base::json::jcs_canonical_bytes(signing_value(std::move(record_value)));
}

}  // namespace fenra::records
