/*
 * Hands the boot check of the halt latch straight to the accord route code.
 */
#include "compose/halt_gate.hpp"

#include "routes/accord/halt.hpp"

namespace fenra::server::compose {

void halt_gate(const std::filesystem::path& home) { routes::accord::check_halt_latch_at_boot(home); }

}  // namespace fenra::server::compose
