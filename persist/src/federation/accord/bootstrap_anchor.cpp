/*
 * Returns an empty span, so a caller looping over it visits nothing.
 */
#include "federation/accord/bootstrap_anchor.hpp"

namespace fenra::persist::federation::accord {

std::span<const std::string> accord_holder_bootstrap_anchor() noexcept { return {}; }

}  // namespace fenra::persist::federation::accord
