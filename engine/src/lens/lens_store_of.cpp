/*
 * Creates the lens, ticket and wa_cert stores for the engine's database. Each function tests the
 * PostgreSQL handle first and otherwise uses SQLite, so the same parts lead all three to the same
 * database. The lens store comes back shared and const, the other two with a single owner.
 */
#include "lens_store_of.hpp"

#include "fenra/engine/engine.hpp"
#include "fenra/engine/lens/ticket.hpp"
#include "fenra/engine/lens/wa_cert.hpp"
#include "fenra/store/postgres/area_stores.hpp"
#include "fenra/store/sqlite/area_stores.hpp"

namespace fenra::engine::lens {

std::shared_ptr<const store::LensStore> lens_store_of(const EngineParts& parts) {
  if (parts.postgres) return store::postgres::make_lens_store(parts.postgres);
  return store::sqlite::make_lens_store(parts.sqlite);
}

std::unique_ptr<TicketStore> ticket_store_of(const EngineParts& parts) {
  if (parts.postgres) return store::postgres::make_ticket_store(parts.postgres);
  return store::sqlite::make_ticket_store(parts.sqlite);
}

std::unique_ptr<WaCertStore> wa_cert_store_of(const EngineParts& parts) {
  if (parts.postgres) return store::postgres::make_wa_cert_store(parts.postgres);
  return store::sqlite::make_wa_cert_store(parts.sqlite);
}

}  // namespace fenra::engine::lens
