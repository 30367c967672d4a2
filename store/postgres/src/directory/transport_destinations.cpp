// PostgresDirectory: transport destinations (routes). The unsigned put states its conflict rule
// in one upsert statement; the signed put admits the offer, reads the stored row, decides with
// the stores' shared rule (store/common/route_write) and upserts under a clause that restates
// that rule, so a newer row stored concurrently between the read and the upsert is kept and the
// offer is answered `refused`. No explicit transaction; one pooled client per operation.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/occurrence_rows.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/codecs/outcomes.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/transport_destination.hpp"
#include "fenra/store/common/route_write.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

using records::TransportDestination;

// The order here is a contract: both upserts bind $1 to $10 to these columns, and route_params
// supplies the values in the same order. A column added or moved here needs the same change there
// and a renumbering of the later placeholders. These are macros because adjacent string literals
// are joined at compile time, which keeps every statement a constexpr view.
#define FENRA_ROUTE_COLUMNS                                                                   \
  "occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at, "              \
  "transport_ed25519_pubkey_base64, transport_x25519_pubkey_base64, binding_provenance, epoch, " \
  "retired_at"
#define FENRA_T "fenralens.transport_destinations"

// Covers the whole table, retired rows included. next_serve_position uses it to choose the
// admitted_at of the next write.
constexpr std::string_view kGreatestRoute = "SELECT MAX(admitted_at) FROM " FENRA_T;
// Has no retired_at condition, so a retired route still takes part in the decision about a newer
// offer.
constexpr std::string_view kStoredRoute =
    "SELECT " FENRA_ROUTE_COLUMNS " FROM " FENRA_T
    " WHERE occurrence_key_id = $1 AND transport_kind = $2";
// The selected expression has no column name of its own, which is why the caller reads it by
// position.
constexpr std::string_view kStoredSigned =
    "SELECT signature IS NOT NULL FROM " FENRA_T
    " WHERE occurrence_key_id = $1 AND transport_kind = $2";
constexpr std::string_view kLiveFor = "SELECT " FENRA_ROUTE_COLUMNS " FROM " FENRA_T
                                      " WHERE occurrence_key_id = $1 AND retired_at IS NULL "
                                      "ORDER BY transport_kind COLLATE \"C\"";
// Unlike the live listings, this one keeps retired routes. A row is listed only when the attesting
// key, envelope and signature are all present, so the decoder always has a complete container.
constexpr std::string_view kSignedFor =
    "SELECT " FENRA_ROUTE_COLUMNS ", attesting_key_id, signed_envelope, signature FROM " FENRA_T
    " WHERE occurrence_key_id = $1 AND attesting_key_id IS NOT NULL AND signed_envelope IS NOT "
    "NULL AND signature IS NOT NULL ORDER BY transport_kind COLLATE \"C\"";
constexpr std::string_view kAllLive = "SELECT " FENRA_ROUTE_COLUMNS " FROM " FENRA_T
                                      " WHERE retired_at IS NULL ORDER BY occurrence_key_id "
                                      "COLLATE \"C\", transport_kind COLLATE \"C\"";
// Several occurrences may share a destination, hence the ordering by occurrence and then by kind,
// in byte order whatever the database's collation.
constexpr std::string_view kLiveByDestination =
    "SELECT " FENRA_ROUTE_COLUMNS " FROM " FENRA_T
    " WHERE destination = $1 AND retired_at IS NULL ORDER BY occurrence_key_id COLLATE \"C\", "
    "transport_kind COLLATE \"C\"";
// Naming the destination as well protects a route that has since moved: if the stored row now
// points elsewhere, nothing is deleted.
constexpr std::string_view kRemove =
    "DELETE FROM " FENRA_T " WHERE occurrence_key_id = $1 AND transport_kind = $2 AND "
    "destination = $3";

// Over an unsigned row a strictly newer put replaces every payload column; over a signed row
// naming the same binding it refreshes last_seen_at only; the signature container never moves.
#define FENRA_KEEP_SIGNED(column) \
  column " = CASE WHEN " FENRA_T ".signature IS NULL THEN EXCLUDED." column " ELSE " FENRA_T \
         "." column " END"
// Newer means a higher epoch, or the same epoch with a later asserted_at. Against a stored epoch 3
// at 10:00, epoch 3 at 10:05 passes and epoch 2 at 11:00 does not. COALESCE lets two absent keys
// count as equal, where a plain NULL comparison would fail the guard. Over a signed row
// asserted_at and admitted_at stay, so the same newer put can pass again and refresh last_seen_at
// each time without moving the serve position.
constexpr std::string_view kUpsertUnsigned =
    "INSERT INTO " FENRA_T " (" FENRA_ROUTE_COLUMNS
    ", attesting_key_id, signed_envelope, signature, admitted_at) VALUES ($1, $2, $3, $4, $5, "
    "$6, $7, $8, $9, $10, NULL, NULL, NULL, $11) ON CONFLICT (occurrence_key_id, transport_kind) "
    "DO UPDATE SET " FENRA_KEEP_SIGNED("destination") ", " FENRA_KEEP_SIGNED("asserted_at")
    ", last_seen_at = EXCLUDED.last_seen_at, "
    FENRA_KEEP_SIGNED("transport_ed25519_pubkey_base64") ", "
    FENRA_KEEP_SIGNED("transport_x25519_pubkey_base64") ", "
    FENRA_KEEP_SIGNED("binding_provenance") ", " FENRA_KEEP_SIGNED("epoch") ", "
    FENRA_KEEP_SIGNED("retired_at") ", " FENRA_KEEP_SIGNED("admitted_at") " WHERE (EXCLUDED.epoch > " FENRA_T
    ".epoch OR (EXCLUDED.epoch = " FENRA_T ".epoch AND EXCLUDED.asserted_at > " FENRA_T
    ".asserted_at)) AND (" FENRA_T ".signature IS NULL OR (EXCLUDED.destination = " FENRA_T
    ".destination AND COALESCE(EXCLUDED.transport_ed25519_pubkey_base64, '') = COALESCE(" FENRA_T
    ".transport_ed25519_pubkey_base64, '') AND COALESCE(EXCLUDED.transport_x25519_pubkey_base64, "
    "'') = COALESCE(" FENRA_T ".transport_x25519_pubkey_base64, '')))";

// The last alternative lets a signed offer replace an unsigned row whatever their ages: a signed
// epoch 2 overwrites an unsigned epoch 9. Between two signed rows the offer must be strictly
// newer, so an equal epoch and asserted_at leaves the stored one in place. All columns, the
// signature container included, are replaced together, so a stored signature never ends up beside
// another route's values.
constexpr std::string_view kUpsertSigned =
    "INSERT INTO " FENRA_T " (" FENRA_ROUTE_COLUMNS
    ", attesting_key_id, signed_envelope, signature, admitted_at) VALUES ($1, $2, $3, $4, $5, "
    "$6, $7, $8, $9, $10, $11, $12, $13, $14) ON CONFLICT (occurrence_key_id, transport_kind) DO "
    "UPDATE SET destination = EXCLUDED.destination, asserted_at = EXCLUDED.asserted_at, "
    "last_seen_at = EXCLUDED.last_seen_at, transport_ed25519_pubkey_base64 = "
    "EXCLUDED.transport_ed25519_pubkey_base64, transport_x25519_pubkey_base64 = "
    "EXCLUDED.transport_x25519_pubkey_base64, binding_provenance = EXCLUDED.binding_provenance, "
    "epoch = EXCLUDED.epoch, retired_at = EXCLUDED.retired_at, attesting_key_id = "
    "EXCLUDED.attesting_key_id, signed_envelope = EXCLUDED.signed_envelope, signature = "
    "EXCLUDED.signature, admitted_at = EXCLUDED.admitted_at WHERE EXCLUDED.epoch > " FENRA_T
    ".epoch OR (EXCLUDED.epoch = " FENRA_T ".epoch AND EXCLUDED.asserted_at > " FENRA_T
    ".asserted_at) OR " FENRA_T ".signature IS NULL";

#undef FENRA_KEEP_SIGNED
#undef FENRA_T
#undef FENRA_ROUTE_COLUMNS

// Supplies $1 to $10 in the order of the column list; callers append their remaining values after
// these, so the position of each append matters. The epoch is narrowed to a signed 64-bit value,
// and a value above that range would change its meaning, so the range has to be checked before
// this is called.
std::vector<PgParam> route_params(const TransportDestination& route) {
  return {route.occurrence_key_id,
          route.transport_kind,
          route.destination,
          route.asserted_at,
          route.last_seen_at,
          route.transport_ed25519_pubkey_base64,
          route.transport_x25519_pubkey_base64,
          std::string(codecs::binding_provenance_word(route.binding_provenance)),
          static_cast<std::int64_t>(route.epoch),
          route.retired_at};
}

// Common path of the four listings: takes a client, runs the statement under the label and decodes
// the rows before the client goes back at return. Each listing differs only in its statement,
// parameters and row decoder.
template <typename Decode>
auto route_rows(const PostgresBackend& backend, std::string_view label, std::string_view sql,
                std::vector<PgParam> params, Decode decode) {
  PgPool::Client client = take_client(backend);
  const PgResult result = run_labelled(label, [&] { return client->exec(sql, params); });
  return collect_rows(result, decode);
}

}  // namespace

// Returns nothing, so a put that the upsert's guard turns away ends quietly, just like one that
// was stored.
void PostgresDirectory::put_transport_destination(const TransportDestination& destination) const {
  PgPool::Client client = take_client(*backend_);
  // Has to come before route_params, which casts the epoch to a signed 64-bit value.
  check_route_epoch_in_i64(destination);
  PgConnection& connection = *client;
  // The serve position is read on the same connection that then writes it. It becomes $11,
  // directly after the ten route values.
  const base::Instant admitted_at =
      next_serve_position(connection, kGreatestRoute, "last transport_destinations serve position");
  std::vector<PgParam> params = route_params(destination);
  params.emplace_back(admitted_at);
  run_labelled("put_transport_destination", [&] { connection.exec(kUpsertUnsigned, params); });
}

// Control passes through admission, the read of the stored row, the shared decision, the guarded
// upsert and finally the wire index. There are two early exits: an offer that admission gives no
// write for, and an upsert whose guard fails. Neither reaches the index.
records::TransportDestinationApplyOutcome PostgresDirectory::put_signed_transport_destination(
    const records::SignedTransportDestination& signed_destination) const {
  // Runs before a client is taken, since admission uses the directory itself. An empty result
  // means there is nothing to write, and the offer is answered as unchanged.
  const std::optional<SignedRouteWrite> write =
      admit_offered_route(*this, signed_destination, /*epoch_in_i64=*/true);
  if (!write) return records::Unchanged{};
  const TransportDestination& offered = signed_destination.transport_destination;
  // Declared outside the block because its outcome is returned after the client has been given
  // back.
  RouteDecision decision;
  {
    // This block limits how long the client is held: it returns to the pool before the wire index
    // is updated through the directory below.
    PgPool::Client client = take_client(*backend_);
    PgConnection& connection = *client;
    const PgResult stored_rows = run_labelled("put_signed_transport_destination", [&] {
      return connection.exec(kStoredRoute, {offered.occurrence_key_id, offered.transport_kind});
    });
    std::optional<TransportDestination> stored;
    // Stays false when no route is stored, so the decision sees no row and no signature together.
    bool stored_signed = false;
    if (stored_rows.rows() > 0) {
      stored = transport_destination_row(stored_rows, 0);
      // Whether the stored route is signed takes a second read, because the first selects only the
      // route columns.
      const PgResult signed_rows = run_labelled("signed-presence read", [&] {
        return connection.exec(kStoredSigned, {offered.occurrence_key_id, offered.transport_kind});
      });
      // If the row was removed between the two reads, this one finds nothing and the route counts
      // as unsigned.
      stored_signed = signed_rows.rows() > 0 && signed_rows.boolean(0, Column(0));
    }
    decision = decide_signed_route(stored, stored_signed, offered);
    // When the rule decides against a write, the upsert is skipped but the index update and the
    // rule's own outcome still follow.
    if (decision.write) {
      const base::Instant admitted_at = next_serve_position(
          connection, kGreatestRoute, "last transport_destinations serve position");
      // The appends must follow the statement's placeholders: $11 the attesting key, $12 the
      // envelope, $13 the signature and $14 the serve position.
      std::vector<PgParam> params = route_params(offered);
      params.emplace_back(signed_destination.attesting_key_id);
      params.emplace_back(write->signed_envelope_json);
      params.emplace_back(write->signature_json);
      params.emplace_back(admitted_at);
      const PgResult upserted = run_labelled("put_signed_transport_destination", [&] {
        return connection.exec(kUpsertSigned, params);
      });
      // No affected row means that, when the upsert ran, the stored route was signed and the offer
      // was not strictly newer than it. The decision made from the earlier read no longer holds,
      // so its outcome must not be returned.
      if (upserted.affected() == 0) {
        return records::Refused<std::string>{"superseded concurrently by a newer record"};
      }
    }
  }
  // Reached whether or not the route was written, so an offer that needed no write still has its
  // index entry put in place.
  upsert_signed_wire_index("TransportDestination", route_record_key(offered));
  return decision.outcome;
}

std::vector<records::SignedTransportDestination>
PostgresDirectory::list_signed_transport_destinations_for(
    std::string_view occurrence_key_id) const {
  return route_rows(*backend_, "list_signed_transport_destinations_for", kSignedFor,
                    {std::string(occurrence_key_id)}, signed_transport_destination_row);
}

std::vector<TransportDestination> PostgresDirectory::list_transport_destinations_for(
    std::string_view occurrence_key_id) const {
  return route_rows(*backend_, "list_transport_destinations_for", kLiveFor,
                    {std::string(occurrence_key_id)}, transport_destination_row);
}

std::vector<TransportDestination> PostgresDirectory::list_all_transport_destinations() const {
  return route_rows(*backend_, "list_all_transport_destinations", kAllLive, {},
                    transport_destination_row);
}

std::vector<TransportDestination> PostgresDirectory::list_transport_destinations_by_destination(
    std::string_view destination) const {
  return route_rows(*backend_, "list_transport_destinations_by_destination", kLiveByDestination,
                    {std::string(destination)}, transport_destination_row);
}

bool PostgresDirectory::remove_transport_destination(std::string_view occurrence_key_id,
                                                     std::string_view transport_kind,
                                                     std::string_view destination) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("remove_transport_destination", [&] {
    return client->exec(kRemove, {std::string(occurrence_key_id), std::string(transport_kind),
                                  std::string(destination)});
  });
  // False means no row matched all three values; the route may still exist with another
  // destination.
  return result.affected() > 0;
}

}  // namespace fenra::store::postgres
