// Local-tier self-attestations written from the host: one input, or a JSON array of them in one
// crossing of the boundary. Each input is one store write that commits before the next begins;
// the first refused or failed write ends a batch, the rows before it staying written.

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/local_attestation.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/store/backend.hpp"
#include "persist/adapter_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

engine::EngineError invalid(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}

// Only base::Error becomes an invalid-argument error here; other exceptions pass through
// unchanged. Both single-input doors call this before they reach for the engine's parts, so an
// input that does not decode writes nothing.
records::LocalAttestationInput read_input(const std::string& input_json) {
  try {
    return codecs::read_local_attestation_input_text(input_json);
  } catch (const base::Error& error) {
    throw invalid(std::string("LocalAttestationInput JSON decode: ") + error.what());
  }
}

// The whole array is decoded before the first write, so one malformed element refuses the batch
// with no row stored. An input that decodes but is refused by the store is different: the rows
// ahead of it stay.
std::vector<records::LocalAttestationInput> read_inputs(const std::string& inputs_json) {
  try {
    return codecs::read_local_attestation_inputs_text(inputs_json);
  } catch (const base::Error& error) {
    throw invalid(std::string("Vec<LocalAttestationInput> JSON decode: ") + error.what());
  }
}

// Runs once the batch has been written, so a failure here is an environment error and not an
// invalid argument: the rows stay stored although the caller gets no ids. The ids keep the order
// in which the directory returned them, and an empty list comes out as an empty JSON array.
std::string ids_json(const std::vector<std::string>& ids) {
  base::json::Array out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.emplace_back(id);
  try {
    return base::json::write_compact(base::json::Value(std::move(out)));
  } catch (const std::exception& error) {
    throw engine::EngineError(engine::EngineError::Kind::kEnvironment,
                              std::string("serialize attestation ids: ") + error.what());
  }
}

}  // namespace

// Hands back the directory's string as it stands, without JSON quoting, whereas the batch doors
// return a JSON array that the caller has to parse.
std::string attestation_upsert_local(engine::EngineHandle& h, const std::string& input_json) {
  const records::LocalAttestationInput input = read_input(input_json);
  return h.parts().backend->directory()->attestation_upsert_local(input);
}

std::string attestation_insert_local(engine::EngineHandle& h, const std::string& input_json) {
  const records::LocalAttestationInput input = read_input(input_json);
  return h.parts().backend->directory()->attestation_insert_local(input);
}

std::string attestation_upsert_local_many(engine::EngineHandle& h,
                                          const std::string& inputs_json) {
  const std::vector<records::LocalAttestationInput> inputs = read_inputs(inputs_json);
  return ids_json(h.parts().backend->directory()->attestation_upsert_local_many(inputs));
}

std::string attestation_insert_local_many(engine::EngineHandle& h,
                                          const std::string& inputs_json) {
  const std::vector<records::LocalAttestationInput> inputs = read_inputs(inputs_json);
  return ids_json(h.parts().backend->directory()->attestation_insert_local_many(inputs));
}

}  // namespace fenra::py::persist_engine
