#pragma once

// JSON forms of the trust topology and of the filter that asks for it.
//
// - FederationDirectoryFilter (read only): every member may be absent; the three texts read
//   absent or null as none, `include_revoked` absent as false (null is refused); unknown members
//   are skipped and a repeated one fails "duplicate field `k`". The array form carries up to the
//   four values in declaration order.
// - TrustTopology (written only): `nodes` then `edges`, each an array kept in the order the
//   query produced. A node is `key_id`, `identity_type` and `identity_ref`, the last left out
//   when none; an edge is `from_key`, `to_key`, `purpose`, `scope`, `weight` (null when not
//   finite), `edge_type` ("direct", "delegated", "adversarial"), `granted_at` and `revoked_at`,
//   the last left out when none. Instants are written in UTC with Z.

#include <string>
#include <string_view>

#include "fenra/codecs/codec.hpp"
#include "fenra/records/trust_topology.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<records::TopologyEdgeType> = word_table<records::TopologyEdgeType>(
    "TopologyEdgeType", EnumForm::external,
    {{records::TopologyEdgeType::direct, "direct"},
     {records::TopologyEdgeType::delegated, "delegated"},
     {records::TopologyEdgeType::adversarial, "adversarial"}});

template <>
inline constexpr auto fields<records::FederationDirectoryFilter> =
    table<records::FederationDirectoryFilter>(
        "FederationDirectoryFilter",
        optional_omitted("granter_key", &records::FederationDirectoryFilter::granter_key),
        optional_omitted("grantee_key", &records::FederationDirectoryFilter::grantee_key),
        optional_omitted("purpose", &records::FederationDirectoryFilter::purpose),
        defaulted("include_revoked", &records::FederationDirectoryFilter::include_revoked));

template <>
inline constexpr auto fields<records::TopologyNode> = table<records::TopologyNode>(
    "TopologyNode", required("key_id", &records::TopologyNode::key_id),
    required("identity_type", &records::TopologyNode::identity_type),
    optional_omitted("identity_ref", &records::TopologyNode::identity_ref));

template <>
inline constexpr auto fields<records::TopologyEdge> = table<records::TopologyEdge>(
    "TopologyEdge", required("from_key", &records::TopologyEdge::from_key),
    required("to_key", &records::TopologyEdge::to_key),
    required("purpose", &records::TopologyEdge::purpose),
    required("scope", &records::TopologyEdge::scope),
    required("weight", &records::TopologyEdge::weight),
    required("edge_type", &records::TopologyEdge::edge_type),
    required("granted_at", &records::TopologyEdge::granted_at),
    optional_omitted("revoked_at", &records::TopologyEdge::revoked_at));

template <>
inline constexpr auto fields<records::TrustTopology> = table<records::TrustTopology>(
    "TrustTopology", required("nodes", &records::TrustTopology::nodes),
    required("edges", &records::TrustTopology::edges));

// Throws json::ParseError.
records::FederationDirectoryFilter read_federation_directory_filter_text(std::string_view text);

void write_trust_topology(const records::TrustTopology& topology, std::string& out);
std::string write_trust_topology(const records::TrustTopology& topology);

}  // namespace fenra::codecs
