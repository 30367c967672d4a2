/*
 * Prepares the column values of a rewritten attestation in a fixed order, envelope text, then
 * content hash, then scrubs, so when several values are bad the earliest one decides the error
 * thrown.
 */
#include "directory/rewritten_row.hpp"

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/store/common/content_hash_hex.hpp"
#include "fenra/store/common/scrubs_text.hpp"
#include "fenra/store/common/stored_instant.hpp"

namespace fenra::store::sqlite {

RewrittenRowColumns rewritten_row_columns(const records::Attestation& row,
                                          records::FederationError (*hex_fault)(std::string)) {
  RewrittenRowColumns out;
  try {
    out.envelope_text = base::json::write_compact(row.attestation_envelope);
  } catch (const base::Error& error) {
    throw records::FederationError::backend(std::string("envelope serialize: ") + error.what());
  }
  // Only a FederationError is translated here, and only its detail reaches hex_fault, which lets
  // each caller choose the kind of error.
  try {
    out.content_hash = decode_original_content_hash(row.original_content_hash);
  } catch (const records::FederationError& error) {
    throw hex_fault(error.detail());
  }
  out.additional_scrubs = additional_scrubs_text(row.additional_scrubs);
  return out;
}

std::optional<std::string> optional_instant_text(const std::optional<base::Instant>& instant) {
  // An absent instant stays nullopt and never becomes an empty text.
  if (!instant) return std::nullopt;
  return stored_instant_text(*instant);
}

}  // namespace fenra::store::sqlite
