#pragma once

// The accord halt latch at boot: a home holding HUMANITY_ACCORD_HALT does not start. This build
// carries no offline accord authority to verify a release token against, so every presented
// token is refused (fail-closed) and the latch stays until the accord brings the node back.

#include <filesystem>

namespace fenra::server::compose {

inline constexpr std::string_view kHaltLatchName = "HUMANITY_ACCORD_HALT";
inline constexpr std::string_view kReleaseTokenName = "HUMANITY_ACCORD_RELEASE.json";

// Throws NodeError with the refusal text when the home is latched.
void halt_gate(const std::filesystem::path& home);

}  // namespace fenra::server::compose
