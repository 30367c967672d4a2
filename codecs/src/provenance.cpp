#include "fenra/codecs/provenance.hpp"

#include <string>
#include <string_view>

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::ProvenanceChain;
using records::ProvenanceLink;

namespace {

constexpr auto kLinks = default_kind<std::vector<ProvenanceLink>>();

// The writer's order of the text form; the reader never sees it (objects are read by name).
constexpr auto kTextLink = table<ProvenanceLink>(
    "ProvenanceLink", required("key_id", &ProvenanceLink::key_id),
    required("pubkey_ed25519_base64", &ProvenanceLink::pubkey_ed25519_base64),
    optional_omitted("pubkey_ml_dsa_65_base64", &ProvenanceLink::pubkey_ml_dsa_65_base64),
    required("identity_type", &ProvenanceLink::identity_type),
    required("identity_ref", &ProvenanceLink::identity_ref),
    required("original_content_hash", &ProvenanceLink::original_content_hash),
    required("registration_envelope", &ProvenanceLink::registration_envelope),
    required("scrub_signature_classical", &ProvenanceLink::scrub_signature_classical),
    optional_omitted("scrub_signature_pqc", &ProvenanceLink::scrub_signature_pqc),
    required("scrub_key_id", &ProvenanceLink::scrub_key_id),
    required("scrub_timestamp", &ProvenanceLink::scrub_timestamp),
    required("is_self_signed", &ProvenanceLink::is_self_signed));

constexpr auto kTextChain = table<ProvenanceChain>(
    "ProvenanceChain", required("key_id", &ProvenanceChain::key_id),
    required("chain", &ProvenanceChain::chain, list_of(record(kTextLink))),
    defaulted("terminates_at_steward_bootstrap", &ProvenanceChain::terminates_at_steward_bootstrap));

}  // namespace

ProvenanceChain decode_provenance_chain(json::Value value) {
  return detail::read_tree(value, fields<ProvenanceChain>);
}

std::vector<ProvenanceLink> decode_provenance_links(const json::Value& chain) {
  detail::ValueSource source(chain);
  return detail::read_kind(source, kLinks);
}

json::Value encode_provenance_chain(const ProvenanceChain& chain) {
  return detail::record_value(fields<ProvenanceChain>, chain);
}

std::string write_provenance_chain_text(const ProvenanceChain& chain) {
  std::string out;
  detail::write_record(kTextChain, chain, out);
  return out;
}

}  // namespace fenra::codecs
