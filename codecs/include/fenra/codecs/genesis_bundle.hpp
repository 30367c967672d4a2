#pragma once

// The one JSON form of a genesis bundle. Read: the eight members of the wire record (object
// form, unknown members skipped, or the array of eight), then the `attestations` list is split
// into rows and roster records (`genesis_bundle_from_wire`); a split failure is the read's
// failure. Write: every member, none as null, objects with their keys sorted at every level;
// `attestations` is the rows followed by the roster records, so a written bundle reads back
// equal.

#include <string>
#include <string_view>

#include "fenra/base/error.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/records/genesis_bundle.hpp"

namespace fenra::codecs {

// The `attestations` list broke an element rule; what() is the whole message, naming the
// element's position ("bundle attestations[{i}]: ...").
class GenesisBundleError : public base::Error {
 public:
  using base::Error::Error;
};

template <>
inline constexpr auto fields<records::GenesisAuthorization> = table<records::GenesisAuthorization>(
    "GenesisAuthorization",
    required("holder_key_id", &records::GenesisAuthorization::holder_key_id),
    required("signature_classical", &records::GenesisAuthorization::signature_classical),
    required("signature_pqc", &records::GenesisAuthorization::signature_pqc));

template <>
inline constexpr auto fields<records::GenesisBundleWireIn> = table<records::GenesisBundleWireIn>(
    "GenesisBundleWireIn", required("version", &records::GenesisBundleWireIn::version),
    required("family_key_id", &records::GenesisBundleWireIn::family_key_id),
    required("holders", &records::GenesisBundleWireIn::holders),
    required("serve_nodes", &records::GenesisBundleWireIn::serve_nodes),
    required("consensus_protocol", &records::GenesisBundleWireIn::consensus_protocol),
    required("attestations", &records::GenesisBundleWireIn::attestations),
    required("authorizations", &records::GenesisBundleWireIn::authorizations),
    required("produced_at", &records::GenesisBundleWireIn::produced_at));

// Splits the wire record's `attestations`: an element is exactly one of a row (`attestation`),
// a family record (`family`) or a community record (`community`), and every row comes before
// the first roster record. The first failing element ends it. Throws GenesisBundleError.
records::GenesisBundle genesis_bundle_from_wire(records::GenesisBundleWireIn wire);

// From where `reader` stands. Throws json::ParseError; a split failure is a custom error
// carrying the split's message.
records::GenesisBundle read_genesis_bundle(base::json::Reader& reader);
// A whole document: only whitespace may follow the bundle.
records::GenesisBundle read_genesis_bundle_text(std::string_view text);

base::json::Value genesis_bundle_value(const records::GenesisBundle& bundle);
std::string write_genesis_bundle(const records::GenesisBundle& bundle);

}  // namespace fenra::codecs
