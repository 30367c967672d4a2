#pragma once

// Where a creation ceremony stands.

#include <cstdint>

namespace fenra::records {

enum class CeremonyStatus : std::uint8_t { Pending, InProgress, Completed, Failed, Revoked };

}  // namespace fenra::records
