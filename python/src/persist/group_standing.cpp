// Who stands where in a group: the holders of a moderation duty over content or over a community,
// a key's consent role, and the report of the closed row-type slot. Each reads the directory of
// the engine's backend through the one shared rule; only set_consent_role writes, and a failing
// read reaches Python as the directory's FederationError.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fenra/base/json/writer.hpp"
#include "fenra/federation/admission/moderation_duty.hpp"
#include "fenra/federation/admission/row_type_report.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/rules/consent_role.hpp"
#include "persist/engine_store.hpp"
#include "persist/group_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace admission = federation::admission;

// A std::set of key ids is already in ascending byte order, each id once.
std::string sorted_ids_json(const std::set<std::string>& ids, std::string_view prefix) {
  return or_invalid(prefix, [&] {
    return base::json::write_compact(id_list(std::vector<std::string>(ids.begin(), ids.end())));
  });
}

}  // namespace

std::string duty_holders_for_content_json(engine::EngineHandle& h,
                                          const std::string& content_sha256,
                                          const std::string& community_id,
                                          const std::string& duty) {
  const EngineStore store = engine_store(h);
  return sorted_ids_json(admission::duty_holders_for_content(*store.services.directory,
                                                             content_sha256, community_id, duty),
                         "content duty-holders serialize: ");
}

std::string duty_holders_for_community_json(engine::EngineHandle& h,
                                            const std::string& community_id,
                                            const std::string& duty) {
  const EngineStore store = engine_store(h);
  return sorted_ids_json(
      admission::duty_holders_for_community(*store.services.directory, community_id, duty),
      "community duty-holders serialize: ");
}

std::string consent_role_json(engine::EngineHandle& h, const std::string& key_id) {
  const EngineStore store = engine_store(h);
  const std::optional<std::string> role =
      federation::rules::consent_role_of(*store.services.directory, key_id);
  if (!role) return "null";
  std::string out;
  base::json::write_string(*role, out);
  return out;
}

void set_consent_role(engine::EngineHandle& h, const std::string& key_id,
                      const std::optional<std::string>& consent_role) {
  // No role is the column's default, which revokes any role assigned before.
  engine_store(h).services.directory->set_consent_role(key_id,
                                                       consent_role.value_or("unregistered"));
}

std::string row_type_report_json(engine::EngineHandle& h) {
  const EngineStore store = engine_store(h);
  const admission::RowTypeReport report = admission::row_type_report(*store.services.directory);
  return or_invalid("row_type_report serialize: ",
                    [&] { return admission::row_type_report_json(report); });
}

}  // namespace fenra::py::persist_engine
