#pragma once

// The accord-holder seats built into the node: the constitutional root every role admission
// and every re-tally of replicated accord evidence counts from. The build carries no genesis
// seed document, so no seat is declared: roles that need the root are refused ("no
// constitutional root yet") and replicated accord evidence is refused the same way, on every
// backend alike.

#include <span>
#include <string>

namespace fenra::federation::accord {

std::span<const std::string> accord_holder_bootstrap_anchor() noexcept;

}  // namespace fenra::federation::accord
