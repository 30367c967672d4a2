#pragma once

// Small rules the accord provisioning handlers share: the identity-type list of a canonical
// server, the status of a directory failure in the withdraw and supersede steps, and how many
// distinct holders have scrubbed a co-scrubbed record. Pure; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "fenra/records/key_record.hpp"

namespace fenra::server::routes::accord {

// The comma-separated pieces trimmed, empty ones dropped, "canonical" added, sorted by bytes,
// repeats removed, joined with ",": "" gives "canonical", "node" gives "canonical,node".
std::string canonical_identity_types(std::string_view identity_type);

// 403 when the lower-cased text names "authority", "quorum" or "proposal"; else 409 when it
// names "withdrawn"; else 500.
int error_status_for(std::string_view error_text);

// The distinct scrub key ids of the record's own scrub and its appended scrubs.
std::uint64_t distinct_scrub_count(const records::KeyRecord& record);

}  // namespace fenra::server::routes::accord
