/*
 * Builds the trace plane's router by merging the receipt route into the ingest router; a node
 * without an engine gets an empty router and so serves no trace routes.
 */
#include "routes/traces/routes.hpp"

#include "node/context.hpp"
#include "fenra/engine/engine.hpp"
#include "routes/traces/ingest_http.hpp"
#include "routes/traces/trace_receipt.hpp"

namespace fenra::server::routes::traces {

http::Router traces_router(const node::NodeRouterParts& parts) {
  if (!parts.node.engine) return {};
  const engine::EngineParts& engine = parts.node.engine->parts();
  http::Router router = ingest_router(engine, parts.ingest ? *parts.ingest : IngestShared::create());
  router.merge(receipt_router(engine));
  return router;
}

}  // namespace fenra::server::routes::traces
