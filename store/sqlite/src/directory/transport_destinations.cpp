// Transport destinations (routes) on SQLite: the unsigned put of this node's own knowledge, the
// signed put of a replicated route, the removal and the four listings. One route per
// (occurrence_key_id, transport_kind); the unsigned put's conflict rule lives in its upsert
// statement, the signed put decides with the stores' shared rule (store/common/route_write) on
// the writer connection, so nothing else writes between its reads and its upsert.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/codecs/outcomes.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/transport_destination.hpp"
#include "fenra/store/common/route_write.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/wire_index.hpp"
#include "sql/feed_rows.hpp"

namespace fenra::store::sqlite {

namespace {

using records::TransportDestination;

// Both puts hand this table and the position expression below to select_max_timestamp on the
// writer, and store the instant it returns as the row's admitted_at.
constexpr std::string_view kTable = "transport_destinations";
// A row whose admitted_at is NULL takes part by its asserted_at, so the position expression has a
// value for it too.
constexpr std::string_view kPosition = "COALESCE(admitted_at, asserted_at)";

// The column order is binding: decode_transport_destination_row reads columns 0 to 9.
#define FENRA_ROUTE_COLUMNS                                                                   \
  "occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at, "              \
  "transport_ed25519_pubkey_base64, transport_x25519_pubkey_base64, binding_provenance, epoch, " \
  "retired_at"

// At most one row can match, since the pair is the conflict key of both upserts. Retired rows
// match as well, because the signed put must weigh its offer against a retired route too.
constexpr std::string_view kStoredRoute =
    "SELECT " FENRA_ROUTE_COLUMNS
    " FROM transport_destinations WHERE occurrence_key_id = ?1 AND transport_kind = ?2";
// The shared column list carries no signature, so a decoded route can't tell whether it was
// signed. This asks separately, and the answer is 1 for a signed row and 0 for an unsigned one.
constexpr std::string_view kStoredSigned =
    "SELECT signature IS NOT NULL FROM transport_destinations WHERE occurrence_key_id = ?1 AND "
    "transport_kind = ?2";
// A retired route keeps its row and is only filtered out here. Ordering by the whole key leaves no
// ties, so the listing order is the same on each call.
constexpr std::string_view kAllLive = "SELECT " FENRA_ROUTE_COLUMNS
                                      " FROM transport_destinations WHERE retired_at IS NULL "
                                      "ORDER BY occurrence_key_id ASC, transport_kind ASC";
// With the occurrence fixed, transport_kind alone is unique and settles the order.
constexpr std::string_view kLiveFor =
    "SELECT " FENRA_ROUTE_COLUMNS
    " FROM transport_destinations WHERE occurrence_key_id = ?1 AND retired_at IS NULL ORDER BY "
    "transport_kind ASC";
// Several occurrences, or several kinds of one occurrence, can share a destination, so the order
// needs both key columns.
constexpr std::string_view kLiveByDestination =
    "SELECT " FENRA_ROUTE_COLUMNS
    " FROM transport_destinations WHERE destination = ?1 AND retired_at IS NULL ORDER BY "
    "occurrence_key_id ASC, transport_kind ASC";
// The destination is part of the match although the pair already names the row. If the stored
// route has moved from A to B, a removal that names A deletes nothing and B stays.
constexpr std::string_view kRemove =
    "DELETE FROM transport_destinations WHERE occurrence_key_id = ?1 AND transport_kind = ?2 AND "
    "destination = ?3";

// An unsigned put replaces an unsigned row it strictly supersedes; over a signed row naming the
// same binding it refreshes last_seen_at only; the signature columns are never touched.
constexpr std::string_view kUpsertUnsigned =
    "INSERT INTO transport_destinations (" FENRA_ROUTE_COLUMNS
    ", attesting_key_id, signed_envelope, signature, admitted_at) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6, ?7, ?8, ?9, ?10, NULL, NULL, NULL, ?11) ON CONFLICT(occurrence_key_id, transport_kind) "
    "DO UPDATE SET "
    "destination = CASE WHEN transport_destinations.signature IS NULL THEN excluded.destination "
    "ELSE transport_destinations.destination END, "
    "asserted_at = CASE WHEN transport_destinations.signature IS NULL THEN excluded.asserted_at "
    "ELSE transport_destinations.asserted_at END, "
    "last_seen_at = excluded.last_seen_at, "
    "transport_ed25519_pubkey_base64 = CASE WHEN transport_destinations.signature IS NULL THEN "
    "excluded.transport_ed25519_pubkey_base64 ELSE "
    "transport_destinations.transport_ed25519_pubkey_base64 END, "
    "transport_x25519_pubkey_base64 = CASE WHEN transport_destinations.signature IS NULL THEN "
    "excluded.transport_x25519_pubkey_base64 ELSE "
    "transport_destinations.transport_x25519_pubkey_base64 END, "
    "binding_provenance = CASE WHEN transport_destinations.signature IS NULL THEN "
    "excluded.binding_provenance ELSE transport_destinations.binding_provenance END, "
    "epoch = CASE WHEN transport_destinations.signature IS NULL THEN excluded.epoch ELSE "
    "transport_destinations.epoch END, "
    "retired_at = CASE WHEN transport_destinations.signature IS NULL THEN excluded.retired_at "
    "ELSE transport_destinations.retired_at END, "
    "admitted_at = CASE WHEN transport_destinations.signature IS NULL THEN excluded.admitted_at "
    "ELSE transport_destinations.admitted_at END "
    "WHERE (excluded.epoch > transport_destinations.epoch OR (excluded.epoch = "
    "transport_destinations.epoch AND excluded.asserted_at > transport_destinations.asserted_at)) "
    "AND (transport_destinations.signature IS NULL OR (excluded.destination = "
    "transport_destinations.destination AND COALESCE(excluded.transport_ed25519_pubkey_base64, "
    "'') = COALESCE(transport_destinations.transport_ed25519_pubkey_base64, '') AND "
    "COALESCE(excluded.transport_x25519_pubkey_base64, '') = "
    "COALESCE(transport_destinations.transport_x25519_pubkey_base64, '')))";

// The decision was taken on this connection just before; the clause restates it in the store.
constexpr std::string_view kUpsertSigned =
    "INSERT INTO transport_destinations (" FENRA_ROUTE_COLUMNS
    ", attesting_key_id, signed_envelope, signature, admitted_at) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) ON CONFLICT(occurrence_key_id, transport_kind) DO "
    "UPDATE SET destination = excluded.destination, asserted_at = excluded.asserted_at, "
    "last_seen_at = excluded.last_seen_at, transport_ed25519_pubkey_base64 = "
    "excluded.transport_ed25519_pubkey_base64, transport_x25519_pubkey_base64 = "
    "excluded.transport_x25519_pubkey_base64, binding_provenance = excluded.binding_provenance, "
    "epoch = excluded.epoch, retired_at = excluded.retired_at, attesting_key_id = "
    "excluded.attesting_key_id, signed_envelope = excluded.signed_envelope, signature = "
    "excluded.signature, admitted_at = excluded.admitted_at WHERE excluded.epoch > "
    "transport_destinations.epoch OR (excluded.epoch = transport_destinations.epoch AND "
    "excluded.asserted_at > transport_destinations.asserted_at) OR "
    "transport_destinations.signature IS NULL";

#undef FENRA_ROUTE_COLUMNS

// An absent instant stays absent instead of becoming an empty text. The listings test retired_at
// IS NULL, so an empty text in that column would hide a live route.
std::optional<std::string> optional_instant_text(const std::optional<base::Instant>& instant) {
  if (!instant) return std::nullopt;
  return stored_instant_text(*instant);
}

// The ten payload columns as bound texts, formatted before the writer is taken.
struct RouteTexts {
  // Both upserts compare this text with > when the epochs are equal, so it must come from
  // stored_instant_text, whose byte order is time order.
  std::string asserted_at;
  std::optional<std::string> last_seen_at;
  // Absent means the route is live; a value takes it out of the listings that filter on
  // retired_at.
  std::optional<std::string> retired_at;
  std::string provenance;
};

// The initializers go by position, in the field order of RouteTexts. last_seen_at and retired_at
// have the same type, so swapping them would still compile but would store a sighting as a
// retirement.
RouteTexts route_texts(const TransportDestination& route) {
  return {stored_instant_text(route.asserted_at), optional_instant_text(route.last_seen_at),
          optional_instant_text(route.retired_at),
          std::string(codecs::binding_provenance_word(route.binding_provenance))};
}

// Fills ?1 to ?10 in the order of the shared column list, for both upserts. The numbers after that
// differ: the unsigned put has only admitted_at at ?11, while the signed put has the signature
// columns at ?11 to ?13 and admitted_at at ?14. A new payload column shifts them all. The epoch is
// cast to a signed 64-bit value, so callers check its range first.
void bind_route(Statement& statement, const TransportDestination& route, const RouteTexts& texts) {
  statement.bind_all(route.occurrence_key_id, route.transport_kind, route.destination,
                     texts.asserted_at, texts.last_seen_at, route.transport_ed25519_pubkey_base64,
                     route.transport_x25519_pubkey_base64, texts.provenance,
                     static_cast<std::int64_t>(route.epoch), texts.retired_at);
}

// Runs one of the listing statements and collects the routes while the connection is held. The key
// goes to ?1 and must be present exactly when the statement has that parameter; no matching row
// gives an empty vector.
std::vector<TransportDestination> routes_of(Connection& connection, std::string_view sql,
                                            std::optional<std::string_view> key) {
  Statement statement = connection.prepare(sql);
  // kAllLive has no parameter, so its caller passes nullopt and nothing is bound.
  if (key) statement.bind(1, *key);
  std::vector<TransportDestination> out;
  while (statement.step()) out.push_back(decode_transport_destination_row(statement));
  return out;
}

}  // namespace

// The upsert's WHERE clause settles everything, and the caller isn't told whether a row changed.
// With epoch 3 stored, an offer of epoch 2 does nothing however late its asserted_at, and one of
// epoch 3 needs a later asserted_at. When a signed row is merely refreshed, its epoch and
// asserted_at stay as signed, so the next unsigned put is measured against the signed values
// again.
void SqliteDirectory::put_transport_destination(const TransportDestination& destination) const {
  // Runs before the writer is taken and before bind_route casts the epoch. A value beyond the
  // signed range would turn negative and lose the epoch comparison.
  check_route_epoch_in_i64(destination);
  const RouteTexts texts = route_texts(destination);
  backend_->write_operation("put_transport_destination: ", [&](Connection& writer) {
    // Read inside the same write operation as the upsert, so the position is taken from the table
    // as the upsert finds it.
    const base::Instant admitted_at = select_max_timestamp(writer, kTable, kPosition);
    Statement upsert = prepare_with_parameters(writer, kUpsertUnsigned, 11);
    bind_route(upsert, destination, texts);
    // The statement writes literal NULLs for the three signature columns, which is why admitted_at
    // directly follows the ten route parameters.
    upsert.bind(11, stored_instant_text(admitted_at));
    upsert.run();
  });
}

// Works in four steps: admit the offer, read the stored row, let decide_signed_route judge, and
// upsert if it says so. The outcome returned is the decision's own, and the wire index is
// refreshed after the write operation has ended.
records::TransportDestinationApplyOutcome SqliteDirectory::put_signed_transport_destination(
    const records::SignedTransportDestination& signed_destination) const {
  // Admission gets the directory itself, so it runs before the writer is taken. The flag asks it
  // to hold the epoch to the signed 64-bit range that bind_route's cast relies on.
  const std::optional<SignedRouteWrite> write =
      admit_offered_route(*this, signed_destination, /*epoch_in_i64=*/true);
  // Nothing is left to write here, so the call ends without taking the writer or touching the
  // index entry.
  if (!write) return records::Unchanged{};
  const TransportDestination& offered = signed_destination.transport_destination;
  const RouteTexts texts = route_texts(offered);
  const records::TransportDestinationApplyOutcome outcome = backend_->write_operation(
      "put_signed_transport_destination: ", [&](Connection& writer) {
        // Both keep these initial values when the pair has no row, which tells the decision that
        // this is a first route.
        std::optional<TransportDestination> stored;
        bool stored_signed = false;
        {
          // The inner scope ends this statement before the next ones run on the same connection.
          Statement read = prepare_with_parameters(writer, kStoredRoute, 2);
          read.bind_all(offered.occurrence_key_id, offered.transport_kind);
          if (read.step()) stored = decode_transport_destination_row(read);
        }
        if (stored) {
          Statement read = prepare_with_parameters(writer, kStoredSigned, 2);
          read.bind_all(offered.occurrence_key_id, offered.transport_kind);
          // The step is tested first because a column can be read only when there is a row.
          stored_signed = read.step() && read.column_int64(0) != 0;
        }
        const RouteDecision decision = decide_signed_route(stored, stored_signed, offered);
        // A refusal and an unchanged route both leave here, told apart only by the outcome.
        if (!decision.write) return decision.outcome;
        const base::Instant admitted_at = select_max_timestamp(writer, kTable, kPosition);
        // The statement's own clause lets a signed route replace an unsigned row whatever the
        // epochs: signed epoch 2 may overwrite unsigned epoch 9. Over a signed row of epoch 9 it
        // needs a higher epoch, or epoch 9 with a later asserted_at.
        Statement upsert = prepare_with_parameters(writer, kUpsertSigned, 14);
        bind_route(upsert, offered, texts);
        // These follow the ten from bind_route. The two JSON texts come from admission, not from
        // the offer directly.
        upsert.bind(11, signed_destination.attesting_key_id)
            .bind(12, write->signed_envelope_json)
            .bind(13, write->signature_json)
            .bind(14, stored_instant_text(admitted_at));
        upsert.run();
        return decision.outcome;
      });
  // Every outcome refreshes the index entry: a refused or unchanged offer still names the row
  // this store holds for the pair. The upsert logs and absorbs its own failures.
  upsert_signed_wire_index(*backend_, wire_content_hash_source(*this), "TransportDestination",
                           route_record_key(offered));
  return outcome;
}

std::vector<TransportDestination> SqliteDirectory::list_transport_destinations_for(
    std::string_view occurrence_key_id) const {
  return backend_->read_operation("list_transport_destinations_for: ",
                                  [&](Connection& connection) {
                                    return routes_of(connection, kLiveFor, occurrence_key_id);
                                  });
}

std::vector<TransportDestination> SqliteDirectory::list_all_transport_destinations() const {
  return backend_->read_operation(
      "list_all_transport_destinations: ",
      [&](Connection& connection) { return routes_of(connection, kAllLive, std::nullopt); });
}

std::vector<TransportDestination> SqliteDirectory::list_transport_destinations_by_destination(
    std::string_view destination) const {
  return backend_->read_operation(
      "list_transport_destinations_by_destination: ", [&](Connection& connection) {
        return routes_of(connection, kLiveByDestination, destination);
      });
}

// False covers both a pair without a row and a pair whose stored destination differs. The pair is
// unique, so at most one row goes.
bool SqliteDirectory::remove_transport_destination(std::string_view occurrence_key_id,
                                                   std::string_view transport_kind,
                                                   std::string_view destination) const {
  return backend_->write_operation("remove_transport_destination: ", [&](Connection& writer) {
    Statement remove = prepare_with_parameters(writer, kRemove, 3);
    remove.bind_all(occurrence_key_id, transport_kind, destination);
    remove.run();
    return writer.changes() > 0;
  });
}

}  // namespace fenra::store::sqlite
