#pragma once

// The JSON form of a transport destination and of the signature member of the envelope-signed
// wrappers. A destination's four optional members are left out when none; `binding_provenance`
// and `epoch` are always written, and only their absence gives the defaults (null is refused).
// The array form may be cut after `asserted_at`, each member cut off taking its default.

#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/outcomes.hpp"
#include "fenra/records/transport_destination.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::TransportDestination> = table<records::TransportDestination>(
    "TransportDestination",
    required("occurrence_key_id", &records::TransportDestination::occurrence_key_id),
    required("transport_kind", &records::TransportDestination::transport_kind),
    required("destination", &records::TransportDestination::destination),
    required("asserted_at", &records::TransportDestination::asserted_at),
    optional_omitted("last_seen_at", &records::TransportDestination::last_seen_at),
    optional_omitted("transport_ed25519_pubkey_base64",
                     &records::TransportDestination::transport_ed25519_pubkey_base64),
    optional_omitted("transport_x25519_pubkey_base64",
                     &records::TransportDestination::transport_x25519_pubkey_base64),
    defaulted("binding_provenance", &records::TransportDestination::binding_provenance),
    defaulted("epoch", &records::TransportDestination::epoch),
    optional_omitted("retired_at", &records::TransportDestination::retired_at));

template <>
inline constexpr auto fields<records::TransportBindingSignature> =
    table<records::TransportBindingSignature>(
        "TransportBindingSignature",
        required("ed25519_signature_base64",
                 &records::TransportBindingSignature::ed25519_signature_base64),
        optional_omitted("mldsa65_signature_base64",
                         &records::TransportBindingSignature::mldsa65_signature_base64));

// Readers throw json::ParseError (text, with a position) or ValueReadError (parsed value). The
// Reader overload reads one record where the reader stands; the byte reader takes a whole
// document (only whitespace after it) and checks UTF-8. Writers: compact text in table order,
// and a tree ordered by key.
records::TransportDestination read_transport_destination(base::json::Reader& reader);
records::TransportDestination read_transport_destination_bytes(std::string_view bytes);
records::TransportDestination read_transport_destination(const base::json::Value& value);
void write_transport_destination(const records::TransportDestination& record, std::string& out);
std::string write_transport_destination(const records::TransportDestination& record);
base::json::Value transport_destination_value(const records::TransportDestination& record);

records::TransportBindingSignature read_transport_binding_signature(base::json::Reader& reader);
records::TransportBindingSignature read_transport_binding_signature_bytes(std::string_view bytes);
records::TransportBindingSignature read_transport_binding_signature(const base::json::Value& value);
void write_transport_binding_signature(const records::TransportBindingSignature& record,
                                       std::string& out);
std::string write_transport_binding_signature(const records::TransportBindingSignature& record);
base::json::Value transport_binding_signature_value(
    const records::TransportBindingSignature& record);
}  // namespace fenra::codecs
