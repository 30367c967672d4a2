/*
 * Folds an app and an agent device into their owner's identity with a single signed request.
 * self_login verifies the signature, reads the body, checks that the signer speaks for the
 * identity and that both device keys are registered, and only then hands the whole change to
 * engine::self_at_login. A certificate for an admin-eligible signer comes afterwards and cannot
 * alter the answer. Refusals carry a stable "auth.self_login." code beside their text. The handler
 * works from a SelfLoginState fixed when the route was mounted.
 */
#include "routes/auth/self_login.hpp"

#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "routes/auth/bootstrap.hpp"
#include "node/sign_in/gate.hpp"
#include "routes/auth/occurrence_codec.hpp"
#include "node/sign_in/refusal.hpp"
#include "node/sign_in/store.hpp"
#include "node/sign_in/text.hpp"
#include "node/content_sides.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/self_at_login.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/local_signer.hpp"
#include "routes/safety/signed_request.hpp"

namespace fenra::server::routes::auth {

struct SelfLoginRequest {
  std::string identity_key_id;
  OccurrenceDto app;
  OccurrenceDto agent;
  std::string bilateral_pair_id;
  // Passed to the engine as received, absent or not; this route does not interpret it.
  std::optional<std::vector<std::string>> delegation_scope;
};

}  // namespace fenra::server::routes::auth

namespace fenra::codecs {
template <>
inline constexpr auto fields<server::routes::auth::SelfLoginRequest> =
    table<server::routes::auth::SelfLoginRequest>(
        "SelfLoginRequest",
        required("identity_key_id", &server::routes::auth::SelfLoginRequest::identity_key_id),
        required("app", &server::routes::auth::SelfLoginRequest::app),
        required("agent", &server::routes::auth::SelfLoginRequest::agent),
        required("bilateral_pair_id", &server::routes::auth::SelfLoginRequest::bilateral_pair_id),
        optional_null("delegation_scope", &server::routes::auth::SelfLoginRequest::delegation_scope));
}  // namespace fenra::codecs

namespace fenra::server::routes::auth {

namespace json = base::json;

namespace {

constexpr std::string_view kTarget = "fenra_server::auth::self_login";

// The values are positional and must follow the member order of LoginOccurrence. The first two are
// both strings, so swapping them would still compile.
engine::LoginOccurrence login_occurrence(const OccurrenceDto& dto) {
  return {dto.occurrence_key_id, dto.device_class, dto.encryption_pubkeys,
          dto.transport_destinations, std::nullopt};
}

std::string outcome_body(const engine::SelfAtLoginOutcome& outcome) {
  json::Array excluded;
  for (const std::string& key : outcome.self_dek_excluded) excluded.push_back(json::Value(key));
  json::Object body;
  body.push_back("partnership_grant_id", json::Value(outcome.partnership_grant_id));
  body.push_back("partnership_accept_id", json::Value(outcome.partnership_accept_id));
  body.push_back("delegation_id", json::Value(outcome.delegation_id));
  body.push_back("delegation_promoted", json::Value(outcome.delegation_promoted));
  body.push_back("self_dek_granted", json::Value(outcome.self_dek_granted));
  body.push_back("self_dek_excluded", json::Value(std::move(excluded)));
  body.push_back("transport_destinations_registered",
                 json::Value(outcome.transport_destinations_registered));
  return json::write_compact(json::Value(std::move(body)));
}

}  // namespace

// The comparison is exact after trimming, and only the configured entry is trimmed: " key-a "
// admits the signer "key-a", but not "KEY-A". An empty list admits nobody.
bool admin_eligible(const std::vector<std::string>& admin_key_ids, std::string_view signer) {
  for (const std::string& entry : admin_key_ids) {
    const std::string_view key = text::trim(entry);
    // The emptiness test keeps a blank entry from matching an empty signer.
    if (!key.empty() && key == signer) return true;
  }
  return false;
}

// Dereferences state.engine unchecked, so a direct caller must supply one; self_login_router does
// not mount the route without it. The checks run before the engine call, so a refusal from them
// leaves the identity's devices as they were.
http::Response self_login(const SelfLoginState& state, const http::Request& request) {
  const engine::EngineParts& parts = state.engine->parts();
  const auto& directory = parts.services.directory;
  if (!directory) {
    return node::sign_in::auth_refused_response(503, "auth.self_login.no_directory", "no federation directory");
  }
  const routes::safety::SignedRequestVerdict verdict =
      routes::safety::verify_signed_request_headers(*directory, request);
  if (const auto* missing = std::get_if<routes::safety::MissingHeader>(&verdict)) {
    return node::sign_in::auth_refused_response(401, "auth.self_login.missing_signature_header",
                                 "missing " + missing->name);
  }
  if (const auto* failure = std::get_if<routes::safety::SignatureFailure>(&verdict)) {
    // The shared verifier reports the directory-side failures bare; this route names them as
    // the crypto layer's, as its clients read them.
    const bool directory_side = failure->text == "verify_unknown_key" ||
                                failure->text.starts_with("federation directory lookup: ");
    // "verify_unknown_key" becomes "signature verification failed: crypto: verify_unknown_key"; a
    // failure that is not directory-side keeps its text without the "crypto: " part.
    return node::sign_in::auth_refused_response(
        401, "auth.self_login.signature_invalid",
        "signature verification failed: " + std::string(directory_side ? "crypto: " : "") +
            failure->text);
  }
  // Refers into verdict, which therefore has to stay alive until the signer's last use in the
  // certificate step.
  const std::string& signer = std::get<std::string>(verdict);

  SelfLoginRequest body;
  try {
    body = codecs::detail::read_document(request.body, codecs::fields<SelfLoginRequest>, true);
  } catch (const std::exception& error) {
    return node::sign_in::auth_refused_response(400, "auth.self_login.malformed_body",
                                 "bad request body: " + std::string(error.what()));
  }
  // Only a key that already speaks for the identity may fold new devices into it: the app and
  // agent named in the body play no part here.
  if (!node::sign_in::signer_is_identity_or_occurrence(directory, signer, body.identity_key_id)) {
    return node::sign_in::auth_refused_response(403, "auth.self_login.signer_not_admitted",
                                 "signer is neither the identity key nor an admitted occurrence "
                                 "of it");
  }

  // Both devices must already be federation keys: the engine writes occurrence rows that point
  // at them, and a dangling key would surface as the store's constraint error half-way through
  // the fold. This route admits no key record, so an unknown key is the caller's error.
  for (const auto& [role, dto] : {std::pair<std::string_view, const OccurrenceDto*>{"app", &body.app},
                                  {"agent", &body.agent}}) {
    std::optional<records::KeyRecord> known;
    try {
      // A lookup that throws is the node's failure and answers 500, while a lookup that finds
      // nothing answers 400 below.
      known = directory->lookup_public_key(dto->occurrence_key_id);
    } catch (const std::exception& error) {
      return node::sign_in::auth_refused_response(500, "auth.self_login.substrate_error",
                                   "self_at_login: directory lookup: " + std::string(error.what()));
    }
    // The app is looked at first, so when both keys are unknown the answer names only "app". The
    // role prefix tells the client which of the two devices to register.
    if (!known) {
      return node::sign_in::auth_refused_response(
          400, "auth.self_login.occurrence_not_registered",
          std::string(role) +
              ": occurrence_key_id is not a registered federation key and no "
              "occurrence_key_record was supplied to admit it");
    }
  }

  engine::SelfAtLoginOutcome outcome;
  try {
    // Held in a local so that the storage outlives the engine call, which works on the
    // dereferenced object.
    const auto storage = node::engine_blob_storage(*state.engine);
    engine::SelfAtLoginRequest login{body.identity_key_id, login_occurrence(body.app),
                                     login_occurrence(body.agent), body.bilateral_pair_id,
                                     body.delegation_scope};
    // One call covers both devices, the pair id and the delegation scope. A throw from it answers
    // 500 and skips the certificate step.
    outcome = engine::self_at_login(parts.services, *storage, parts.local_signer.get(), login);
  } catch (const std::exception& error) {
    return node::sign_in::auth_refused_response(500, "auth.self_login.substrate_error",
                                 "self_at_login: " + std::string(error.what()));
  }

  // The engine's writes stand whatever the auto-mint does; its failure changes no answer.
  if (state.certs && admin_eligible(state.admin_key_ids, signer)) {
    // Eligibility and minting go by the key that signed, not by the identity in the body. If the
    // list holds "id-1" and its occurrence "occ-7" signs, nothing is minted. A returned text means
    // failure and is only logged.
    if (const auto error = auto_mint_root_wa_cert(*state.certs, signer)) {
      base::log::warn(kTarget, "auto-mint ROOT on self-login failed (founder can claim manually)",
                      {{"error", *error}, {"identity", signer}});
    }
  }
  std::string text;
  try {
    // Rendering comes after the engine's writes, so a throw here turns the answer into a 500
    // although the login itself has been recorded.
    text = outcome_body(outcome);
  } catch (const std::exception& error) {
    http::Response failed;
    failed.status = 500;
    failed.headers.emplace_back("content-type", "text/plain; charset=utf-8");
    failed.body = error.what();
    return failed;
  }
  return http::Response::json(200, std::move(text));
}

// The state moves into the handler and lives as long as the route, so admin_key_ids stays as
// given. The engine is held by plain pointer and must outlive the router, whereas the certificate
// store is kept alive by its shared_ptr.
http::Router self_login_router(SelfLoginState state) {
  http::Router router;
  if (state.engine == nullptr || !state.certs) return router;
  router.post(
      "/v1/self/login",
      [state = std::move(state)](const http::Request& request) {
        return self_login(state, request);
      },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::routes::auth
