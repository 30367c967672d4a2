#pragma once

// The field tables of the peers surface's records, for the codec walk. Included only by the
// sources of this folder that read or write them (they pull in the walk's templates).

#include "routes/federation/peers/peer_row.hpp"
#include "routes/federation/peers/sideband.hpp"
#include "fenra/codecs/codec.hpp"

namespace fenra::codecs {

// Every member may be left out; the array form must still carry all of them.
template <>
inline constexpr auto fields<server::routes::federation::peers::PeerAppearance> =
    table<server::routes::federation::peers::PeerAppearance>(
        "PeerAppearance",
        in_array_required(optional_omitted("icon",
                                           &server::routes::federation::peers::PeerAppearance::icon)),
        in_array_required(optional_omitted("fg_color",
                                           &server::routes::federation::peers::PeerAppearance::fg_color)),
        in_array_required(optional_omitted("bg_color",
                                           &server::routes::federation::peers::PeerAppearance::bg_color)));

template <>
inline constexpr auto fields<server::routes::federation::peers::PeerSideband> =
    table<server::routes::federation::peers::PeerSideband>(
        "PeerSideband",
        in_array_required(optional_omitted("trust",
                                           &server::routes::federation::peers::PeerSideband::trust)),
        in_array_required(optional_omitted("appearance",
                                           &server::routes::federation::peers::PeerSideband::appearance)),
        in_array_required(optional_omitted("sas_verified",
                                           &server::routes::federation::peers::PeerSideband::sas_verified)),
        in_array_required(optional_omitted(
            "sas_verified_at", &server::routes::federation::peers::PeerSideband::sas_verified_at)));

// The row's optional members other than the ML-DSA key are always written, as null when absent.
template <>
inline constexpr auto fields<server::routes::federation::peers::PeerRow> =
    table<server::routes::federation::peers::PeerRow>(
        "PeerRow", required("key_id", &server::routes::federation::peers::PeerRow::key_id),
        required("pubkey_ed25519_base64",
                 &server::routes::federation::peers::PeerRow::pubkey_ed25519_base64),
        optional_omitted("pubkey_ml_dsa_65_base64",
                         &server::routes::federation::peers::PeerRow::pubkey_ml_dsa_65_base64),
        required("canonical", &server::routes::federation::peers::PeerRow::canonical),
        required("trust", &server::routes::federation::peers::PeerRow::trust),
        required("first_seen", &server::routes::federation::peers::PeerRow::first_seen),
        optional_null("appearance", &server::routes::federation::peers::PeerRow::appearance),
        optional_null("alias_override", &server::routes::federation::peers::PeerRow::alias_override),
        optional_null("notes", &server::routes::federation::peers::PeerRow::notes),
        optional_null("last_seen", &server::routes::federation::peers::PeerRow::last_seen));

}  // namespace fenra::codecs
