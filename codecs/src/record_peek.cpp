#include "fenra/codecs/record_peek.hpp"

#include <algorithm>

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace {

// Strings are checked to be UTF-8: the envelopes are bytes from a peer.
template <typename T>
std::optional<T> peek(std::string_view envelope) {
  try {
    return detail::read_document(envelope, fields<T>, true);
  } catch (const base::Error&) {
    return std::nullopt;  // not this view: no answer, no error
  }
}

template <typename Next>
std::vector<std::string> collect(std::span<const std::string> envelopes, Next next) {
  std::vector<std::string> ids;
  while (auto id = next(envelopes)) ids.push_back(std::move(*id));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

std::optional<records::SignedPeek> peek_signed(std::string_view envelope) {
  return peek<records::SignedPeek>(envelope);
}
std::optional<records::KeyPeek> peek_key(std::string_view envelope) {
  return peek<records::KeyPeek>(envelope);
}
std::optional<records::SignerPeek> peek_signer(std::string_view envelope) {
  return peek<records::SignerPeek>(envelope);
}

bool decode_signed_peek(std::string_view kind, std::span<const std::string> envelopes) {
  if (kind != "attestation" || envelopes.empty()) return false;
  for (const auto& envelope : envelopes) {
    auto row = peek_signed(envelope);
    if (!row || row->attestation.attestation_type != "delegates_to" ||
        !records::is_owner_binding_envelope(row->attestation.attestation_envelope)) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> next_record_key_id(std::span<const std::string>& rest) {
  while (!rest.empty()) {
    auto key = peek_key(rest.front());
    rest = rest.subspan(1);
    if (key) return std::move(key->record.key_id);
  }
  return std::nullopt;
}

std::optional<std::string> next_attesting_key_id(std::span<const std::string>& rest) {
  while (!rest.empty()) {
    auto signer = peek_signer(rest.front());
    rest = rest.subspan(1);
    if (signer) return std::move(signer->attesting_key_id);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> delivery_signer_key_ids(
    std::string_view kind, std::span<const std::string> envelopes) {
  if (kind == "key") return collect(envelopes, next_record_key_id);
  if (kind == "identity_occurrence" || kind == "transport_destination") {
    return collect(envelopes, next_attesting_key_id);
  }
  return std::nullopt;
}

}  // namespace fenra::codecs
