#pragma once

// The accord co-scrub quorum of a key registration. Every signature over a key record is made
// over the RFC 8785 bytes of its stored `registration_envelope` and nothing else: the record's
// own registration scrub and each of its `additional_scrubs`. A role that the accord confers is
// held only when a strict majority of the resolved accord roster co-signed those bytes with both
// halves of their hybrid keys, verified against the keys this directory holds for them (never a
// key carried by the record under test).
//
// In the canonical mode every counted holder must also prove FIPS-certified, touch-always
// hardware custody of its key (fips_custody.hpp), and at least three must qualify.
//
// Reads only: one lookup_public_key per roster entry, strictly in roster order; nothing is
// cached, nothing is written, no lock is held. Threads: the caller's; concurrent checks share
// nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/roster.hpp"
#include "fenra/records/threshold_member.hpp"

namespace fenra::federation::accord {

// The record's co-signatures in order: its own registration scrub first, then each
// `additional_scrubs` entry as stored. Scrub timestamps take no part.
std::vector<records::ThresholdSignature> scrub_signature_set(const records::KeyRecord& record);

// The number of distinct founder-role members whose bound hybrid co-signature verifies over
// `signed_bytes` (ML-DSA-65 half required). Throws membership::QuorumError as
// verify_quorum_signatures does when `threshold` is 0, exceeds the members or is not reached.
std::size_t verify_scrub_quorum(std::span<const std::uint8_t> signed_bytes,
                                std::span<const records::ThresholdMember> members,
                                std::span<const records::ThresholdSignature> co_signatures,
                                std::size_t threshold);

// The floor of a quorum over `qualifying` members: the larger of a strict majority and
// `floor_minimum`.
std::size_t co_scrub_floor(std::size_t qualifying, std::size_t floor_minimum);

// The full check. Nothing when the quorum holds; otherwise the refusal's text, in this order:
// the subject binding of the envelope; "roster resolve failed for <id>: <error>" on the first
// failed lookup (nothing later is read); "accord quorum unreachable: floor F exceeds the N
// qualifying roster member(s)" (with the FIPS-custody rejections, when any); the envelope's
// canonicalization; "accord family m-of-n not met (F-of-N): <quorum error>".
// `custody_root` is the DER certificate custody chains must lead to; it is read only when
// `fips_custody_required`.
std::optional<std::string> accord_co_scrub_quorum(const FederationDirectory& directory,
                                                  const records::KeyRecord& record,
                                                  std::span<const std::string> roster,
                                                  std::span<const std::uint8_t> custody_root,
                                                  std::size_t floor_minimum,
                                                  bool fips_custody_required);

// The default mode: floor minimum 0, no custody requirement.
std::optional<std::string> verify_accord_co_scrub(const FederationDirectory& directory,
                                                  const records::KeyRecord& record,
                                                  std::span<const std::string> roster);

// The canonical mode: floor minimum 3 and FIPS custody against the built-in hardware-token
// attestation root.
std::optional<std::string> canonical_accord_co_scrub(const FederationDirectory& directory,
                                                     const records::KeyRecord& record,
                                                     std::span<const std::string> roster);

}  // namespace fenra::federation::accord
