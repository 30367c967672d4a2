#pragma once

// The hardware-class gate in front of every key registration the server makes. A key record
// may claim hardware custody through its `attestation_evidence`; the claim is proven before the
// record is stored, and a class that cannot be verified is never credited. A record carrying no
// evidence joins as a software-class key. Blocking (chain walks and the directory write run on
// the caller's thread); no state between calls; any thread.

#include <cstdint>
#include <span>

#include "fenra/base/instant.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/signed_key_record.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::routes::self::identity {

// Passes, or throws records::FederationError: the gate's own refusals as InvalidArgument with
// their text, the structural custody check's errors unchanged. Evidence is judged under the
// default evidence policy narrowed to the class a verified external secure element earns;
// `root_der` is the pinned attestation root the token chains must lead to.
void check_hardware_class_claim(const records::KeyRecord& record, const base::Instant& now,
                                std::span<const std::uint8_t> root_der);
// The same against the node's built-in attestation root.
void check_hardware_class_claim(const records::KeyRecord& record, const base::Instant& now);

// The gate at the wall clock, then the registration: the proof of the record's registration
// hybrid-verified against the directory, then the row stored. A refusal at either step stores
// nothing; the registration's errors pass unchanged.
void register_federation_key_gated(records::SignedKeyRecord record,
                                   const fenra::federation::FederationDirectory& directory,
                                   std::span<const std::uint8_t> root_der);
void register_federation_key_gated(records::SignedKeyRecord record,
                                   const fenra::federation::FederationDirectory& directory);

}  // namespace fenra::server::routes::self::identity
