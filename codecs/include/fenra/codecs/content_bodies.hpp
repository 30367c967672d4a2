#pragma once

// The JSON forms of the content and blob-chunk bodies. Each reads as an object or as the array
// of its members in declaration order (trailing optional members may be left off); unknown
// members are skipped, a repeated member is refused, and nothing but whitespace may follow.
// Writers give compact text with the members in byte order of their names, digests and bytes as
// arrays of integers and a miss reason as its bare word.

#include <span>
#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/fixed_list.hpp"
#include "fenra/codecs/response_hint.hpp"
#include "fenra/records/content_bodies.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<records::MissReason> = word_table<records::MissReason>(
    "MissReason", EnumForm::external,
    {{records::MissReason::NotHeld, "not_held"},
     {records::MissReason::Withdrawn, "withdrawn"},
     {records::MissReason::Revoked, "revoked"},
     {records::MissReason::PolicyDenied, "policy_denied"},
     {records::MissReason::DiskPressure, "disk_pressure"}});

template <>
inline constexpr auto fields<records::AttestationRef> = table<records::AttestationRef>(
    "AttestationRef", required("attestation_id", &records::AttestationRef::attestation_id),
    required("signing_key_id", &records::AttestationRef::signing_key_id));

template <>
inline constexpr auto fields<records::ContentFetch> = table<records::ContentFetch>(
    "ContentFetch", required("sha256", &records::ContentFetch::sha256, fixed_bytes<32>()),
    optional_omitted("response_hint", &records::ContentFetch::response_hint));

template <>
inline constexpr auto fields<records::ContentBody> = table<records::ContentBody>(
    "ContentBody", required("sha256", &records::ContentBody::sha256, fixed_bytes<32>()),
    required("bytes", &records::ContentBody::bytes),
    optional_omitted("attestation_ref", &records::ContentBody::attestation_ref));

template <>
inline constexpr auto fields<records::ContentBodyExternalProbe> =
    table<records::ContentBodyExternalProbe>(
        "ContentBodyExternalProbe",
        required("external_uri", &records::ContentBodyExternalProbe::external_uri),
        required("external_sha256_hex", &records::ContentBodyExternalProbe::external_sha256_hex));

template <>
inline constexpr auto fields<records::ContentMiss> = table<records::ContentMiss>(
    "ContentMiss", required("sha256", &records::ContentMiss::sha256, fixed_bytes<32>()),
    required("reason", &records::ContentMiss::reason));

template <>
inline constexpr auto fields<records::BlobChunkFetch> = table<records::BlobChunkFetch>(
    "BlobChunkFetch",
    required("blob_sha256", &records::BlobChunkFetch::blob_sha256, fixed_bytes<32>()),
    required("chunk_sha256", &records::BlobChunkFetch::chunk_sha256, fixed_bytes<32>()),
    optional_omitted("response_hint", &records::BlobChunkFetch::response_hint),
    optional_omitted("scope_discriminator", &records::BlobChunkFetch::scope_discriminator,
                     fixed_bytes<16>()));

template <>
inline constexpr auto fields<records::BlobChunkBody> = table<records::BlobChunkBody>(
    "BlobChunkBody",
    required("blob_sha256", &records::BlobChunkBody::blob_sha256, fixed_bytes<32>()),
    required("chunk_sha256", &records::BlobChunkBody::chunk_sha256, fixed_bytes<32>()),
    required("bytes", &records::BlobChunkBody::bytes));

template <>
inline constexpr auto fields<records::BlobChunkMiss> = table<records::BlobChunkMiss>(
    "BlobChunkMiss",
    required("blob_sha256", &records::BlobChunkMiss::blob_sha256, fixed_bytes<32>()),
    required("chunk_sha256", &records::BlobChunkMiss::chunk_sha256, fixed_bytes<32>()),
    required("reason", &records::BlobChunkMiss::reason));

// Whole documents. Throw json::ParseError with the reader's text and position.
records::ContentFetch read_content_fetch_text(std::string_view text);
records::ContentBody read_content_body_text(std::string_view text);
records::ContentBodyExternalProbe read_content_external_probe_text(std::string_view text);
records::ContentMiss read_content_miss_text(std::string_view text);
records::BlobChunkFetch read_blob_chunk_fetch_text(std::string_view text);
records::BlobChunkBody read_blob_chunk_body_text(std::string_view text);
records::BlobChunkMiss read_blob_chunk_miss_text(std::string_view text);

// True exactly when `text` reads as a document whose only member of interest, `kind` (a string
// or null), is the string "external"; any text that does not read that way gives false.
bool read_kind_tag(std::string_view text) noexcept;

// Trees ordered by member name; write them compact for the body text. Cannot fail.
base::json::Value content_fetch_value(const records::ContentFetch& fetch);
base::json::Value content_body_value(const records::ContentBody& body);
base::json::Value content_external_probe_value(const records::ContentBodyExternalProbe& probe);
base::json::Value content_miss_value(const records::ContentMiss& miss);
base::json::Value blob_chunk_fetch_value(const records::BlobChunkFetch& fetch);
base::json::Value blob_chunk_body_value(const records::BlobChunkBody& body);
base::json::Value blob_chunk_miss_value(const records::BlobChunkMiss& miss);

// The body text of a chunk answer as written from blob_chunk_body_value (compact, members in
// name order), written straight from the bytes: a chunk is up to a quarter of a million numbers
// and answers are the hot path of a pull. Cannot fail.
std::string blob_chunk_body_text(const records::BlobChunkBody& body);

}  // namespace fenra::codecs
