#include "fenra/federation/accord/bootstrap_anchor.hpp"

namespace fenra::federation::accord {

std::span<const std::string> accord_holder_bootstrap_anchor() noexcept { return {}; }

}  // namespace fenra::federation::accord
