/*
 * Converts attestations, signed attestations and lists of attestations between structs and JSON.
 * Single records walk their member tables, while lists go through `kList`, which has no table of
 * its own. Input may be a running reader, trusted-length text, raw bytes or a parsed value; the
 * byte forms end up in the string_view overloads, so each kind of input has one path.
 */
#include "fenra/codecs/attestation.hpp"

#include "fenra/codecs/detail/record_forms_walk.hpp"
#include "fenra/codecs/detail/whole_document.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::Attestation;
using records::SignedAttestation;

namespace {

constexpr auto kList = default_kind<std::vector<Attestation>>();

// Views the bytes as characters without copying, so the result is valid only as long as the
// caller's bytes are.
std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Both list readers come through here and differ only in whether the reader checks that the input
// is valid UTF-8.
std::vector<Attestation> read_list(std::string_view text, bool check_utf8) {
  return detail::read_whole_document(text, kList, json::ReaderOptions{.check_utf8 = check_utf8});
}

}  // namespace

Attestation read_attestation(json::Reader& reader) {
  return detail::read_record(reader, fields<Attestation>);
}

Attestation read_attestation_text(std::string_view text) {
  return detail::read_document(text, fields<Attestation>, false);
}

Attestation read_attestation_bytes(std::span<const std::uint8_t> bytes) {
  // `as_chars` yields a string_view, so this picks the overload below and does not call itself.
  return read_attestation_bytes(as_chars(bytes));
}

Attestation read_attestation_bytes(std::string_view bytes) {
  // Passes true where the text reader passes false, the same split that `read_list` makes for
  // lists.
  return detail::read_document(bytes, fields<Attestation>, true);
}

Attestation read_attestation(const json::Value& value) {
  return detail::read_tree(value, fields<Attestation>);
}

SignedAttestation read_signed_attestation(json::Reader& reader) {
  return detail::read_record(reader, fields<SignedAttestation>);
}

SignedAttestation read_signed_attestation_text(std::string_view text) {
  return detail::read_document(text, fields<SignedAttestation>, false);
}

SignedAttestation read_signed_attestation_bytes(std::span<const std::uint8_t> bytes) {
  return read_signed_attestation_bytes(as_chars(bytes));
}

SignedAttestation read_signed_attestation_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<SignedAttestation>, true);
}

std::vector<Attestation> read_attestation_list_text(std::string_view text) {
  return read_list(text, false);
}

std::vector<Attestation> read_attestation_list_bytes(std::string_view bytes) {
  return read_list(bytes, true);
}

// Appends to `out` and leaves what is already there, so attestations can be written into a larger
// text.
void write_attestation(const Attestation& attestation, std::string& out) {
  detail::write_record(fields<Attestation>, attestation, out);
}

std::string write_attestation(const Attestation& attestation) {
  std::string out;
  write_attestation(attestation, out);
  return out;
}

json::Value attestation_value(const Attestation& attestation) {
  return detail::record_value(fields<Attestation>, attestation);
}

void write_signed_attestation(const SignedAttestation& signed_attestation, std::string& out) {
  detail::write_record(fields<SignedAttestation>, signed_attestation, out);
}

// Shares the buffer overload's output, so the two cannot drift apart.
std::string write_signed_attestation(const SignedAttestation& signed_attestation) {
  std::string out;
  write_signed_attestation(signed_attestation, out);
  return out;
}

json::Value signed_attestation_value(const SignedAttestation& signed_attestation) {
  return detail::record_value(fields<SignedAttestation>, signed_attestation);
}

// Uses the same `kList` as the readers, so what this writes has the form they expect.
std::string write_attestation_list(const std::vector<Attestation>& attestations) {
  std::string out;
  detail::write_kind(out, kList, attestations);
  return out;
}

json::Value attestation_list_value(const std::vector<Attestation>& attestations) {
  return detail::kind_value(kList, attestations);
}

}  // namespace fenra::codecs
