#pragma once

// The drive listing's resume token: the room where the next page starts (by its label,
// "{cohort word}:{room id}") and where in that room, as the directory's keyset cursor (none:
// at the room's first row). On the wire it is the compact JSON {"room":...,"at":...} in the
// URL-safe base64 alphabet without padding; the client passes it back verbatim.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/records/local_attestation.hpp"

namespace fenra::server::routes::drive {

struct DriveCursor {
  std::string room;
  std::optional<records::AttestationCursor> at;
  bool operator==(const DriveCursor&) const = default;
};

std::string encode_drive_cursor(const DriveCursor& cursor);

// The token read back: Unicode white space trimmed from both ends, then base64 (URL-safe, no
// padding), then one JSON value with nothing after it: the object form (members `room` and
// `at`, others skipped, a repeated one refused, `at` absent meaning null) or the array form
// [room, at]. None for anything else; the caller answers its one refusal.
std::optional<DriveCursor> decode_drive_cursor(std::string_view token);

}  // namespace fenra::server::routes::drive
