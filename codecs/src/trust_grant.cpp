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

void write_trust_grant(const TrustGrant& grant, std::string& out) {
  detail::write_record(fields<TrustGrant>, grant, out);
}

void write_signed_trust_grant(const SignedTrustGrant& grant, std::string& out) {
  detail::write_record(fields<SignedTrustGrant>, grant, out);
}

}  // namespace fenra::codecs
