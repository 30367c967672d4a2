#pragma once

// Peeks over the rows of a replication delivery: each envelope is the complete wire JSON of one
// signed row wrapper, read as one whole document. A peek never reports an error: a row that does
// not decode simply gives no answer.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/codecs/codec.hpp"
#include "fenra/records/record_peek.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::RowPeek> = table<records::RowPeek>(
    "RowPeek", required("attestation_type", &records::RowPeek::attestation_type),
    required("attestation_envelope", &records::RowPeek::attestation_envelope));
template <>
inline constexpr auto fields<records::SignedPeek> = table<records::SignedPeek>(
    "SignedPeek", required("attestation", &records::SignedPeek::attestation));
template <>
inline constexpr auto fields<records::RecordPeek> =
    table<records::RecordPeek>("RecordPeek", required("key_id", &records::RecordPeek::key_id));
template <>
inline constexpr auto fields<records::KeyPeek> =
    table<records::KeyPeek>("KeyPeek", required("record", &records::KeyPeek::record));
template <>
inline constexpr auto fields<records::SignerPeek> = table<records::SignerPeek>(
    "SignerPeek", required("attesting_key_id", &records::SignerPeek::attesting_key_id));

// One envelope's bytes; none when they do not decode as the view.
std::optional<records::SignedPeek> peek_signed(std::string_view envelope);
std::optional<records::KeyPeek> peek_key(std::string_view envelope);
std::optional<records::SignerPeek> peek_signer(std::string_view envelope);

// The owner-binding door: true exactly when the delivery's kind is `attestation`, it holds at
// least one envelope, and every envelope is a "delegates_to" row whose envelope is an owner
// binding. Stops at the first row that fails.
bool decode_signed_peek(std::string_view kind, std::span<const std::string> envelopes);

// Advance `rest` past the next envelope that decodes (and every one before it that does not);
// none when `rest` runs out.
std::optional<std::string> next_record_key_id(std::span<const std::string>& rest);
std::optional<std::string> next_attesting_key_id(std::span<const std::string>& rest);

// The keys a delivery names, for the bootstrap door: for kind `key` the record key ids, for
// `identity_occurrence` and `transport_destination` the attesting key ids, sorted by byte order
// and without repeats (possibly empty); none for any other kind.
std::optional<std::vector<std::string>> delivery_signer_key_ids(
    std::string_view kind, std::span<const std::string> envelopes);

}  // namespace fenra::codecs
