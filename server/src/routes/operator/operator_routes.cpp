/*
 * Registers the self view and the two reader decisions on one router. The node is moved into a
 * shared constant object that all three handlers capture, so it lives as long as the routes do.
 * Both decision paths call the same function and differ only in the ReaderChoice they pass, so the
 * path settles the decision and the body cannot.
 */
#include "routes/operator/operator_routes.hpp"

#include <memory>

#include "routes/admin/gate.hpp"
#include "routes/admin/routes.hpp"
#include "node/context.hpp"

namespace fenra::server::routes::operator_acts {

http::Router operator_router(routes::admin::AdminNode node) {
  auto shared = std::make_shared<const routes::admin::AdminNode>(std::move(node));
  http::Router router;
  // Each reads the directory (a decision also writes to it): the blocking pool serves them.
  router.route(
      "/v1/admin/self", "GET",
      [shared](const http::Request& request) { return serve_self_view(request, *shared); },
      http::Run::kBlocking);
  router.post(
      "/v1/admin/reader/honour",
      [shared](const http::Request& request) {
        return decide_reader(request, *shared, ReaderChoice::kHonour);
      },
      http::Run::kBlocking);
  router.post(
      "/v1/admin/reader/decline",
      [shared](const http::Request& request) {
        return decide_reader(request, *shared, ReaderChoice::kDecline);
      },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::routes::operator_acts
