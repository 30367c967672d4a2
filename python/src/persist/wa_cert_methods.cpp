// The wise-authority certificate methods of Engine: the certificate document is decoded before
// the store is touched; each call runs one operation of the engine's backend's certificate
// store.

#include <string>
#include <utility>

#include "binding/pending_error.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/engine/lens/lens_service_error.hpp"
#include "fenra/engine/lens/wa_cert.hpp"
#include "persist/ticket_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace lens = engine::lens;

template <typename F>
decltype(auto) on_store(engine::EngineHandle& h, F&& fn) {
  try {
    return lens_store_call(h, [&]() -> decltype(auto) {
      return std::forward<F>(fn)(*lens::wa_cert_store_of(h.parts()));
    });
  } catch (const lens::LensServiceError& error) {
    throw lens_error_to_py(error.code(), error.what());
  }
}

std::optional<std::string> written(const std::optional<lens::WaCert>& cert) {
  if (!cert) return std::nullopt;
  return lens::write_wa_cert_json(*cert);
}

}  // namespace

void wa_cert_upsert(engine::EngineHandle& h, const std::string& cert_json) {
  lens::WaCert cert;
  try {
    cert = lens::read_wa_cert(cert_json);
  } catch (const base::json::ParseError& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string("WaCert decode: ") + error.what());
  }
  on_store(h, [&](lens::WaCertStore& store) { store.upsert_wa_cert(cert); });
}

std::optional<std::string> wa_cert_get(engine::EngineHandle& h, const std::string& wa_id) {
  return written(on_store(h, [&](lens::WaCertStore& store) { return store.get_wa_cert(wa_id); }));
}

std::optional<std::string> wa_cert_get_by_kid(engine::EngineHandle& h, const std::string& jwt_kid) {
  return written(on_store(h, [&](lens::WaCertStore& store) { return store.get_by_kid(jwt_kid); }));
}

}  // namespace fenra::py::persist_engine
