/*
 * Gives the catalogue's router the signature that takes node parts, which it ignores.
 */
#include "routes/operations/routes.hpp"

#include "routes/operations/catalogue.hpp"

namespace fenra::server::routes::operations {

http::Router operations_router(const node::NodeRouterParts& /*parts*/) { return operations_router(); }

}  // namespace fenra::server::routes::operations
