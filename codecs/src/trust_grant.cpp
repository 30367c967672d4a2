/*
 * Reads trust grants, filters and revocations from whole text documents, and writes grants and
 * trust rows. Each record type has its own field table, which the shared walk follows. The writers
 * add to a string that the caller owns and do not clear it.
 */
#include "fenra/codecs/trust_grant.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

using records::SignedTrustGrant;
using records::TrustGrant;

TrustGrant read_trust_grant_text(std::string_view text) {
  return detail::read_document(text, fields<TrustGrant>, false);
}

records::TrustFilter read_trust_filter_text(std::string_view text) {
  return detail::read_document(text, fields<records::TrustFilter>, false);
}

SignedTrustGrant read_signed_trust_grant_text(std::string_view text) {
  return detail::read_document(text, fields<SignedTrustGrant>, false);
}

records::TrustFilterWire read_trust_filter_wire_text(std::string_view text) {
  return detail::read_document(text, fields<records::TrustFilterWire>, false);
}

records::SignedTrustRevocation read_signed_trust_revocation_text(std::string_view text) {
  return detail::read_document(text, fields<records::SignedTrustRevocation>, false);
}

void write_trust_row(const records::TrustRow& row, std::string& out) {
  detail::write_record(fields<records::TrustRow>, row, out);
}

// Writes the brackets and commas itself and leaves each row to write_trust_row. No rows give [],
// and three rows get two commas.
void write_trust_rows(const std::vector<records::TrustRow>& rows, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_trust_row(rows[i], out);
  }
  out.push_back(']');
}

void write_trust_grant(const TrustGrant& grant, std::string& out) {
  detail::write_record(fields<TrustGrant>, grant, out);
}

void write_signed_trust_grant(const SignedTrustGrant& grant, std::string& out) {
  detail::write_record(fields<SignedTrustGrant>, grant, out);
}

}  // namespace fenra::codecs
