// Identity occurrences from Python: the trusted-local write, the two lists of one identity (every
// row, and the signed rows in their full signed form for a replicator to resubmit verbatim) and
// the reverse lookup of the identity an occurrence key speaks for. Each is one directory
// operation; the write's payload is read here first, so a payload that does not read stores
// nothing.

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/codecs/identity_occurrence.hpp"
#include "fenra/codecs/served_record.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "persist/engine_store.hpp"
#include "persist/record_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

engine::EngineError invalid(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}

template <typename Write>
std::string serialized(std::string_view label, Write&& write) {
  std::string out;
  try {
    write(out);
  } catch (const base::Error& error) {
    throw invalid(std::string(label) + ": " + error.what());
  }
  return out;
}

}  // namespace

void put_identity_occurrence_json(engine::EngineHandle& h, const std::string& payload_json) {
  records::IdentityOccurrence occurrence;
  try {
    occurrence = codecs::read_identity_occurrence_text(payload_json);
  } catch (const base::Error& error) {  // the reader's ParseError or its ValueReadError
    throw invalid(std::string("identity_occurrence decode: ") + error.what());
  }
  const EngineStore store = engine_store(h);
  store.services.directory->put_identity_occurrence_local(occurrence);
}

std::string list_identity_occurrences_for_json(engine::EngineHandle& h,
                                               const std::string& identity_key_id) {
  const EngineStore store = engine_store(h);
  const std::vector<records::IdentityOccurrence> rows =
      store.services.directory->list_identity_occurrences_for(identity_key_id);
  return serialized("identity_occurrences serialize", [&](std::string& out) {
    out.push_back('[');
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i != 0) out.push_back(',');
      codecs::write_identity_occurrence(rows[i], out);
    }
    out.push_back(']');
  });
}

std::optional<std::string> lookup_identity_for_occurrence_json(
    engine::EngineHandle& h, const std::string& occurrence_key_id) {
  const EngineStore store = engine_store(h);
  const std::optional<records::IdentityOccurrence> row =
      store.services.directory->lookup_identity_for_occurrence(occurrence_key_id);
  if (!row) return std::nullopt;
  return serialized("identity_occurrence serialize",
                    [&](std::string& out) { codecs::write_identity_occurrence(*row, out); });
}

std::string list_signed_identity_occurrences_for_json(engine::EngineHandle& h,
                                                      const std::string& identity_key_id) {
  const EngineStore store = engine_store(h);
  const std::vector<records::SignedIdentityOccurrence> rows =
      store.services.directory->list_signed_identity_occurrences_for(identity_key_id);
  return serialized("signed_identity_occurrences serialize", [&](std::string& out) {
    codecs::write_signed_identity_occurrences(rows, out);
  });
}

}  // namespace fenra::py::persist_engine
