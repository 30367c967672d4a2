#pragma once

// The accord halt latch at boot: a home holding HUMANITY_ACCORD_HALT does not start unless the
// release token beside it verifies offline against the accord genesis built into the program
// (accord/halt.hpp holds the latch, the token and the journal).

#include <filesystem>

namespace fenra::server::compose {

// Throws NodeError with the refusal text when the home is latched and not released.
void halt_gate(const std::filesystem::path& home);

}  // namespace fenra::server::compose
