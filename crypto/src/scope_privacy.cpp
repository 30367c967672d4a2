/*
 * Derives the keys and identifiers of a scope from its exporter secret. HKDF-SHA256 expansion
 * under three labels first splits that secret into separate subkeys for symbols, record ids and
 * destinations. The record-id subkey then keys an HMAC over a CBOR preimage, while the other two
 * go through HKDF-SHA3-256 with the symbol index or member id in the info. The byte layouts built
 * here are part of the result: changing an encoding, a label or the order of fields changes the
 * derived values.
 */
#include "fenra/crypto/scope_privacy.hpp"

#include <algorithm>
#include <stdexcept>

#include "fenra/crypto/error.hpp"
#include "fenra/crypto/kdf.hpp"

namespace fenra::crypto {
namespace {

ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

template <std::size_t N>
SecretBytes<N> into_secret(std::vector<std::uint8_t>& okm) {
  // Copies the first N bytes before the wipe clears the vector. The vector must hold at least N
  // bytes; the callers here ask for 32 and take 32.
  SecretBytes<N> out(std::span<const std::uint8_t>(okm).first<N>());
  secure_wipe(okm.data(), okm.size());
  return out;
}

// Expand only, with no extract step: the exporter secret serves directly as the HKDF pseudorandom
// key, and the label alone sets the subkeys apart.
ScopeKey expand_subkey(ScopeKeyView exporter_secret, std::string_view label) {
  std::vector<std::uint8_t> okm = hkdf_sha256_expand(exporter_secret, bytes_of(label), 32);
  return into_secret<32>(okm);
}

// CBOR head: major type in the top three bits, the shortest argument form.
void cbor_head(std::vector<std::uint8_t>& out, std::uint8_t major, std::uint64_t n) {
  const auto initial = static_cast<std::uint8_t>(major << 5);
  int bytes = 0;
  // Values below 24 fit in the initial byte. Larger ones put 24 to 27 there and follow with 1, 2,
  // 4 or 8 big-endian bytes: major 2 with n = 500 gives 59 01 F4.
  if (n < 24) {
    out.push_back(static_cast<std::uint8_t>(initial | n));
    return;
  }
  if (n < 0x100) {
    out.push_back(initial | 24);
    bytes = 1;
  } else if (n < 0x10000) {
    out.push_back(initial | 25);
    bytes = 2;
  } else if (n < 0x100000000ULL) {
    out.push_back(initial | 26);
    bytes = 4;
  } else {
    out.push_back(initial | 27);
    bytes = 8;
  }
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

void cbor_text(std::vector<std::uint8_t>& out, std::string_view text) {
  cbor_head(out, 3, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

ScopeKey k_symbol(ScopeKeyView exporter_secret) {
  return expand_subkey(exporter_secret, kScopeLabelSymbol);
}

ScopeKey k_record_id(ScopeKeyView exporter_secret) {
  return expand_subkey(exporter_secret, kScopeLabelRecordId);
}

ScopeKey k_destination(ScopeKeyView exporter_secret) {
  return expand_subkey(exporter_secret, kScopeLabelDestination);
}

// For internal id AA, type 2 and epoch 300 the bytes are A4, 61 76 01, 63 65 70 63 19 01 2C, 63 69
// 69 64 41 AA, 63 74 79 70 02. The id carries its length, so its bytes cannot run into the fields
// after it.
std::vector<std::uint8_t> record_id_preimage(std::span<const std::uint8_t> internal_id,
                                             std::uint8_t record_type, std::uint64_t epoch) {
  std::vector<std::uint8_t> out;
  out.reserve(32 + internal_id.size());
  out.push_back(0xA4);  // map of four; keys in canonical order of their encodings
  cbor_text(out, "v");
  cbor_head(out, 0, 1);
  cbor_text(out, "epc");
  cbor_head(out, 0, epoch);
  cbor_text(out, "iid");
  cbor_head(out, 2, internal_id.size());
  out.insert(out.end(), internal_id.begin(), internal_id.end());
  cbor_text(out, "typ");
  cbor_head(out, 0, record_type);
  return out;
}

std::array<std::uint8_t, 32> derive_record_id(ScopeKeyView k_record_id_key,
                                              std::span<const std::uint8_t> internal_id,
                                              ScopeRecordType record_type, std::uint64_t epoch) {
  const std::vector<std::uint8_t> preimage =
      record_id_preimage(internal_id, static_cast<std::uint8_t>(record_type), epoch);
  return hmac_sha3_256(k_record_id_key, preimage);
}

ScopeKey derive_symbol_key(ScopeKeyView k_symbol_key, std::span<const std::uint8_t, 32> record_id,
                           std::uint16_t symbol_index) {
  std::vector<std::uint8_t> info(kScopeLabelSymbol.begin(), kScopeLabelSymbol.end());
  // The index is appended as two big-endian bytes, so 258 becomes 01 02, and each index under one
  // record id gives a distinct info string.
  info.push_back(static_cast<std::uint8_t>(symbol_index >> 8));
  info.push_back(static_cast<std::uint8_t>(symbol_index));
  std::vector<std::uint8_t> okm = hkdf_sha3_256(k_symbol_key, record_id, info, 32);
  return into_secret<32>(okm);
}

ScopeDestination derive_destination(ScopeKeyView destination_key,
                                    std::span<const std::uint8_t> member_id) {
  std::vector<std::uint8_t> info(kScopeLabelDestination.begin(), kScopeLabelDestination.end());
  const auto length = static_cast<std::uint32_t>(member_id.size());
  // Four big-endian length bytes precede the id: a 5-byte member id is prefixed with 00 00 00 05.
  for (int shift = 24; shift >= 0; shift -= 8) {
    info.push_back(static_cast<std::uint8_t>(length >> shift));
  }
  info.insert(info.end(), member_id.begin(), member_id.end());
  const std::vector<std::uint8_t> okm =
      hkdf_sha3_256(destination_key, {}, info, kScopeDestinationBytes);
  ScopeDestination out{};
  std::copy(okm.begin(), okm.end(), out.begin());
  return out;
}

ScopeDestination scope_destination(ScopeKeyView exporter_secret,
                                   std::span<const std::uint8_t> member_id) {
  // key.bytes() is passed on as a view, so the subkey is held in a named local until the
  // derivation returns.
  const ScopeKey key = k_destination(exporter_secret);
  return derive_destination(key.bytes(), member_id);
}

}  // namespace fenra::crypto
