/*
 * Holds a constant table of operator acts and serves it as JSON. A request reaches catalogue_json,
 * whose first call renders the table; later calls return that same string. C++ callers can read
 * the same rows through operations(), so both views come from one table.
 */
#include "routes/operations/catalogue.hpp"

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::server::routes::operations {

namespace json = base::json;

namespace {

// Values follow OperationEntry's member order. `reverses` names the op that undoes the row, so
// throttle carries throttle_release while the release row carries nullopt.
constexpr OperationEntry kOperations[] = {
    {"preview", "/v1/admin/preview", std::nullopt, std::nullopt, 0, std::nullopt, false},
    {"annotate", "/v1/admin/annotate", 0, "review", 1, std::nullopt, false},
    {"throttle", "/v1/admin/throttle", 1, "moderate", 1, "throttle_release", false},
    {"throttle_release", "/v1/admin/un-throttle", 1, "moderate", 1, std::nullopt, false},
    // Withholding stays on this node; its release is what reaches the substrate.
    {"quarantine", "/v1/admin/quarantine", 2, "slash", 1, "quarantine_release", false},
    {"quarantine_release", "/v1/admin/un-quarantine", 2, "slash", 1, std::nullopt, true},
    // The one act that needs two distinct roots.
    {"descend", "/v1/admin/descend", 3, "slash", 2, std::nullopt, true},
    {"de_admission", "/v1/admin/deadmit", 4, "slash", 1, "re_admission", true},
    {"re_admission", "/v1/admin/re-admit", 4, "slash", 1, std::nullopt, true},
    {"refuse_writes", "/v1/admin/refuse-writes", 4, "slash", 1, "accept_writes", true},
    {"accept_writes", "/v1/admin/accept-writes", 4, "slash", 1, std::nullopt, true},
};

json::Value optional_text(std::optional<std::string_view> text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

std::string render() {
  json::Array rows;
  rows.reserve(std::size(kOperations));
  for (const OperationEntry& entry : kOperations) {
    // Members pushed in ascending key order.
    json::Object row;
    row.push_back("op", entry.op);
    row.push_back("quorum", entry.quorum);
    row.push_back("reaches_substrate", entry.reaches_substrate);
    row.push_back("reverses", optional_text(entry.reverses));
    row.push_back("route", entry.route);
    row.push_back("scope", optional_text(entry.scope));
    // The test is on the optional, not on the number, so annotate's 0 does not fall into the null
    // branch.
    row.push_back("tier", entry.tier ? json::Value(*entry.tier) : json::Value(nullptr));
    rows.emplace_back(std::move(row));
  }
  // These members are in ascending key order too, so a new one belongs in its sorted place.
  json::Object body;
  body.push_back("commit_fields",
                 json::Array{"selection", "selection_hash", "delegation_id", "reason"});
  body.push_back("operations", std::move(rows));
  body.push_back("selection_cardinality", "set_valued_key_predicates");
  return json::write_compact(json::Value(std::move(body)));
}

}  // namespace

std::span<const OperationEntry> operations() { return kOperations; }

const std::string& catalogue_json() {
  // A function-local static is initialised once even when first calls race, and the returned
  // reference stays valid until static destruction at exit.
  static const std::string text = render();
  return text;
}

http::Router operations_router() {
  http::Router router;
  router.get("/v1/operations",
             [](const http::Request&) { return http::Response::json(200, catalogue_json()); });
  return router;
}

}  // namespace fenra::server::routes::operations
