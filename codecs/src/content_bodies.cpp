/*
 * Reads the content and blob chunk messages from JSON text and turns them back into JSON values
 * through their field tables. Two paths stand apart: read_kind_tag looks at a single member to
 * tell external bodies from the rest, and blob_chunk_body_text writes its text directly, using a
 * digit table built at compile time instead of a value tree.
 */
#include "fenra/codecs/content_bodies.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "fenra/codecs/detail/fixed_list_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;

namespace {

// Each byte's decimal digits, as the compact writer writes the number.
struct ByteDigits {
  // Digits start at index 0 with no terminator, since three digits fill the whole entry; unused
  // places stay zero.
  std::array<std::array<char, 3>, 256> text{};
  // How many characters of the matching text entry are valid, from 1 to 3.
  std::array<std::uint8_t, 256> size{};
};
// Fills each entry from the highest digit down. For 207 it stores 2, then 207 / 10 % 10 = 0, then
// 7, with size 3; for 5 only the last step runs and the size is 1.
constexpr ByteDigits make_byte_digits() {
  ByteDigits d;
  for (unsigned v = 0; v < 256; ++v) {
    std::size_t n = 0;
    if (v >= 100) d.text[v][n++] = static_cast<char>('0' + v / 100);
    // The test is on the whole number, not on the digit, so the zero inside 105 is kept.
    if (v >= 10) d.text[v][n++] = static_cast<char>('0' + v / 10 % 10);
    d.text[v][n++] = static_cast<char>('0' + v % 10);
    d.size[v] = static_cast<std::uint8_t>(n);
  }
  return d;
}
constexpr ByteDigits kByteDigits = make_byte_digits();

// Appends to out without clearing it. An empty span gives [], and the bytes 1 and 20 give [1,20].
void append_byte_list(std::string& out, std::span<const std::uint8_t> bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(',');
    const std::uint8_t b = bytes[i];
    out.append(kByteDigits.text[b].data(), kByteDigits.size[b]);
  }
  out.push_back(']');
}

// Only the member `kind` of a body; every other member is skipped.
struct KindTag {
  // Empty when the member is absent, so a body without a kind is told apart from one whose kind is
  // an empty string.
  std::optional<std::string> kind;
};
constexpr auto kKindTag = table<KindTag>("KindTag", optional_omitted("kind", &KindTag::kind));

}  // namespace

records::ContentFetch read_content_fetch_text(std::string_view text) {
  return detail::read_document(text, fields<records::ContentFetch>, false);
}
records::ContentBody read_content_body_text(std::string_view text) {
  return detail::read_document(text, fields<records::ContentBody>, false);
}
records::ContentBodyExternalProbe read_content_external_probe_text(std::string_view text) {
  return detail::read_document(text, fields<records::ContentBodyExternalProbe>, false);
}
records::ContentMiss read_content_miss_text(std::string_view text) {
  return detail::read_document(text, fields<records::ContentMiss>, false);
}
records::BlobChunkFetch read_blob_chunk_fetch_text(std::string_view text) {
  return detail::read_document(text, fields<records::BlobChunkFetch>, false);
}
records::BlobChunkBody read_blob_chunk_body_text(std::string_view text) {
  return detail::read_document(text, fields<records::BlobChunkBody>, false);
}
records::BlobChunkMiss read_blob_chunk_miss_text(std::string_view text) {
  return detail::read_document(text, fields<records::BlobChunkMiss>, false);
}

// True only when the text reads as a record whose kind is external. A missing kind, another kind
// and text that fails to read all give false.
bool read_kind_tag(std::string_view text) noexcept {
  // The function is noexcept, so an exception that left it would end the program; the catch covers
  // every type.
  try {
    const KindTag tag = detail::read_document(text, kKindTag, false);
    return tag.kind && *tag.kind == "external";
  } catch (...) {
    return false;
  }
}

json::Value content_fetch_value(const records::ContentFetch& fetch) {
  return detail::record_value(fields<records::ContentFetch>, fetch);
}
json::Value content_body_value(const records::ContentBody& body) {
  return detail::record_value(fields<records::ContentBody>, body);
}
json::Value content_external_probe_value(const records::ContentBodyExternalProbe& probe) {
  json::Value value = detail::record_value(fields<records::ContentBodyExternalProbe>, probe);
  // The field table does not supply this member, so it is set afterwards; read_kind_tag looks for
  // exactly this word.
  value.as_object().set("kind", json::Value("external"));
  return value;
}
json::Value content_miss_value(const records::ContentMiss& miss) {
  return detail::record_value(fields<records::ContentMiss>, miss);
}
json::Value blob_chunk_fetch_value(const records::BlobChunkFetch& fetch) {
  return detail::record_value(fields<records::BlobChunkFetch>, fetch);
}
json::Value blob_chunk_body_value(const records::BlobChunkBody& body) {
  return detail::record_value(fields<records::BlobChunkBody>, body);
}
json::Value blob_chunk_miss_value(const records::BlobChunkMiss& miss) {
  return detail::record_value(fields<records::BlobChunkMiss>, miss);
}

// Keys and punctuation are written by hand, so a change to the record's field table must be
// repeated here. No escaping is needed, because the values consist of digits, commas and brackets.
std::string blob_chunk_body_text(const records::BlobChunkBody& body) {
  std::string out;
  // A byte takes at most four characters, three digits and a comma; 64 covers the two 32-byte
  // SHA-256 digests. The keys, braces and brackets come to 47 characters, so 48 is enough and the
  // string need not grow.
  out.reserve(4 * (body.bytes.size() + 64) + 48);
  out += "{\"blob_sha256\":";
  append_byte_list(out, body.blob_sha256);
  out += ",\"bytes\":";
  append_byte_list(out, body.bytes);
  out += ",\"chunk_sha256\":";
  append_byte_list(out, body.chunk_sha256);
  out.push_back('}');
  return out;
}

}  // namespace fenra::codecs
