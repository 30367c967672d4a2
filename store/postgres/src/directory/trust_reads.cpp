// PostgresDirectory: the held-direction set of the trust-label rule and the active accord halt
// of a family (fenralens.federation_trust_direction_held, fenralens.accord_active_halt).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/operation.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/accord_store.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

// The ids travel as one JSON array parameter, never as SQL text.
constexpr std::string_view kTrustDirectionHeld =
    "SELECT attestation_id FROM fenralens.federation_trust_direction_held WHERE attestation_id IN "
    "(SELECT jsonb_array_elements_text($1::jsonb)) ORDER BY attestation_id COLLATE \"C\"";
// The family key is the conflict target, so a family has at most one halt row. Setting halt B
// while halt A is stored replaces A's id and its time in one statement.
constexpr std::string_view kUpsertHalt =
    "INSERT INTO fenralens.accord_active_halt (family_key_id, active_halt_id, set_at) VALUES ($1, "
    "$2, $3) ON CONFLICT (family_key_id) DO UPDATE SET active_halt_id = EXCLUDED.active_halt_id, "
    "set_at = EXCLUDED.set_at";
constexpr std::string_view kSelectHalt =
    "SELECT family_key_id, active_halt_id, set_at FROM fenralens.accord_active_halt WHERE "
    "family_key_id = $1";
// Both columns must match, so a late clear for halt A deletes nothing once halt B has taken the
// family's row.
constexpr std::string_view kDeleteHalt =
    "DELETE FROM fenralens.accord_active_halt WHERE family_key_id = $1 AND active_halt_id = $2";

}  // namespace

// Answers with the ids of the argument that the held set contains. They come back in byte order of
// the id, not in the caller's order, and an id passed twice adds no second row because IN only
// tests membership.
std::vector<std::string> PostgresDirectory::trust_direction_held_among(
    const std::vector<std::string>& attestation_ids) const {
  // With no ids the answer is known, so neither a pooled client nor a query is spent on it.
  if (attestation_ids.empty()) return {};
  base::json::Array ids;
  ids.reserve(attestation_ids.size());
  for (const std::string& id : attestation_ids) ids.emplace_back(id);
  // One text parameter carries any number of ids: two ids a and b travel as ["a","b"], which
  // jsonb_array_elements_text unfolds into two rows. The statement text stays the same whatever
  // the count.
  const std::string parameter = base::json::write_compact(base::json::Value(std::move(ids)));
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("trust_direction_held_among", [&] {
    return client->exec(std::string(kTrustDirectionHeld), {parameter});
  });
  std::vector<std::string> held;
  for (int row = 0; row < result.rows(); ++row) held.push_back(result.text(row, 0));
  return held;
}

// The halt's time is read from this process's clock when the statement is issued, not from the
// database. Nothing tells the caller whether an earlier halt was replaced.
void PostgresDirectory::set_active_halt(std::string_view family_key_id,
                                        std::string_view active_halt_id) const {
  PgPool::Client client = take_client(*backend_);
  run_labelled("set_active_halt", [&] {
    return client->exec(std::string(kUpsertHalt),
                        {family_key_id, active_halt_id, base::Instant::now()});
  });
}

std::optional<records::ActiveHalt> PostgresDirectory::get_active_halt(
    std::string_view family_key_id) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled(
      "get_active_halt", [&] { return client->exec(std::string(kSelectHalt), {family_key_id}); });
  // No row means that no halt is set for this family, which is an ordinary answer and not an
  // error.
  if (result.rows() == 0) return std::nullopt;
  return records::ActiveHalt{result.text(0, "family_key_id"), result.text(0, "active_halt_id"),
                             result.instant(0, "set_at")};
}

// The caller names the halt it means to lift. The number of deleted rows is not looked at, so
// clearing an absent or already replaced halt returns normally.
void PostgresDirectory::clear_active_halt(std::string_view family_key_id,
                                          std::string_view active_halt_id) const {
  PgPool::Client client = take_client(*backend_);
  run_labelled("clear_active_halt", [&] {
    return client->exec(std::string(kDeleteHalt), {family_key_id, active_halt_id});
  });
}

}  // namespace fenra::store::postgres
