// The audit chain as Engine methods: the two canonical byte forms a client signs by, the
// recording of one entry onto its tenant's chain, the pages of one tenant's entries, and the
// walks of one chain or of all of them.
// Each store call builds the audit service over the engine's own backend; while the engine's
// signer holds a post-quantum key, a recorded entry is also mirrored into the tenant's Merkle
// log with a freshly signed tree head.

#include <memory>
#include <string>
#include <utility>

#include "binding/pending_error.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/utf8.hpp"
#include "fenra/engine/audit/audit_chains_summary.hpp"
#include "fenra/engine/audit/audit_entry.hpp"
#include "fenra/engine/audit/audit_list.hpp"
#include "fenra/engine/audit/audit_service.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/backend.hpp"
#include "persist/encode_failure.hpp"
#include "persist/graph_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace audit = engine::audit;

std::shared_ptr<store::AuditRows> rows_of(const engine::EngineParts& parts) {
  return parts.backend->audit_rows();
}

template <typename Read>
auto decode(std::string_view what, const std::string& text, Read&& read) {
  try {
    return read(text);
  } catch (const base::json::ParseError& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string(what) + error.what());
  }
}

store::AuditEntry read_entry(std::string_view what, const std::string& entry_json) {
  return decode(what, entry_json, audit::read_audit_entry);
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// A written answer as the JSON text it must be. Every value of these records is a string, an
// integer or a boolean, so the one way to fail is a text read back from the log that is not
// UTF-8 (a tenant id in a damaged row): no JSON text holds it, and Python would be handed a
// changed name in place of the stored one.
std::string json_text(std::string_view what, std::string text) {
  if (!base::json::is_valid_utf8(text)) {
    throw encode_failure(what, base::Error("a text in it is not valid UTF-8"));
  }
  return text;
}

// An AuditError as the exception its code token names, with its text.
template <typename F>
decltype(auto) on_chain(F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const store::AuditError& error) {
    throw lens_error_to_py(error.code(), error.what());
  }
}

}  // namespace

std::vector<std::uint8_t> audit_canonicalize_for_hash(engine::EngineHandle&,
                                                      const std::string& entry_json) {
  return bytes_of(audit::entry_hash_bytes(read_entry("AuditEntry JSON decode: ", entry_json)));
}

std::vector<std::uint8_t> audit_canonicalize_for_signing(engine::EngineHandle&,
                                                         const std::string& entry_json) {
  return bytes_of(audit::entry_signing_bytes(read_entry("AuditEntry JSON decode: ", entry_json)));
}

void audit_record_entry(engine::EngineHandle& h, const std::string& entry_json) {
  store::AuditEntry entry = read_entry("AuditEntry decode: ", entry_json);
  const engine::EngineParts& parts = h.parts();
  audit::AuditService service(rows_of(parts));
  if (parts.local_signer && parts.local_signer->local_pqc_public_key_b64()) {
    service.install_signer(parts.local_signer);
  }
  on_chain([&] { service.record_entry(std::move(entry)); });
}

std::string audit_list_entries(engine::EngineHandle& h, const std::string& filter_json,
                               const std::optional<std::string>& cursor_json, std::int64_t limit) {
  const store::AuditFilter filter =
      decode("AuditFilter decode: ", filter_json, audit::read_audit_filter);
  std::optional<store::AuditCursor> cursor;
  if (cursor_json) cursor = decode("AuditCursor decode: ", *cursor_json, audit::read_audit_cursor);
  const audit::AuditService service(rows_of(h.parts()));
  return audit::write_audit_list_page(
      on_chain([&] { return service.list_entries(filter, cursor, limit); }));
}

std::string audit_verify_chain(engine::EngineHandle& h, const std::string& tenant_id,
                               std::int64_t from_sequence,
                               const std::optional<std::int64_t>& to_sequence) {
  const audit::AuditService service(rows_of(h.parts()));
  return json_text(
      "ChainVerification",
      audit::write_chain_verification(
          on_chain([&] { return service.verify_chain(tenant_id, from_sequence, to_sequence); })));
}

std::string audit_verify_all_chains(engine::EngineHandle& h) {
  audit::AuditChainsSummary summary;
  try {
    summary = audit::verify_all_audit_chains(rows_of(h.parts()));
  } catch (const store::AuditError& error) {
    throw base::Error(std::string("audit self-verify: ") + error.what());
  }
  return json_text("audit summary", audit::write_audit_chains_summary(summary));
}

}  // namespace fenra::py::persist_engine
