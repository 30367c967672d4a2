#pragma once

// The C++ functions named in the `call` column of persist_engine_tickets.toml and
// persist_engine_correlations.toml (called with the handle first): the ticket and
// service-correlation methods (ticket_methods.cpp) and the wise-authority certificate methods
// (wa_cert_methods.cpp), run in the lens_service frame. Each decodes its arguments with
// the interpreter lock held (a value error naming the document, "Ticket decode: {reason}"), then
// runs one store operation of the engine's backend with the lock released; a store failure is
// raised by its code token with its display text.

#include <cstdint>
#include <optional>
#include <string>

#include "binding/frame_lens.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

void ticket_upsert(engine::EngineHandle& h, const std::string& ticket_json);
// None when no ticket has that id.
std::optional<std::string> ticket_get(engine::EngineHandle& h, const std::string& ticket_id);
std::string ticket_list(engine::EngineHandle& h, const std::string& filter_json,
                        const std::optional<std::string>& cursor_json, std::int64_t limit);
bool ticket_assign(engine::EngineHandle& h, const std::string& ticket_id,
                   const std::string& user_identifier,
                   const std::optional<std::string>& new_status);
bool ticket_update_status(engine::EngineHandle& h, const std::string& ticket_id,
                          const std::string& new_status,
                          const std::optional<std::string>& completed_at_iso,
                          const std::optional<std::string>& notes);

// Insert or ignore on correlation_id.
void correlation_record(engine::EngineHandle& h, const std::string& correlation_json);
// None when no correlation has that id.
std::optional<std::string> correlation_get(engine::EngineHandle& h,
                                           const std::string& correlation_id);
// response_data_json None keeps the stored response; false for an unknown id.
bool correlation_update_status(engine::EngineHandle& h, const std::string& correlation_id,
                               const std::string& new_status,
                               const std::optional<std::string>& response_data_json);
std::string correlation_query(engine::EngineHandle& h, const std::string& filter_json,
                              const std::optional<std::string>& cursor_json, std::int64_t limit);

void wa_cert_upsert(engine::EngineHandle& h, const std::string& cert_json);
// None when no certificate matches.
std::optional<std::string> wa_cert_get(engine::EngineHandle& h, const std::string& wa_id);
std::optional<std::string> wa_cert_get_by_kid(engine::EngineHandle& h, const std::string& jwt_kid);
// The certificate whose OAuth identity is the pair, active or not; None when none matches.
std::optional<std::string> wa_cert_get_by_oauth(engine::EngineHandle& h,
                                                const std::string& oauth_provider,
                                                const std::string& oauth_external_id);
// The JSON array of the role's active certificates, newest created first; the role word is
// mapped before the store is touched.
std::string wa_cert_list_by_role(engine::EngineHandle& h, const std::string& role,
                                 std::int64_t limit);
// True when a certificate has that wa_id.
bool wa_cert_set_active(engine::EngineHandle& h, const std::string& wa_id, bool active);
// login_time_iso is parsed before the store is touched; true when the certificate exists.
bool wa_cert_update_last_login(engine::EngineHandle& h, const std::string& wa_id,
                               const std::string& login_time_iso);

// The service-token revocation list (wa_cert_methods.cpp).
void service_token_revocation_record(engine::EngineHandle& h, const std::string& revocation_json);
std::string service_token_revocation_list(engine::EngineHandle& h);
// None when the hash is not recorded.
std::optional<std::string> service_token_revocation_check(engine::EngineHandle& h,
                                                          const std::string& token_hash);

}  // namespace fenra::py::persist_engine
