#pragma once

// Where a creation ceremony stands.

#include <cstdint>

namespace fenra::records {

enum class CeremonyStatus : std::uint8_t { pending, in_progress, completed, failed, revoked };

}  // namespace fenra::records
