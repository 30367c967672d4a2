/*
 * Reads a JSON attestation envelope into its core record and reports both a non-object value and a
 * failed read as invalid-argument errors.
 */
#include "fenra/engine/envelope_reading.hpp"

#include <string>

#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/records/envelope_core.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::engine {

records::EnvelopeCore parse_envelope_core(const base::json::Value& envelope) {
  if (!envelope.is_object()) {
    throw records::FederationError::invalid_argument("attestation envelope must be a JSON object");
  }
  try {
    return codecs::read_envelope_core(envelope);
  } catch (const codecs::ValueReadError& e) {
    // Only ValueReadError is translated; other exceptions pass through unchanged.
    throw records::FederationError::invalid_argument(std::string("envelope parse: ") + e.what());
  }
}

}  // namespace fenra::engine
