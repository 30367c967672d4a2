#pragma once

// Reading a presented build-attestation bundle as the JSON form of a signed MRG object: the one
// reader the bundle store's shape check and the bundle verification share, so both refuse the
// same texts the same way.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/verify/federation_self_record.hpp"

namespace fenra::edge::transport {

inline constexpr std::string_view kBuildAttestationBundleKind = "build_attestation_bundle";

// The object, or the reader's message: its own text followed by " at line L column C" whenever
// it knows the position. The whole input must be one object (trailing white space only);
// schema, kind, key_id, created_at and body are required, signatures optional.
std::variant<verify::SignedMrgObject, std::string> read_bundle_object(
    std::span<const std::uint8_t> bytes);

}  // namespace fenra::edge::transport
