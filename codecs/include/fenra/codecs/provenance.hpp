#pragma once

// A key's provenance handed from the rooting code to the verifier as a parsed JSON value. The
// value's objects are keyed by name, so only the positional form depends on the declared order
// below.

#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/provenance.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::ProvenanceLink> = table<records::ProvenanceLink>(
    "ProvenanceLink", required("key_id", &records::ProvenanceLink::key_id),
    required("pubkey_ed25519_base64", &records::ProvenanceLink::pubkey_ed25519_base64),
    optional_omitted("pubkey_ml_dsa_65_base64", &records::ProvenanceLink::pubkey_ml_dsa_65_base64),
    required("identity_type", &records::ProvenanceLink::identity_type),
    required("identity_ref", &records::ProvenanceLink::identity_ref),
    required("registration_envelope", &records::ProvenanceLink::registration_envelope),
    required("original_content_hash", &records::ProvenanceLink::original_content_hash),
    required("scrub_signature_classical", &records::ProvenanceLink::scrub_signature_classical),
    optional_omitted("scrub_signature_pqc", &records::ProvenanceLink::scrub_signature_pqc),
    required("scrub_key_id", &records::ProvenanceLink::scrub_key_id),
    required("scrub_timestamp", &records::ProvenanceLink::scrub_timestamp),
    required("is_self_signed", &records::ProvenanceLink::is_self_signed));

template <>
inline constexpr auto fields<records::ProvenanceChain> = table<records::ProvenanceChain>(
    "ProvenanceChain", required("key_id", &records::ProvenanceChain::key_id),
    required("chain", &records::ProvenanceChain::chain),
    defaulted("terminates_at_steward_bootstrap",
              &records::ProvenanceChain::terminates_at_steward_bootstrap));

// Throw ValueReadError. The value is consumed.
records::ProvenanceChain decode_provenance_chain(base::json::Value value);
std::vector<records::ProvenanceLink> decode_provenance_links(const base::json::Value& chain);

// The rooting side's writer: a value tree (members ordered by name), optional signatures and
// the post-quantum key left out when absent, `terminates_at_steward_bootstrap` always written.
base::json::Value encode_provenance_chain(const records::ProvenanceChain& chain);

// The same record as compact text with the rooting side's member order: the chain's members as
// declared, each link's as declared except that `original_content_hash` comes before
// `registration_envelope`; envelope objects written with their keys in ascending order.
std::string write_provenance_chain_text(const records::ProvenanceChain& chain);

}  // namespace fenra::codecs
