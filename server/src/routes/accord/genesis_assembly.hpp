#pragma once

// The accord family genesis: the founding envelope every founder signed, checked against the
// founders' seats and their signatures, assembled into the signed object the node keeps. The
// checks run in a fixed order and the first that fails names the defect. Pure; any thread.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "routes/accord/accord_object.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::server::routes::accord {

struct GenesisAssembleRequest {
  base::json::Value envelope;
  std::vector<ThresholdMember> founders;
  std::vector<ThresholdSignature> signatures;
  base::json::Value signatures_value;  // the `signatures` array as received
};

// {envelope, founders, signatures} or the three-element array in that order; unknown members
// ignored, nothing after the value. Throws AccordReadError with the reader's text.
GenesisAssembleRequest read_genesis_assemble_request(std::string_view text);

// The genesis object (kind "accord_family_genesis", key id the envelope's string
// `family_key_id` else the accord's, created at `created_at`, body {family, founder_signatures}),
// or the first refusal: a malformed roster, a repeated key id, members that are not the
// founders, a founder key on two seats, a founder not role:founder, a consensus protocol that is
// not a strict-majority quorum:M/N over the members, an envelope without canonical bytes, or
// fewer than M distinct founders whose signature over the envelope's RFC 8785 bytes verifies,
// both halves required.
std::variant<SignedMrgObject, std::string> assemble_accord_family_genesis(
    const GenesisAssembleRequest& request, const std::string& created_at);

}  // namespace fenra::server::routes::accord
