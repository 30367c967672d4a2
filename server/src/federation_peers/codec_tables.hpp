#pragma once

// The field tables of the peers surface's records, for the codec walk. Included only by the
// sources of this folder that read or write them (they pull in the walk's templates).

#include "federation_peers/peer_row.hpp"
#include "federation_peers/sideband.hpp"
#include "fenra/codecs/codec.hpp"

namespace fenra::codecs {

// Every member may be left out; the array form must still carry all of them.
template <>
inline constexpr auto fields<server::federation_peers::PeerAppearance> =
    table<server::federation_peers::PeerAppearance>(
        "PeerAppearance",
        in_array_required(optional_omitted("icon",
                                           &server::federation_peers::PeerAppearance::icon)),
        in_array_required(optional_omitted("fg_color",
                                           &server::federation_peers::PeerAppearance::fg_color)),
        in_array_required(optional_omitted("bg_color",
                                           &server::federation_peers::PeerAppearance::bg_color)));

template <>
inline constexpr auto fields<server::federation_peers::PeerSideband> =
    table<server::federation_peers::PeerSideband>(
        "PeerSideband",
        in_array_required(optional_omitted("trust",
                                           &server::federation_peers::PeerSideband::trust)),
        in_array_required(optional_omitted("appearance",
                                           &server::federation_peers::PeerSideband::appearance)),
        in_array_required(optional_omitted("sas_verified",
                                           &server::federation_peers::PeerSideband::sas_verified)),
        in_array_required(optional_omitted(
            "sas_verified_at", &server::federation_peers::PeerSideband::sas_verified_at)));

// The row's optional members other than the ML-DSA key are always written, as null when absent.
template <>
inline constexpr auto fields<server::federation_peers::PeerRow> =
    table<server::federation_peers::PeerRow>(
        "PeerRow", required("key_id", &server::federation_peers::PeerRow::key_id),
        required("pubkey_ed25519_base64",
                 &server::federation_peers::PeerRow::pubkey_ed25519_base64),
        optional_omitted("pubkey_ml_dsa_65_base64",
                         &server::federation_peers::PeerRow::pubkey_ml_dsa_65_base64),
        required("canonical", &server::federation_peers::PeerRow::canonical),
        required("trust", &server::federation_peers::PeerRow::trust),
        required("first_seen", &server::federation_peers::PeerRow::first_seen),
        optional_null("appearance", &server::federation_peers::PeerRow::appearance),
        optional_null("alias_override", &server::federation_peers::PeerRow::alias_override),
        optional_null("notes", &server::federation_peers::PeerRow::notes),
        optional_null("last_seen", &server::federation_peers::PeerRow::last_seen));

}  // namespace fenra::codecs
