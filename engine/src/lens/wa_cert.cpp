/*
 * Reads and writes WaCert records as text through one shared field table, so both directions
 * follow the same field definitions, and hands out the certificate store of an engine's backend.
 */
#include "fenra/engine/lens/wa_cert.hpp"

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::engine::lens {

WaCert read_wa_cert(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<WaCert>, false);
}

std::string write_wa_cert_json(const WaCert& cert) {
  std::string out;
  out.reserve(128);
  codecs::detail::write_record(codecs::fields<WaCert>, cert, out);
  return out;
}

std::unique_ptr<WaCertStore> wa_cert_store_of(const EngineParts& parts) {
  return parts.backend->certificates();
}

}  // namespace fenra::engine::lens
