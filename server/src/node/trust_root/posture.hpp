#pragma once

// The trust root posture as the node shows it: the JSON value the listing and the node state
// report, and the sentence for an operator. Pure; any thread.

#include <optional>
#include <string>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/genesis/posture.hpp"

namespace fenra::server::routes::trust_root {

// {"state"} for an entrenched node; otherwise also "leg" and "detail", and "reason" for a
// pre-genesis one; members in ascending order of their names.
base::json::Value posture_value(const fenra::federation::genesis::GenesisPosture& posture);

// None for an entrenched node, else the sentence of its state.
std::optional<std::string> trust_root_posture_banner(
    const fenra::federation::genesis::GenesisPosture& posture);

}  // namespace fenra::server::routes::trust_root
