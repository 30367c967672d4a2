/*
 * Signs users in through outside OAuth providers. oauth_login stores a PendingAuthorization under
 * a random state token and sends the browser to the provider; complete_oauth_callback takes it
 * back, trades the code for a provider user, resolves that user to a certificate and records the
 * outcome. A flow started with an app_nonce delivers its session through the poll in
 * oauth_handoff; otherwise the browser is redirected with a code that oauth_exchange redeems. The
 * handlers meet only through the objects OAuthState points to: the registry, pending flows,
 * hand-offs, exchange codes and certificate store.
 */
#include "routes/auth/oauth.hpp"

#include <cstdlib>
#include <map>

#include "node/sign_in/oauth_client.hpp"
#include "routes/auth/oauth_link.hpp"
#include "node/sign_in/refusal.hpp"
#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "node/sign_in/text.hpp"
#include "node/config_plane/config_plane.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/engine.hpp"
#include "node/owner_gate.hpp"

namespace fenra::server::routes::auth {

// The body configure_provider reads. The member names and which of them are required come from the
// field table below, so a new field has to be added in both places.
struct ConfigureProviderRequest {
  std::string provider;
  std::string client_id;
  std::string client_secret;
  std::optional<base::json::Value> metadata;
  std::optional<std::string> callback_url;
};
struct ExchangeRequest {
  std::string code;
};

}  // namespace fenra::server::routes::auth

namespace fenra::codecs {
// A template can only be specialised in a namespace that encloses it, which is why the routes
// namespace is closed above and reopened after these tables.
template <>
inline constexpr auto fields<server::routes::auth::ConfigureProviderRequest> =
    table<server::routes::auth::ConfigureProviderRequest>(
        "ConfigureProviderRequest",
        required("provider", &server::routes::auth::ConfigureProviderRequest::provider),
        required("client_id", &server::routes::auth::ConfigureProviderRequest::client_id),
        required("client_secret", &server::routes::auth::ConfigureProviderRequest::client_secret),
        optional_omitted("metadata", &server::routes::auth::ConfigureProviderRequest::metadata),
        optional_omitted("callback_url", &server::routes::auth::ConfigureProviderRequest::callback_url));
template <>
inline constexpr auto fields<server::routes::auth::ExchangeRequest> = table<server::routes::auth::ExchangeRequest>(
    "ExchangeRequest", required("code", &server::routes::auth::ExchangeRequest::code));
}  // namespace fenra::codecs

namespace fenra::server::routes::auth {

namespace json = base::json;

namespace {

constexpr std::string_view kTarget = "fenra_server::auth::oauth";
// Holds the same value as kSessionExpiresIn of the password sign-in but is a separate constant, so
// changing one leaves the other as it is.
constexpr std::int64_t kOAuthExpiresIn = 86400;
// The query key that carries the exchange code back to the web client. providers_listing and
// signin_state publish it, so a client can read the name instead of fixing it in its own code.
constexpr std::string_view kExchangeQueryKey = "fenra_code";

http::Response json_answer(int status, json::Value value) {
  return http::Response::json(status, json::write_compact_sorted(value));
}

// The query's pairs, percent-decoded ('+' a space); a key given twice is refused.
std::variant<std::map<std::string, std::string, std::less<>>, http::Response> read_query(
    std::string_view query) {
  // "%41" becomes "A", while an incomplete or non-hex escape such as "%4" or "%zz" is kept as
  // written. The digits are tested before std::stoi, which would throw on text that is not a
  // number, and the casts to unsigned char are needed because std::isxdigit is undefined for
  // negative values.
  const auto decode = [](std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '+') {
        out += ' ';
      } else if (in[i] == '%' && i + 2 < in.size() + 0 && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += in[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string, std::less<>> pairs;
  // Pairs are split at '&' and '=' before decoding, so an encoded "%26" or "%3D" inside a value
  // does not split it. "a=1&&b" gives a = "1" and b = "": the empty piece is skipped, and a piece
  // without '=' is a key with an empty value.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::string key = decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
    // Keys are compared after decoding, so "a=1&%61=2" counts as a duplicate of `a`.
    if (pairs.contains(key)) {
      return http::Response{400, {{"content-type", "text/plain; charset=utf-8"}},
                            "Failed to deserialize query string: duplicate field `" + key + "`"};
    }
    pairs.emplace(std::move(key), std::move(value));
  }
  return pairs;
}

http::Response missing_query_key(std::string_view key) {
  return http::Response{400, {{"content-type", "text/plain; charset=utf-8"}},
                        "Failed to deserialize query string: missing field `" + std::string(key) +
                            "`"};
}

// Accepts 1 to 32 characters from a-z, 0-9, '_' and '-'. oauth_login and complete_oauth_callback
// run it before the word reaches the registry or a refusal text; a missing path parameter arrives
// as an empty string and fails here too.
bool provider_word_ok(std::string_view word) {
  if (word.empty() || word.size() > 32) return false;
  for (char c : word) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

// True when the store holds no root certificate; one row is enough to tell, hence the limit of 1.
// Answering false on a failed probe means that, on an unmanaged node, a store error cannot lead
// resolve_oauth_identity to create an identity for an unknown account.
bool is_first_run(const node::sign_in::WaCertStore& store) {
  try {
    return store.list_by_role(node::sign_in::WaRole::root, 1).empty();
  } catch (const std::exception&) {
    return false;  // a failed probe counts as claimed
  }
}

std::string unavailable_text(std::string_view provider) {
  const std::string p(provider);
  return "This node cannot sign you in with " + p + " — this build has no " + p +
         " sign-in configured. Sign in with a username and password instead.";
}

// The owner gate of configuration writes.
std::optional<http::Response> require_config_owner(const http::Request& request,
                                                   const node::sign_in::WaCertStore& store) {
  auto gated = node::owner_gate(
      request, &store,
      node::plain_owner_refusals("config management requires the owner (SYSTEM_ADMIN) role"));
  if (const auto* refused = std::get_if<node::OwnerGateRefused>(&gated)) {
    return node::plain_refusal(*refused);
  }
  return std::nullopt;
}

// A successful outcome is the session's own members; a failed one is error, provider and
// reason_id. The poll asks for the extra "status" member because it answers 200 for both, while
// oauth_exchange tells them apart by HTTP status.
json::Value outcome_members(const SignInOutcome& outcome, bool with_status) {
  json::Object body;
  if (outcome.session) {
    body = outcome.session->as_object();
    if (with_status) body.push_back("status", "complete");
  } else {
    body.push_back("error", outcome.error);
    body.push_back("provider", outcome.provider);
    body.push_back("reason_id", outcome.reason_id);
    if (with_status) body.push_back("status", "failed");
  }
  return json::Value(std::move(body));
}

http::Response signed_in_page() {
  http::Response response;
  response.status = 200;
  response.headers.emplace_back("content-type", "text/html; charset=utf-8");
  response.body =
      "<!doctype html><meta charset=utf-8><title>Signed in</title><body style=\"font-family:"
      "system-ui;margin:4rem auto;max-width:32rem;text-align:center\"><h2>Signed in</h2><p>You "
      "can close this tab and return to the app.</p>";
  return response;
}

http::Response redirect(int status, std::string location) {
  return http::Response{status, {{"location", std::move(location)}}, {}};
}

// The '@' is part of the compared suffix, so with the variable set to "corp.test" an email ending
// in "@corp.test" gives ADMIN, and one ending in "@xcorp.test" or "@sub.corp.test" does not. The
// comparison is case-sensitive. With the variable unset or empty, or without an email, the answer
// is OBSERVER. The role goes into the session token only; the certificate's own role is not
// touched.
std::string api_role_for(const ProviderUser& user) {
  const char* domain = std::getenv("FENRA_STAFF_EMAIL_DOMAIN");
  if (domain != nullptr && *domain != '\0' && user.email) {
    const std::string suffix = "@" + std::string(domain);
    if (user.email->ends_with(suffix)) return "ADMIN";
  }
  return "OBSERVER";
}

// RFC 3339 with the offset written "+00:00".
std::string linked_at_text(base::Instant instant) { return base::format_rfc3339_offset(instant); }

// The certificate of the account, or the refusal kind.
std::variant<node::sign_in::WaCert, OAuthSignInError> resolve_oauth_identity(const node::sign_in::WaCertStore& store,
                                                              const ProviderUser& user) {
  const auto logged = [&](std::string_view message, const node::sign_in::WaCert& cert) {
    base::log::info(kTarget, message,
                    {{"provider", user.provider},
                     {"subject", mask_subject(user.external_id)},
                     {"wa_id", cert.wa_id},
                     {"role", engine::lens::wa_role_word(cert.role)}});
  };
  // The order matters: first a certificate already linked to this account, then one the owner
  // prepared for this email, and only then a new one. Checking the link first means a later change
  // of email does not move the account to another certificate.
  try {
    if (auto linked = store.get_by_oauth(user.provider, user.external_id)) {
      // Updating the last login is bookkeeping, so its failure is swallowed here and in the same
      // places below; otherwise a failed write would refuse a sign-in that has already been
      // resolved.
      try {
        store.update_last_login(linked->wa_id);
      } catch (const std::exception&) {
      }
      logged("oauth sign-in resolved to a local identity", *linked);
      return std::move(*linked);
    }
    // A blank email skips the lookup, so it can never be matched against certificates.
    if (user.email && !text::trim(*user.email).empty()) {
      if (auto provisioned = store.find_pre_provisioned_by_email(*user.email)) {
        // Outside the inner try on purpose of order: the link has to be stored before the sign-in
        // counts, and an AuthStoreError here ends in StoreUnavailable. Once bound, the account is
        // found by the first lookup next time.
        store.bind_oauth_identity(provisioned->wa_id, user.provider, user.external_id);
        try {
          store.update_last_login(provisioned->wa_id);
        } catch (const std::exception&) {
        }
        logged("oauth sign-in bound to a PRE-PROVISIONED identity (matched by email) — the "
               "owner added this person, so they are not a stranger",
               *provisioned);
        return std::move(*provisioned);
      }
    }
    base::log::debug(kTarget, "oauth sign-in: no local identity bound yet — creating one",
                     {{"provider", user.provider}, {"subject", mask_subject(user.external_id)}});
    // An unknown account gets past this point only on a node without a root certificate or in a
    // managed deployment. signin_state announces the result from the same two tests, so a change
    // here has to be made there as well.
    if (!is_first_run(store) && !is_managed_deployment()) {
      base::log::info(kTarget,
                      "oauth sign-in REFUSED — this node is claimed and no local identity is "
                      "linked to that account. A personal node does not create accounts for "
                      "whoever signs in; that is a managed-deployment behaviour.",
                      {{"provider", user.provider}, {"subject", mask_subject(user.external_id)}});
      return OAuthSignInError{OAuthSignInErrorKind::NoLocalIdentity, user.provider};
    }
    // Looks again because another callback for the same account may have stored its certificate
    // since the first lookup; that one is then used instead of writing a new one.
    std::optional<node::sign_in::WaCert> cert = store.get_by_oauth(user.provider, user.external_id);
    if (cert) {
      try {
        store.update_last_login(cert->wa_id);
      } catch (const std::exception&) {
      }
    } else {
      const base::Instant now = base::Instant::now();
      node::sign_in::WaCert created;
      // The identifiers are built from the account alone, so repeating the creation gives the same
      // ones. Provider "p1" with external id "42" gives wa_id "oauth-p1-42", pubkey "oauth:p1:42"
      // and jwt_kid "oauth-kid-p1-42". The pubkey is a label here and holds no key material.
      created.wa_id = "oauth-" + user.provider + "-" + user.external_id;
      created.name = user.name.value_or(user.external_id);
      created.role = node::sign_in::WaRole::observer;
      created.pubkey = "oauth:" + user.provider + ":" + user.external_id;
      created.jwt_kid = "oauth-kid-" + user.provider + "-" + user.external_id;
      created.scopes = json::Value(json::Array{});
      created.oauth_provider = user.provider;
      created.oauth_external_id = user.external_id;
      json::Object metadata;
      if (user.email) metadata.push_back("email", *user.email);
      json::Object link;
      link.push_back("provider", user.provider);
      link.push_back("external_id", user.external_id);
      // Null when the provider sent no name, whereas created.name falls back to the external id
      // and so is always filled from something.
      link.push_back("account_name", user.name ? json::Value(*user.name) : json::Value());
      link.push_back("linked_at", linked_at_text(now));
      link.push_back("metadata", json::Value(std::move(metadata)));
      link.push_back("is_primary", true);
      created.oauth_links = json::Value(json::Array{json::Value(std::move(link))});
      created.token_type = engine::lens::WaTokenType::oauth;
      created.auto_minted = true;
      created.active = true;
      // The same instant as linked_at above, so the three times of a new certificate agree.
      created.created = now;
      created.last_login = now;
      store.upsert_wa_cert(created);
      cert = std::move(created);
    }
    logged("oauth sign-in CREATED a local identity", *cert);
    return std::move(*cert);
  } catch (const node::sign_in::AuthStoreError& error) {
    // Only store errors become a refusal; other exceptions from the outer block pass on to the
    // caller.
    return OAuthSignInError{OAuthSignInErrorKind::StoreUnavailable, error.what()};
  }
}

// Builds the session by parsing the JSON text of token_response and appending the provider's
// details. email and id_token are left out, not sent as null, when the provider gave none. The
// caller has to handle SessionRandomError.
json::Value oauth_session(const node::sign_in::WaCert& cert, const ProviderUser& user) {
  const json::Value token =
      json::parse(node::sign_in::token_response(cert.wa_id, api_role_for(user) == "ADMIN" ? node::sign_in::UserRole::ADMIN
                                                                           : node::sign_in::UserRole::OBSERVER,
                                 kOAuthExpiresIn));
  json::Object body = token.as_object();
  body.push_back("provider", user.provider);
  body.push_back("external_id", user.external_id);
  if (user.email) body.push_back("email", *user.email);
  if (user.id_token) body.push_back("id_token", *user.id_token);
  return json::Value(std::move(body));
}

http::Response providers_listing(const OAuthState& state) {
  json::Array providers;
  // Lists what the registry calls usable, with the client id only; the client secret never enters
  // the answer.
  for (const auto& [word, client_id] : state.registry->usable()) {
    json::Object entry;
    entry.push_back("client_id", client_id);
    entry.push_back("provider", word);
    providers.emplace_back(std::move(entry));
  }
  const bool managed = is_managed_deployment();
  json::Object body;
  body.push_back("callback_base", oauth_callback_base(state));
  body.push_back("exchange_query_key", kExchangeQueryKey);
  body.push_back("managed", managed);
  body.push_back("providers", json::Value(std::move(providers)));
  body.push_back("web_signin", true);
  return json_answer(200, json::Value(std::move(body)));
}

http::Response configure_provider(const OAuthState& state, const http::Request& request) {
  // The owner check comes before the body is parsed, so a caller who is not the owner gets the
  // same refusal whatever the body holds.
  if (auto refusal = require_config_owner(request, *state.store)) return std::move(*refusal);
  ConfigureProviderRequest configure;
  try {
    configure = codecs::detail::read_document(
        request.body, codecs::fields<ConfigureProviderRequest>, true);
  } catch (const json::ParseError& error) {
    return node::sign_in::json_error(400, "bad request: " + std::string(error.what()));
  }
  ProviderConfig config;
  config.client_id = std::move(configure.client_id);
  config.client_secret = std::move(configure.client_secret);
  config.callback_url = std::move(configure.callback_url);
  config.metadata = configure.metadata.value_or(json::Value());
  // configure.provider is passed without a move because the answer below still needs it.
  state.registry->insert(configure.provider, std::move(config));
  json::Object body;
  body.push_back("configured", configure.provider);
  return json_answer(200, json::Value(std::move(body)));
}

// Tells a client, before anyone signs in, what would happen to an account this node does not know.
// The three branches are: no root certificate yet, claimed and unmanaged, claimed and managed. A
// failed store probe shows as claimed, because is_first_run answers false then.
http::Response signin_state(const OAuthState& state, const http::Request& request) {
  const bool loopback = http::is_loopback(request.peer_address);
  const bool claimed = !is_first_run(*state.store);
  const bool managed = is_managed_deployment();
  const std::string base = oauth_callback_base(state);
  json::Array providers;
  for (const auto& entry : state.registry->usable()) providers.emplace_back(entry.first);
  const std::string gap(14, ' ');
  json::Object identity;
  if (!claimed) {
    identity.push_back("outcome", "claims_this_node");
    identity.push_back("reason_id", nullptr);
    identity.push_back("remedy", "Signing in with any configured provider will CLAIM this node and" +
                                     gap + "make that account its owner.");
  } else if (!managed) {
    identity.push_back("outcome", "refused");
    identity.push_back("reason_id", "auth.oauth.no_local_identity");
    identity.push_back("remedy", "This node has one owner and does not create accounts for whoever" +
                                     gap + "signs in. Sign in as the existing owner, or have them claim a new" +
                                     gap + "node for you.");
  } else {
    identity.push_back("outcome", "admitted_as_observer");
    identity.push_back("reason_id", nullptr);
    identity.push_back("remedy", "This deployment admits multiple people. A new account signs in with" +
                                     gap + "observer permissions.");
  }
  json::Object body;
  body.push_back("callback_base", base);
  body.push_back("caller_is_loopback", loopback);
  body.push_back("claimed", claimed);
  body.push_back("exchange_query_key", kExchangeQueryKey);
  body.push_back("managed", managed);
  body.push_back("new_identity", json::Value(std::move(identity)));
  body.push_back("providers", json::Value(std::move(providers)));
  // A hint drawn from the caller's address. The callback itself does not look at the address: it
  // picks the hand-off when the flow carried an app_nonce and the exchange code when it did not,
  // so the client must pass a nonce to get the hand-off.
  body.push_back("session_delivery", loopback ? "loopback_handoff" : "exchange_code");
  body.push_back("web_signin", true);
  return json_answer(200, json::Value(std::move(body)));
}

// The app polls this while the user is in the browser: 200 carries the outcome, successful or
// failed, 204 means ask again, and 410 means stop because nothing is known for this nonce.
http::Response oauth_handoff(const OAuthState& state, const http::Request& request) {
  auto query = read_query(request.query);
  if (auto* refused = std::get_if<http::Response>(&query)) return std::move(*refused);
  const auto& pairs = std::get<0>(query);
  const auto nonce = pairs.find("app_nonce");
  if (nonce == pairs.end()) return missing_query_key("app_nonce");
  bool allow_unbound = false;
  if (const auto flag = pairs.find("allow_unbound"); flag != pairs.end()) {
    // Only the exact words count; "1" or "TRUE" is answered with 400 rather than taken as false.
    if (flag->second == "true") {
      allow_unbound = true;
    } else if (flag->second != "false") {
      return http::Response{400, {{"content-type", "text/plain; charset=utf-8"}},
                            "Failed to deserialize query string: allow_unbound: provided string "
                            "was not `true` or `false`"};
    }
  }
  const auto now = state.clock();
  std::optional<SignInOutcome> outcome = state.handoffs->claim_by_nonce(nonce->second, now);
  // The app's own nonce is tried first, so the recent slot is used only when nothing is recorded
  // for the nonce and the caller has asked for it.
  if (!outcome && allow_unbound) {
    outcome = state.handoffs->claim_recent(now);
    if (outcome) {
      base::log::info(kTarget,
                      "hand-off claimed from the RECENT slot — the sign-in that completed carried "
                      "no app_nonce (a stray browser tab). Loopback-only and one-time, but the app "
                      "that polled is NOT proven to be the app that opened the browser.");
    }
  }
  if (outcome) return json_answer(200, outcome_members(*outcome, true));
  // Two stages keep the poll going: the user is still at the provider (the flow is pending), or
  // the callback has taken the flow and has not recorded an outcome yet (in flight). Without the
  // second test, a poll during the code exchange would be told to stop.
  if (state.handoffs->in_flight(nonce->second, now) ||
      state.flows->pending_for_nonce(nonce->second, now)) {
    return http::Response{204, {}, {}};
  }
  base::log::info(kTarget,
                  "hand-off poll for a flow with no pending authorization, no in-flight exchange, "
                  "and no outcome — telling the app to stop polling",
                  {{"reason_id", "auth.oauth.flow_expired"}});
  json::Object body;
  body.push_back("reason_id", "auth.oauth.flow_expired");
  body.push_back("status", "expired");
  return json_answer(410, json::Value(std::move(body)));
}

http::Response oauth_exchange(const OAuthState& state, const http::Request& request) {
  const auto type = request.header("content-type");
  // A prefix test, so "application/json; charset=utf-8" passes as well.
  if (!type || !type->starts_with("application/json")) {
    return http::Response{415, {{"content-type", "text/plain; charset=utf-8"}},
                          "Expected request with `Content-Type: application/json`"};
  }
  ExchangeRequest exchange;
  try {
    exchange = codecs::detail::read_document(request.body, codecs::fields<ExchangeRequest>, true);
  } catch (const json::ParseError& error) {
    return node::sign_in::json_error(400, "bad request: " + std::string(error.what()));
  }
  // An empty result does not say why the code failed, so unknown, used and expired codes share one
  // answer.
  const std::optional<SignInOutcome> outcome = state.exchanges->redeem(exchange.code, state.clock());
  if (!outcome) {
    json::Object body;
    body.push_back("error",
                   "This sign-in code is not valid. It may have already been used, or it may have "
                   "expired — start the sign-in again.");
    body.push_back("reason_id", "auth.oauth.exchange_code_invalid");
    return json_answer(401, json::Value(std::move(body)));
  }
  if (!outcome->session) return json_answer(401, outcome_members(*outcome, false));
  base::log::info(kTarget, "web sign-in redeemed", {{"provider", outcome->provider}});
  return json_answer(200, *outcome->session);
}

http::Response oauth_login(const OAuthState& state, const http::Request& request) {
  auto query = read_query(request.query);
  if (auto* refused = std::get_if<http::Response>(&query)) return std::move(*refused);
  const auto& pairs = std::get<0>(query);
  const std::string provider(request.param("provider").value_or(""));
  if (!provider_word_ok(provider)) {
    return refuse_signin(request, {404, "auth.oauth.provider_unavailable",
                                   "that is not a recognisable sign-in provider name",
                                   "No such sign-in provider", std::nullopt});
  }
  const std::optional<ProviderConfig> config = state.registry->find(provider);
  if (!config || text::trim(config->client_id).empty()) {
    base::log::warn(kTarget,
                    "oauth login refused: no usable client id for this provider — the wheel was "
                    "built without the credential, or with only half of it (FenraServer#387)",
                    {{"provider", provider}});
    return refuse_signin(request, {404, "auth.oauth.provider_unavailable",
                                   unavailable_text(provider), "This sign-in is not available here",
                                   std::nullopt});
  }
  const auto target_key = pairs.find("redirect_uri");
  // Without a redirect_uri the browser returns to the root page of this origin.
  const std::string target = target_key == pairs.end() ? "/" : target_key->second;
  // Checked before it is stored, because the callback later redirects to the stored value without
  // testing it again.
  if (const auto reason = validate_redirect_uri(target)) {
    return refuse_signin(request, {400, "auth.oauth.unsafe_redirect",
                                   "unsafe redirect_uri: " + *reason,
                                   "That link can't be followed", std::nullopt});
  }
  PendingAuthorization pending;
  if (const auto nonce = pairs.find("app_nonce"); nonce != pairs.end()) {
    pending.app_nonce = nonce->second;
  }
  // An app flow with the default target stores no return address, so a failure page gets no back
  // link. With a nonce and "/x" the target is "/x"; without a nonce it is stored even when it is
  // "/".
  if (!(pending.app_nonce && target == "/")) pending.redirect_uri = target;
  std::string state_token;
  try {
    // Two separate random values: the state token travels through the browser and finds this flow
    // again, while the code verifier stays on the server until the code exchange. Only the
    // challenge derived from it is sent with the redirect.
    state_token = random_token43("CSPRNG for oauth state");
    pending.code_verifier = random_token43("CSPRNG for PKCE code verifier");
  } catch (const node::sign_in::SessionRandomError& error) {
    return node::sign_in::json_error(500, error.what());
  }
  // Has to be computed before `pending` is moved into the flow table, which takes the verifier
  // with it.
  const std::string challenge = pkce_challenge(pending.code_verifier);
  const auto now = state.clock();
  pending.expires_at = now + kPendingLifetime;
  state.flows->insert(state_token, std::move(pending), now);
  const std::string redirect_uri =
      callback_url_for(config->callback_url, oauth_callback_base(state), provider);
  return redirect(307, state.client->authorize_url(provider, config->client_id, state_token,
                                                   redirect_uri, challenge));
}

http::Response oauth_callback(const OAuthState& state, const http::Request& request) {
  auto query = read_query(request.query);
  if (auto* refused = std::get_if<http::Response>(&query)) return std::move(*refused);
  const auto& pairs = std::get<0>(query);
  // Both keys are required before the state token is taken, so an incomplete callback does not use
  // up the pending flow.
  const auto code = pairs.find("code");
  if (code == pairs.end()) return missing_query_key("code");
  const auto token = pairs.find("state");
  if (token == pairs.end()) return missing_query_key("state");
  return complete_oauth_callback(state, request, request.param("provider").value_or(""),
                                 code->second, token->second);
}

}  // namespace

// The address providers send the browser back to. A non-blank string in the config store wins, and
// the boot value covers every other case: no engine, no entry, a value of another type, or a
// failed read. It is read on each call, so a changed setting applies to the next request.
std::string oauth_callback_base(const OAuthState& state) {
  if (state.engine == nullptr) return state.fallback_callback_base;
  constexpr std::string_view kKey = "auth.oauth_callback_base_url";
  try {
    const auto plane = node::config_plane::config_plane_of(*state.engine);
    // Handlers run on the serve runtime's threads, where the engine's own runtime cannot be
    // entered; the read goes to the store directly.
    const auto entry = node::config_plane::read_config_value(plane, kKey);
    if (entry) {
      const json::Value value = entry->value.to_json();
      if (value.is_string() && !text::trim(value.as_string()).empty()) return value.as_string();
    }
  } catch (const std::exception& error) {
    base::log::warn(kTarget,
                    "could not read the OAuth callback base from config — using the "
                    "boot-resolved value. A redirect_uri that does not match what the provider "
                    "has registered will be REFUSED by the provider.",
                    {{"error", error.what()},
                     {"key", kKey},
                     {"fallback", state.fallback_callback_base}});
  }
  return state.fallback_callback_base;
}

std::optional<std::string> validate_redirect_uri(std::string_view target) {
  // Tested first because "/\host" would pass as a path below, though a browser reads it as
  // "//host" and leaves this origin.
  if (target.find('\\') != std::string_view::npos) {
    return "a backslash is read as a slash by browsers";
  }
  if (text::has_space_or_control(target)) return "whitespace or control characters are not allowed";
  // Printable ASCII without the characters a URI may not hold raw. '#' is left out here but added
  // back by both callers, so a fragment is allowed.
  const auto plain_char = [](unsigned char c) {
    return c >= 0x21 && c <= 0x7E && c != '<' && c != '>' && c != '"' && c != '{' && c != '}' &&
           c != '|' && c != '^' && c != '`' && c != '#';
  };
  if (target.starts_with('/')) {
    if (target.starts_with("//")) return "a protocol-relative URL leaves this origin";
    for (unsigned char c : target) {
      if (!plain_char(c) && c != '#') return "not a plain same-origin path";
    }
    return std::nullopt;
  }
  const std::size_t colon = target.find(':');
  const auto scheme_ok = [&] {
    if (colon == std::string_view::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(target[0]))) return false;
    for (std::size_t i = 0; i < colon; ++i) {
      const char c = target[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        return false;
      }
    }
    return true;
  };
  for (unsigned char c : target) {
    if (!plain_char(c) && c != '#') return "not a parseable URI";
  }
  if (!scheme_ok()) return "only a same-origin path or a loopback http(s) URL is allowed";
  const std::string_view scheme = target.substr(0, colon);
  // Compared as written, so "HTTP" is refused, unlike the host name below, which is compared in
  // lower case.
  if (scheme != "http" && scheme != "https") {
    return "only a same-origin path or a loopback http(s) URL is allowed";
  }
  std::string_view rest = target.substr(colon + 1);
  if (!rest.starts_with("//")) return "an absolute URL must name a host";
  rest.remove_prefix(2);
  // The authority ends at the first '/', '?' or '#': from "localhost:8080/x?y" it is
  // "localhost:8080", and the host cut from it below is "localhost".
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return "an absolute URL must name a host";
  if (authority.find('@') != std::string_view::npos) return "userinfo is not allowed in a redirect";
  std::string_view host = authority;
  if (host.starts_with('[')) {
    // "[::1]:80" gives "[::1]". Without a closing bracket, find answers npos, npos + 1 wraps to 0,
    // and the empty host is refused below.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "[::1]" || host == "127.0.0.1" || lower == "localhost") return std::nullopt;
  return "the host is not this origin or loopback";
}

// Finishes a sign-in when the provider sends the browser back: takes the pending flow, exchanges
// the code, resolves the identity, builds the session and delivers it. The provider word and the
// state token are checked first; until the flow is known there is no nonce to report a failure to.
http::Response complete_oauth_callback(const OAuthState& state, const http::Request& request,
                                       std::string_view provider, std::string_view code,
                                       std::string_view state_token) {
  if (!provider_word_ok(provider)) {
    return refuse_signin(request, {404, "auth.oauth.provider_unavailable",
                                   "that is not a recognisable sign-in provider name",
                                   "No such sign-in provider", std::nullopt});
  }
  const std::string p(provider);
  const auto now = state.clock();
  std::optional<PendingAuthorization> pending = state.flows->take(state_token, now);
  if (!pending) {
    return refuse_signin(request, {400, "auth.oauth.state_invalid", "invalid or expired oauth state",
                                   "This sign-in attempt has expired", std::nullopt});
  }
  // From here until an outcome is recorded, this mark is what makes the app's poll answer 204.
  if (pending->app_nonce) state.handoffs->mark_in_flight(*pending->app_nonce, now);
  const std::optional<std::string> back = pending->redirect_uri;
  // Refuses the browser and records the same message for the app, with the page's link leading
  // back to the flow's target. The clock is read again because the code exchange may have taken a
  // while since `now`.
  const auto fail = [&](SignInRefusal refusal) {
    refusal.back_link = back;
    // The app that opened the browser learns of the failure through its poll.
    state.handoffs->record(pending->app_nonce,
                           SignInOutcome{std::nullopt, refusal.message, refusal.reason_id, p},
                           state.clock());
    return refuse_signin(request, refusal);
  };
  // Looked up again rather than carried in the flow, so the exchange uses the provider's current
  // client id and secret.
  const std::optional<ProviderConfig> config = state.registry->find(provider);
  if (!config || text::trim(config->client_id).empty()) {
    return fail({404, "auth.oauth.provider_unavailable", "provider not configured",
                 "This sign-in is not available here", std::nullopt});
  }
  // Built in the same way as in oauth_login, because OAuth requires the address sent with the code
  // to equal the one in the authorization request. Change both together.
  const std::string redirect_uri =
      callback_url_for(config->callback_url, oauth_callback_base(state), provider);
  auto exchanged = state.client->exchange_code(provider, config->client_id, config->client_secret,
                                               code, redirect_uri, pending->code_verifier);
  if (auto* error = std::get_if<std::string>(&exchanged)) {
    return fail({502, "auth.oauth.exchange_failed", *error, "Sign-in didn't complete", std::nullopt});
  }
  // A reference into `exchanged`, as `cert` below is into `resolved`; both variants have to stay
  // in place until the session is built.
  const ProviderUser& user = std::get<ProviderUser>(exchanged);
  auto resolved = resolve_oauth_identity(*state.store, user);
  if (auto* error = std::get_if<OAuthSignInError>(&resolved)) {
    // The refusal is parsed back so that the app's poll reports the same text and reason as the
    // browser. oauth_signin_refused therefore has to answer a JSON object with string members
    // "error" and "reason_id".
    http::Response refused = oauth_signin_refused(*error, provider);
    const json::Value body = json::parse(refused.body);
    state.handoffs->record(pending->app_nonce,
                           SignInOutcome{std::nullopt, body.find("error")->as_string(),
                                         body.find("reason_id")->as_string(), p},
                           state.clock());
    return refused;
  }
  const node::sign_in::WaCert& cert = std::get<node::sign_in::WaCert>(resolved);
  SignInOutcome outcome;
  try {
    outcome.session = oauth_session(cert, user);
  } catch (const node::sign_in::SessionRandomError& error) {
    return node::sign_in::json_error(500, error.what());
  }
  outcome.provider = p;
  // The session goes to the polling app only; the browser gets a plain page without it, even when
  // the flow named a target.
  if (pending->app_nonce) {
    state.handoffs->record(pending->app_nonce, outcome, state.clock());
    return signed_in_page();
  }
  // Recorded without a nonce, which is the kind of outcome oauth_handoff can claim with
  // allow_unbound.
  state.handoffs->record(std::nullopt, outcome, state.clock());
  const std::string target = back.value_or("/");
  std::string exchange_code;
  try {
    exchange_code = state.exchanges->mint(outcome, state.clock());
  } catch (const node::sign_in::SessionRandomError&) {
    // Without a code the sign-in cannot be handed over, but the browser is still sent back to its
    // target rather than left on an error.
    return redirect(303, target);
  }
  // "/app" becomes "/app?fenra_code=C" and "/app?x=1" becomes "/app?x=1&fenra_code=C". The URL
  // carries only the code; the client fetches the session itself with a POST to the exchange
  // route.
  return redirect(303, target + (target.find('?') == std::string::npos ? "?" : "&") +
                           std::string(kExchangeQueryKey) + "=" + exchange_code);
}

// Each handler holds its own copy of `state`, so the argument need not outlive this call, but the
// objects it points to must outlive the router. Handlers that reach the certificate store, the
// config or a provider are marked blocking; oauth_exchange touches none of these.
http::Router oauth_router(const OAuthState& state) {
  http::Router router;
  const auto blocking = http::Run::kBlocking;
  router.route("/v1/auth/oauth/providers", "GET",
               [state](const http::Request&) { return providers_listing(state); }, blocking);
  router.route(
      "/v1/auth/oauth/providers", "POST",
      [state](const http::Request& request) { return configure_provider(state, request); },
      blocking);
  router.route("/v1/auth/signin-state", "GET",
               [state](const http::Request& request) { return signin_state(state, request); },
               blocking);
  router.post("/v1/auth/oauth/exchange",
              [state](const http::Request& request) { return oauth_exchange(state, request); });
  // Both path forms share the same handlers, which take only `provider` from the path and do not
  // read `agent_id`.
  for (const char* prefix : {"/v1/auth/oauth/{provider}", "/v1/auth/oauth/{agent_id}/{provider}"}) {
    router.route(
        std::string(prefix) + "/login", "GET",
        [state](const http::Request& request) { return oauth_login(state, request); }, blocking);
    // The code exchange talks to the provider: up to three outbound requests.
    router.route(
        std::string(prefix) + "/callback", "GET",
        [state](const http::Request& request) { return oauth_callback(state, request); },
        blocking);
  }
  return router;
}

// oauth_handoff does not look at the peer address, so keeping the poll to loopback callers is up
// to the code that mounts this router.
http::Router oauth_handoff_router(const OAuthState& state) {
  http::Router router;
  router.get("/v1/auth/oauth/handoff",
             [state](const http::Request& request) { return oauth_handoff(state, request); });
  return router;
}

}  // namespace fenra::server::routes::auth
