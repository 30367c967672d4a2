#pragma once

// The JSON forms of the opaque request and response bodies. Read as an object or as the array of
// the members in declaration order; written as a tree whose members are in byte order of their
// names (the body text rule of every envelope this edge builds): a request as challenge,
// key_record, kind, payload; a response as introductions, kind, payload, status. Payloads are
// arrays of integers 0 to 255. Absent optional members, and empty introductions or lists, are
// left out.

#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/records/opaque_bodies.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::OpaqueRequestWire> = table<records::OpaqueRequestWire>(
    "OpaqueRequestWire", required("kind", &records::OpaqueRequestWire::kind),
    required("payload", &records::OpaqueRequestWire::payload),
    optional_omitted("key_record", &records::OpaqueRequestWire::key_record),
    optional_omitted("challenge", &records::OpaqueRequestWire::challenge));

template <>
inline constexpr auto fields<records::Introductions> = table<records::Introductions>(
    "Introductions", defaulted_omitted("keys", &records::Introductions::keys),
    defaulted_omitted("attestations", &records::Introductions::attestations));

template <>
inline constexpr auto fields<records::OpaqueResponseWire> = table<records::OpaqueResponseWire>(
    "OpaqueResponseWire", required("kind", &records::OpaqueResponseWire::kind),
    required("status", &records::OpaqueResponseWire::status),
    required("payload", &records::OpaqueResponseWire::payload),
    defaulted_omitted("introductions", &records::OpaqueResponseWire::introductions));

// Whole documents (only whitespace after the value). Throw json::ParseError with the reader's
// text and position.
records::OpaqueRequestWire read_opaque_request_text(std::string_view text);
records::OpaqueResponseWire read_opaque_response_text(std::string_view text);

// Trees ordered by member name; write them compact for the body text. Cannot fail.
base::json::Value opaque_request_value(const records::OpaqueRequestWire& request);
base::json::Value opaque_response_value(const records::OpaqueResponseWire& response);

}  // namespace fenra::codecs
