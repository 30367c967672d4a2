#pragma once

// The subject binding of a key registration: what a registration envelope says of the row it
// stands for, written into it before it is signed, so that the signature names that row. Every
// producer of key records (the node's own registration, the genesis ceremony) binds with this.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"

namespace fenra::federation::rules {

// Writes identity_type, key_id, both public keys (the ML-DSA-65 one null when none) and, when
// given, valid_until into the envelope object; without a validity end the envelope's own
// `valid_until` stays. Refuses an envelope that is not an object (FederationError invalid
// argument "registration_envelope for {key_id} is {kind}, not a JSON object — ..."), leaving it
// unchanged.
void bind_registration_subject(base::json::Value& envelope, const std::string& key_id,
                               std::string_view identity_type, const std::string& ed25519_b64,
                               const std::optional<std::string>& ml_dsa_65_b64,
                               const std::optional<std::string>& valid_until);

}  // namespace fenra::federation::rules
