#pragma once

// The hardware standing of a charter holder, as the trust-root verdict reports it, and the
// process-wide memo that spares classifying the same key record again on every verdict.
//
// The classification runs the records layer's custody-evidence check over the key record under
// the directory's hardware-verification policy (its `attestation_roots`; none reads as the
// default policy: every class but SoftwareOnly, the portable_2fa tier, the custody root built
// into the node). A refusal leaves the holder unattested with the refusal's text. Evidence that
// passes is read by its kind: a signed generation-custody attestation is verified a second time
// (its token chain walked to the policy's token root and the holder's signature checked), which
// earns ExternalSecureElement with layer B verified or refuted; an Android generation chain,
// already walked to an anchor against the record's own key, has layer B verified; the platform
// form keeps the class the check gives, with layer B not determined.
//
// The memo maps (holder key id, fingerprint) to the finding; the fingerprint covers both halves
// of the key, its evidence and the policy, so a changed record or policy never hits an old
// entry and nothing has to be invalidated. One mutex guards the map; it is held only for a
// lookup or an insert, never across a classification or a directory call. An insert that finds
// 4,096 or more entries empties the map first; there is no other eviction.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/records/hardware_attestation_policy.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/trust_root_verdict.hpp"

namespace fenra::federation::trust_root {

inline constexpr std::size_t kHolderMemoBound = 4096;

using HolderFingerprint = std::array<std::uint8_t, 32>;

// The policy's text form, which the fingerprint covers.
std::string hardware_context_text(const std::shared_ptr<const records::AttestationRoots>& context);

// SHA-256 over the Ed25519 key text, the ML-DSA-65 key text, the evidence as compact JSON with
// members in byte order of their keys, and the policy's text form, each followed by one zero
// byte (an absent field contributes nothing). The key id is not covered: it is the memo key's
// other half.
HolderFingerprint holder_key_fingerprint(
    const records::KeyRecord& record,
    const std::shared_ptr<const records::AttestationRoots>& context);

// Deterministic for one record and one policy; never fails.
records::HolderHardware classify_holder_hardware(
    const records::KeyRecord& record,
    const std::shared_ptr<const records::AttestationRoots>& context);

// The memo: a finding of one holder under one fingerprint, then the insert (emptying first at
// the bound), and the size and emptying the tests look at.
std::optional<records::HolderHardware> holder_memo_find(std::string_view key_id,
                                                        const HolderFingerprint& fingerprint);
void holder_memo_insert(std::string key_id, const HolderFingerprint& fingerprint,
                        records::HolderHardware entry);
std::size_t holder_memo_size();
void holder_memo_clear();

// The memo's finding for the record, classifying (outside the lock) on a miss.
records::HolderHardware holder_hardware_of(
    const records::KeyRecord& record,
    const std::shared_ptr<const records::AttestationRoots>& context);

}  // namespace fenra::federation::trust_root
