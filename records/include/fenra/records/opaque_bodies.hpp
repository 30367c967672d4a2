#pragma once

// The bodies of opaque requests and responses. The edge reads only `kind` and `status`; the
// payload belongs to the handler registered for the kind. A request may carry its sender's own
// signed key record (a first contact); a response may introduce key records and attestations of
// third parties that the answering node vouches for.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/records/attestation.hpp"
#include "fenra/records/signed_key_record.hpp"

namespace fenra::records {

struct OpaqueRequestWire {
  std::uint32_t kind = 0;
  std::vector<std::uint8_t> payload;
  std::optional<SignedKeyRecord> key_record;
  std::optional<std::string> challenge;

  bool operator==(const OpaqueRequestWire&) const = default;
};

struct Introductions {
  std::vector<SignedKeyRecord> keys;
  std::vector<SignedAttestation> attestations;

  // Nothing introduced: the response leaves the member out.
  bool empty() const noexcept { return keys.empty() && attestations.empty(); }
  bool operator==(const Introductions&) const = default;
};

struct OpaqueResponseWire {
  std::uint32_t kind = 0;
  std::uint16_t status = 0;
  std::vector<std::uint8_t> payload;
  Introductions introductions;

  bool operator==(const OpaqueResponseWire&) const = default;
};

}  // namespace fenra::records
