/*
 * Builds the accord provisioning router: two blocking routes that work with the local token, and
 * two retired ones that answer a fixed refusal, all wrapped in a loopback guard. The overload
 * taking node parts derives the token access and hands over to the other one.
 */
#include "routes/accord/provision_router.hpp"

#include "routes/accord/provision_holder.hpp"
#include "routes/accord/yubikey_status.hpp"
#include "node/context.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::server::routes::accord {

namespace json = base::json;

http::Response final_genesis_error(int status, std::string_view reason_id, std::string message) {
  json::Object body;
  body.push_back("error", json::Value(reason_id));
  body.push_back("reason_id", json::Value(reason_id));
  body.push_back("detail", json::Value(std::move(message)));
  return http::Response::json(status, json::write_compact(json::Value(std::move(body))));
}

http::Response retired_genesis_remint(const http::Request&) {
  return final_genesis_error(
      410, "accord.genesis_superseded",
      "the 2-of-3 propose/cosign re-mint is retired; the genesis is one ceremony signed by all "
      "three holders at /v1/accord/final-genesis (plan, sign, finish)");
}

http::Router accord_provision_router(TokenAccess access) {
  http::Router router;
  router.post(
      "/v1/accord/provision-holder",
      [access = std::move(access)](const http::Request& request) {
        // The handler owns `access`, moved into the closure, because it runs long after this
        // function has returned.
        return provision_holder(access, request);
      },
      http::Run::kBlocking);
  // `ykman` and the PKCS#11 probe run as child processes.
  router.route("/v1/accord/yubikey-status", "GET", &yubikey_status, http::Run::kBlocking);
  // These stay routed so that an old caller gets the 410 and its pointer to the final ceremony.
  router.post("/v1/accord/genesis/propose", &retired_genesis_remint);
  router.post("/v1/accord/genesis/cosign", &retired_genesis_remint);
  // A request presents the PIN of a token plugged into this host: never from the network.
  return http::with_loopback_guard(std::move(router));
}

http::Router accord_provision_router(const node::NodeRouterParts& parts) {
  return accord_provision_router(token_access_of(parts));
}

}  // namespace fenra::server::routes::accord
