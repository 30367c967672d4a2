#pragma once

// What a signed federation row's signatures cover. The signing value is the record's codec
// value without its top-level `persist_row_hash`, so the hash can be filled in or recomputed
// without touching the signatures; timestamps keep all their digits. The preimage is its
// RFC 8785 bytes. (The row hash, by contrast, also drops `consent_role`, cuts timestamps and
// uses the escaped canonical form.)

#include <string>

#include "fenra/base/json/value.hpp"

namespace fenra::records {

// `record_value` with its top-level `persist_row_hash` removed when it is an object.
base::json::Value signing_value(base::json::Value record_value);

// The RFC 8785 bytes of signing_value(record_value). Throws base::json::JcsError
// ("jcs (rfc 8785): {cause}") for a number without a finite double value.
std::string signing_preimage(base::json::Value record_value);

}  // namespace fenra::records
