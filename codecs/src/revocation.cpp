/*
 * Converts Revocation and SignedRevocation records between text, bytes and value trees, with a
 * field table per type deciding the members. Byte spans are viewed as characters and passed to the
 * string_view overload, which sets the last argument to true where the text readers set false.
 * Lists use one kind in both directions, so the list writer and the list readers agree on the
 * shape.
 */
#include "fenra/codecs/revocation.hpp"

#include "fenra/codecs/detail/record_forms_walk.hpp"
#include "fenra/codecs/detail/whole_document.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::Revocation;
using records::SignedRevocation;

namespace {

constexpr auto kList = default_kind<std::vector<Revocation>>();

// The view borrows the span's memory and copies nothing, so the bytes must stay in place while it
// is in use.
std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Text callers pass false and so should already hold valid UTF-8; the byte caller passes true to
// have the reader check it.
std::vector<Revocation> read_list(std::string_view text, bool check_utf8) {
  return detail::read_whole_document(text, kList, json::ReaderOptions{.check_utf8 = check_utf8});
}

}  // namespace

// The caller owns the reader and no finish call is made here, so a revocation can be read from the
// middle of a larger document.
Revocation read_revocation(json::Reader& reader) {
  return detail::read_record(reader, fields<Revocation>);
}

Revocation read_revocation_text(std::string_view text) {
  return detail::read_document(text, fields<Revocation>, false);
}

// as_chars yields a string_view, which selects the other overload; without that conversion this
// would call itself.
Revocation read_revocation_bytes(std::span<const std::uint8_t> bytes) {
  return read_revocation_bytes(as_chars(bytes));
}

Revocation read_revocation_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<Revocation>, true);
}

SignedRevocation read_signed_revocation(json::Reader& reader) {
  return detail::read_record(reader, fields<SignedRevocation>);
}

SignedRevocation read_signed_revocation_text(std::string_view text) {
  return detail::read_document(text, fields<SignedRevocation>, false);
}

SignedRevocation read_signed_revocation_bytes(std::span<const std::uint8_t> bytes) {
  return read_signed_revocation_bytes(as_chars(bytes));
}

SignedRevocation read_signed_revocation_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<SignedRevocation>, true);
}

std::vector<Revocation> read_revocation_list_text(std::string_view text) {
  return read_list(text, false);
}

std::vector<Revocation> read_revocation_list_bytes(std::string_view bytes) {
  return read_list(bytes, true);
}

void write_revocation(const Revocation& revocation, std::string& out) {
  detail::write_record(fields<Revocation>, revocation, out);
}

std::string write_revocation(const Revocation& revocation) {
  std::string out;
  write_revocation(revocation, out);
  return out;
}

json::Value revocation_value(const Revocation& revocation) {
  return detail::record_value(fields<Revocation>, revocation);
}

void write_signed_revocation(const SignedRevocation& signed_revocation, std::string& out) {
  detail::write_record(fields<SignedRevocation>, signed_revocation, out);
}

std::string write_signed_revocation(const SignedRevocation& signed_revocation) {
  std::string out;
  write_signed_revocation(signed_revocation, out);
  return out;
}

std::string write_revocation_list(const std::vector<Revocation>& revocations) {
  std::string out;
  detail::write_kind(out, kList, revocations);
  return out;
}

}  // namespace fenra::codecs
