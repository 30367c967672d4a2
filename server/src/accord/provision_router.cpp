#include "accord/provision_router.hpp"

#include "accord/provision_holder.hpp"
#include "compose/node_router.hpp"

namespace fenra::server::accord {

http::Router accord_provision_router(const compose::NodeRouterParts&) {
  http::Router router;
  router.post("/v1/accord/provision-holder", &provision_holder, http::Run::kBlocking);
  // A request names the module this process loads and the PIN it presents: never from the
  // network.
  return http::with_loopback_guard(std::move(router));
}

}  // namespace fenra::server::accord
