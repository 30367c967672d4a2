#pragma once

// Private names for what an MLS group handles, derived by every member from the group's
// 32-byte exporter secret without any exchange: two subkeys (symbol, record id), a record's
// keyed identifier, per-symbol keys and 16-byte derived destinations. The subkeys are a bare
// HKDF-SHA256-Expand with the exporter secret as PRK (no extract, no RFC 9420 labels); every
// byte is fixed because independent implementations must agree. Pure; any thread.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fenra/crypto/secret.hpp"

namespace fenra::crypto {

inline constexpr std::string_view kScopeLabelSymbol = "fenra-edge/scope-privacy/symbol/v1";
inline constexpr std::string_view kScopeLabelRecordId = "fenra-edge/scope-privacy/record-id/v1";
inline constexpr std::string_view kScopeLabelDestination =
    "fenra-edge/scope-privacy/destination/v1";
inline constexpr std::size_t kScopeDestinationBytes = 16;

// The record types of the identifier preimage: 1 self, 2 family, 3 community, 4 federation.
// Callers refuse any other value before deriving.
enum class ScopeRecordType : std::uint8_t { Self = 1, Family = 2, Community = 3, Federation = 4 };

using ScopeKey = SecretBytes<32>;
using ScopeKeyView = std::span<const std::uint8_t, 32>;
using ScopeDestination = std::array<std::uint8_t, kScopeDestinationBytes>;

ScopeKey k_symbol(ScopeKeyView exporter_secret);
ScopeKey k_record_id(ScopeKeyView exporter_secret);
ScopeKey k_destination(ScopeKeyView exporter_secret);

// Deterministic CBOR of {"v": 1, "epc": epoch, "iid": internal id, "typ": type}.
std::vector<std::uint8_t> record_id_preimage(std::span<const std::uint8_t> internal_id,
                                             std::uint8_t record_type, std::uint64_t epoch);

// HMAC-SHA3-256 under K_record_id over the preimage.
std::array<std::uint8_t, 32> derive_record_id(ScopeKeyView k_record_id,
                                              std::span<const std::uint8_t> internal_id,
                                              ScopeRecordType record_type, std::uint64_t epoch);

// HKDF-SHA3-256(salt = record id, ikm = K_symbol, info = symbol label ‖ u16be(index), 32).
ScopeKey derive_symbol_key(ScopeKeyView k_symbol, std::span<const std::uint8_t, 32> record_id,
                           std::uint16_t symbol_index);

// HKDF-SHA3-256(no salt, ikm = destination subkey,
//               info = destination label ‖ u32be(len(member)) ‖ member, 16).
ScopeDestination derive_destination(ScopeKeyView destination_key,
                                    std::span<const std::uint8_t> member_id);

// k_destination then derive_destination.
ScopeDestination scope_destination(ScopeKeyView exporter_secret,
                                   std::span<const std::uint8_t> member_id);

}  // namespace fenra::crypto
