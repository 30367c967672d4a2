// The secrets doors of the engine: direct encryption, detection with placeholders, the filter
// catalog, the access log, listing and statistics. Each runs the engine's SecretsService over
// the engine's own store for one call; SecretsError reaches Python by its code token.

#include <string>

#include "fenra/base/json/writer.hpp"
#include "fenra/engine/secrets/secrets_service.hpp"
#include "persist/engine_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;
namespace sec = store::secrets;

engine::secrets::SecretsService service_of(const engine::EngineHandle& h) {
  return engine::secrets::SecretsService(engine::secrets::secrets_store_of(h.parts()));
}

std::string detail_of(const sec::SecretsError& error) { return error.detail(); }

}  // namespace

std::string secrets_encrypt(engine::EngineHandle& h, const std::string& plaintext) {
  return service_of(h).direct_encrypt(plaintext);
}

std::string secrets_decrypt(engine::EngineHandle& h, const std::string& ciphertext) {
  return service_of(h).direct_decrypt(ciphertext);
}

bool secrets_test_encryption(engine::EngineHandle& h) {
  constexpr std::string_view kProbe = "fenra-encryption-health-probe";
  const engine::secrets::SecretsService service = service_of(h);
  return service.direct_decrypt(service.direct_encrypt(kProbe)) == kProbe;
}

std::string secrets_process_incoming_text(engine::EngineHandle& h, const std::string& text,
                                          const std::string& source_message_id,
                                          const std::string& accessor) {
  return json::write_compact(engine::secrets::detection_result_json(
      service_of(h).process_incoming_text(text, source_message_id, accessor)));
}

std::string secrets_list_stored(engine::EngineHandle& h, std::uint64_t limit,
                                const std::string& filter_json) {
  constexpr std::string_view kWhat = "SecretsListFilter JSON decode: ";
  sec::SecretsListFilter filter;
  try {
    filter = sec::decode_list_filter(filter_json);
  } catch (const sec::SecretsError& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string(kWhat) + detail_of(error));
  }
  json::Array out;
  for (const auto& reference : service_of(h).store().list_stored_secrets(limit, filter)) {
    out.push_back(sec::secret_reference_json(reference));
  }
  return json::write_compact(json::Value(std::move(out)));
}

std::string secrets_get_service_stats(engine::EngineHandle& h) {
  return json::write_compact(
      engine::secrets::service_stats_json(service_of(h).get_service_stats()));
}

std::string secrets_get_access_logs(engine::EngineHandle& h,
                                    const std::optional<std::string>& secret_uuid,
                                    std::uint64_t limit) {
  std::optional<std::string_view> uuid;
  if (secret_uuid) uuid = *secret_uuid;
  json::Array out;
  for (const auto& entry : service_of(h).store().get_access_logs(uuid, limit)) {
    out.push_back(sec::access_log_entry_json(entry));
  }
  return json::write_compact(json::Value(std::move(out)));
}

std::string secrets_get_filter_config(engine::EngineHandle& h) {
  return json::write_compact(sec::filter_config_json(service_of(h).store().get_filter_config()));
}

std::string secrets_update_filter_config(engine::EngineHandle& h, const std::string& updates_json,
                                         const std::string& accessor) {
  constexpr std::string_view kWhat = "FilterUpdateRequest decode: ";
  engine::secrets::FilterUpdateRequest request;
  try {
    request = engine::secrets::decode_filter_update_request(updates_json);
  } catch (const sec::SecretsError& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string(kWhat) + detail_of(error));
  }
  const engine::secrets::SecretsService service = service_of(h);
  sec::FilterUpdateResult result;
  try {
    result = service.store().update_filter_config(request.config_id, request.new_config, accessor);
  } catch (const sec::SecretsError& error) {
    // Every store failure of this door is raised as the transient backend code.
    throw sec::SecretsError(sec::SecretsError::Kind::Backend, error.detail());
  }
  return json::write_compact(sec::filter_update_result_json(result));
}

}  // namespace fenra::py::persist_engine
