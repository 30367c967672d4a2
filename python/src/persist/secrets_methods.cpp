// The secrets doors of the engine: direct encryption, detection with placeholders, the filter
// catalog, the access log, listing and statistics. Each runs the engine's SecretsService over
// the engine's own store for one call; SecretsError reaches Python by its code token.

#include <memory>
#include <string>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/engine/secrets/secrets_service.hpp"
#include "persist/engine_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;
namespace sec = store::secrets;

// Builds the service from the handle's parts. The doors below call it anew each time, so no
// service object is kept between calls and each door works on the store of the handle it was
// given. Callers that need two steps on the same service, such as secrets_test_encryption, hold
// the result in a local.
engine::secrets::SecretsService service_of(const engine::EngineHandle& h) {
  // Made on the first call and then shared by every service built here, whichever engine handle is
  // passed. Initialisation of a function-local static is thread-safe, so concurrent first calls
  // still create one object.
  static const auto hardware = std::make_shared<const engine::secrets::SealedSeedMasterSource>();
  return engine::secrets::SecretsService(engine::secrets::secrets_store_of(h.parts()), hardware);
}

// A JSON argument that does not decode: ValueError "{what}{reason}", before any store work.
template <typename F>
auto decoded(std::string_view what, F&& decode) {
  // Only SecretsError is translated; any other exception from the decoder leaves unchanged. The
  // caller's prefix is joined directly to the detail, so each prefix must bring its own colon and
  // space: "MasterKeyRef decode: " with the detail "x" gives "MasterKeyRef decode: x".
  try {
    return std::forward<F>(decode)();
  } catch (const sec::SecretsError& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string(what) + error.detail());
  }
}

}  // namespace

std::string secrets_encrypt(engine::EngineHandle& h, const std::string& plaintext) {
  return service_of(h).direct_encrypt(plaintext);
}

std::string secrets_decrypt(engine::EngineHandle& h, const std::string& ciphertext) {
  return service_of(h).direct_decrypt(ciphertext);
}

bool secrets_test_encryption(engine::EngineHandle& h) {
  constexpr std::string_view kProbe = "fenra-encryption-health-probe";
  // One service performs both halves of the round trip. The answer is false only when decryption
  // returns a text other than the probe; if either step throws, the exception reaches the caller
  // instead of false.
  const engine::secrets::SecretsService service = service_of(h);
  return service.direct_decrypt(service.direct_encrypt(kProbe)) == kProbe;
}

std::string secrets_process_incoming_text(engine::EngineHandle& h, const std::string& text,
                                          const std::string& source_message_id,
                                          const std::string& accessor) {
  // The envelope and the references inside it are written with their members sorted.
  return json::write_compact_sorted(engine::secrets::detection_result_json(
      service_of(h).process_incoming_text(text, source_message_id, accessor)));
}

std::string secrets_list_stored(engine::EngineHandle& h, std::uint64_t limit,
                                const std::string& filter_json) {
  // Decoded before service_of runs, so a malformed filter is reported as an invalid argument and
  // the store is never asked.
  const sec::SecretsListFilter filter = decoded(
      "SecretsListFilter JSON decode: ", [&] { return sec::decode_list_filter(filter_json); });
  json::Array out;
  // The references are written in the order the store returns them, with no sorting here; when
  // nothing matches, the result is an empty JSON array.
  for (const auto& reference : service_of(h).store().list_stored_secrets(limit, filter)) {
    out.push_back(sec::secret_reference_json(reference));
  }
  return json::write_compact(json::Value(std::move(out)));
}

std::string secrets_get_service_stats(engine::EngineHandle& h) {
  return json::write_compact(
      engine::secrets::service_stats_json(service_of(h).get_service_stats()));
}

bool secrets_is_healthy(engine::EngineHandle& h) { return service_of(h).is_healthy(); }

void secrets_decapsulate(engine::EngineHandle& h, const std::string& action_type,
                         const std::string& action_params_json, const std::string& ctx_json) {
  // The parameters are decoded first, so a malformed pair reports the parameters.
  try {
    // This parse has its own handler because it reports base::Error, while decoded() catches only
    // SecretsError. The value is dropped: the call is made for its failure alone.
    static_cast<void>(json::parse(action_params_json));
  } catch (const base::Error& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string("action_params decode: ") + error.what());
  }
  static_cast<void>(decoded("DecapsulationContext decode: ", [&] {
    return engine::secrets::decode_decapsulation_context(ctx_json);
  }));
  static_cast<void>(action_type);
  service_of(h).store().decapsulate_secrets_in_parameters();
}

std::string secrets_get_access_logs(engine::EngineHandle& h,
                                    const std::optional<std::string>& secret_uuid,
                                    std::uint64_t limit) {
  std::optional<std::string_view> uuid;
  // The view points into the caller's string, which outlives the loop below. Only an absent uuid
  // leaves the view unset; an empty string still counts as a given uuid and is passed on as one.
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
  // Kept outside the try block below, so that a malformed request stays an invalid argument and is
  // not turned into the backend code.
  const engine::secrets::FilterUpdateRequest request = decoded("FilterUpdateRequest decode: ", [&] {
    return engine::secrets::decode_filter_update_request(updates_json);
  });
  const engine::secrets::SecretsService service = service_of(h);
  // Declared before the try block so that the result can be written out after it. The handler then
  // covers the store call alone, and an error while writing the JSON is not relabelled as a store
  // failure.
  sec::FilterUpdateResult result;
  try {
    // Whatever kind of SecretsError the update raises, the caller sees Backend. The original kind
    // is lost and only the detail text survives, so callers cannot tell failures apart by code
    // here.
    result = service.store().update_filter_config(request.config_id, request.new_config, accessor);
  } catch (const sec::SecretsError& error) {
    // Every store failure of this door is raised as the transient backend code.
    throw sec::SecretsError(sec::SecretsError::Kind::Backend, error.detail());
  }
  return json::write_compact(sec::filter_update_result_json(result));
}

void secrets_store_secret(engine::EngineHandle& h, const std::string& key, const std::string& value,
                          const std::string& accessor) {
  service_of(h).store_secret(key, value, accessor);
}

std::optional<std::string> secrets_retrieve_secret(engine::EngineHandle& h, const std::string& key,
                                                   const std::string& accessor) {
  return service_of(h).retrieve_secret(key, accessor);
}

std::string secrets_recall_secret(engine::EngineHandle& h, const std::string& uuid,
                                  const std::string& purpose, const std::string& accessor,
                                  bool decrypt) {
  return json::write_compact(engine::secrets::recall_result_json(
      service_of(h).recall_secret(uuid, purpose, accessor, decrypt)));
}

bool secrets_forget_secret(engine::EngineHandle& h, const std::string& uuid,
                           const std::string& accessor) {
  return service_of(h).forget_secret(uuid, accessor);
}

std::string secrets_store_detected_secret(engine::EngineHandle& h, const std::string& payload_json,
                                          const std::string& accessor) {
  const engine::secrets::DetectedSecret secret = decoded("DetectedSecret decode: ", [&] {
    return engine::secrets::decode_detected_secret(payload_json);
  });
  // Written with sorted members, as in secrets_process_incoming_text; the other JSON doors here
  // use plain write_compact. Changing the writer could change the text callers receive for the
  // same outcome.
  return json::write_compact_sorted(engine::secrets::detected_outcome_json(
      service_of(h).store_detected_secret(secret, accessor)));
}

std::string secrets_rotate_master_key(engine::EngineHandle& h,
                                      const std::optional<std::string>& new_master_b64,
                                      const std::string& accessor) {
  // Stays empty when no new master is supplied, and the service is then passed the empty optional.
  // A supplied string, even an empty one, goes through the base64 decoder first.
  std::optional<std::vector<std::uint8_t>> bytes;
  if (new_master_b64) {
    try {
      bytes = base::base64_decode(*new_master_b64);
    } catch (const std::exception& error) {
      // The handler takes any std::exception, wider than decoded(), so a decoding failure becomes
      // an invalid argument before the rotation starts.
      throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                                std::string("new_master base64 decode: ") + error.what());
    }
  }
  const std::string key_ref = service_of(h).rotate_master_key(bytes, accessor);
  // Must come after the rotation, which reads these bytes; wiping sooner would hand the service an
  // overwritten key.
  if (bytes) crypto::secure_wipe(bytes->data(), bytes->size());
  // The rotation yields only a reference string, so the software form is put around it here.
  // secrets_migrate_to_hardware_key instead writes the reference object exactly as the service
  // returns it.
  return json::write_compact(
      engine::secrets::master_key_ref_json(engine::secrets::MasterKeyRef::software(key_ref)));
}

std::string secrets_reencrypt_all(engine::EngineHandle& h,
                                  const std::string& new_master_key_ref_json,
                                  const std::string& accessor) {
  // The target reference is decoded before a service exists, so malformed JSON stops the call
  // before any re-encryption begins.
  const engine::secrets::MasterKeyRef target = decoded("MasterKeyRef decode: ", [&] {
    return engine::secrets::decode_master_key_ref(new_master_key_ref_json);
  });
  return json::write_compact(
      engine::secrets::rotation_result_json(service_of(h).reencrypt_all(target, accessor)));
}

std::string secrets_migrate_to_hardware_key(engine::EngineHandle& h, const std::string& accessor) {
  return json::write_compact(
      engine::secrets::master_key_ref_json(service_of(h).migrate_to_hardware_key(accessor)));
}

}  // namespace fenra::py::persist_engine
