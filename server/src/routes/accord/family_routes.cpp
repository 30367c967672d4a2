/*
 * Answers two reads about the accord family from the federation directory held in the shared
 * state: one joins the family record with its active roster, the other lists the kept versions.
 * Both handlers take the same path: refuse when there is no directory, read it inside a try block,
 * then build the JSON answer from the records. The body is built only after the reads have
 * succeeded, so a directory that throws yields a 503 with its text and never a partial answer.
 */
#include "routes/accord/family_routes.hpp"

#include <exception>

#include "routes/accord/roster.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/group_version.hpp"
#include "fenra/records/roster_change.hpp"

namespace fenra::server::routes::accord {

namespace {

namespace json = base::json;

// Shared by the catch blocks here, so a failed read gets the same "store: " prefix as the
// missing-directory refusal.
http::Response store_failure(const std::exception& error) {
  return json_error(503, "store: " + std::string(error.what()));
}

}  // namespace

http::Response accord_family_view(const AccordState& state) {
  if (!state.directory) return json_error(503, "store: this node has no federation directory");
  std::optional<records::Family> family;
  try {
    family = state.directory->lookup_family(kAccordFamilyKeyId);
  } catch (const std::exception& error) {
    return store_failure(error);
  }
  // An empty lookup is a valid answer rather than a failure, hence 404 and not 503. The check has
  // to stay ahead of the `family->` reads below.
  if (!family) return json_error(404, "no HUMANITY_ACCORD family yet");
  std::vector<records::RosterMember> roster;
  try {
    // The roster is a separate read and alone fills `members`; the family record supplies only the
    // fields around it.
    roster = state.directory->active_members(records::RosteredCohort::family, kAccordFamilyKeyId);
  } catch (const std::exception& error) {
    return store_failure(error);
  }
  json::Array members;
  for (const records::RosterMember& member : roster) {
    json::Object entry;
    entry.push_back("joined_at", json::Value(base::format_rfc3339(member.joined_at)));
    entry.push_back("key_id", json::Value(member.key_id));
    // A member without a role gets no `role` field at all, not a null one.
    if (member.role) entry.push_back("role", json::Value(*member.role));
    members.push_back(json::Value(std::move(entry)));
  }
  json::Object body;
  body.push_back("consensus_protocol", json::Value(family->consensus_protocol));
  body.push_back("entrenched", json::Value(family->consensus_protocol_entrenched));
  body.push_back("family_key_id", json::Value(family->family_key_id));
  body.push_back("family_name", json::Value(family->family_name));
  body.push_back("founded_at", json::Value(base::format_rfc3339(family->founded_at)));
  body.push_back("members", json::Value(std::move(members)));
  return http::Response::json(200, json::write_compact(json::Value(std::move(body))));
}

http::Response accord_family_history(const AccordState& state) {
  if (!state.directory) return json_error(503, "store: this node has no federation directory");
  std::vector<records::GroupVersion> chain;
  try {
    chain = state.directory->group_history(records::RosteredCohort::family, kAccordFamilyKeyId);
  } catch (const std::exception& error) {
    return store_failure(error);
  }
  json::Array versions;
  for (const records::GroupVersion& version : chain) {
    json::Object entry;
    // Authorization and snapshot go in as held, without reformatting; an absent authorization is
    // left out rather than written as null.
    if (version.authorization) entry.push_back("authorization", *version.authorization);
    entry.push_back("cohort", json::Value(std::string(records::cohort_word(version.cohort))));
    entry.push_back("group_key_id", json::Value(version.group_key_id));
    entry.push_back("is_current", json::Value(version.is_current));
    entry.push_back("snapshot", version.snapshot);
    if (version.superseded_at) {
      entry.push_back("superseded_at", json::Value(base::format_rfc3339(*version.superseded_at)));
    }
    entry.push_back("version", json::Value(static_cast<std::uint64_t>(version.version)));
    versions.push_back(json::Value(std::move(entry)));
  }
  json::Object body;
  body.push_back("versions", json::Value(std::move(versions)));
  return http::Response::json(200, json::write_compact(json::Value(std::move(body))));
}

// Each handler captures its own copy of the shared pointer, so the state lives as long as the
// routes do. Both run as blocking work because they read the directory.
http::Router accord_family_router(std::shared_ptr<AccordState> state) {
  http::Router router;
  router.route(
      "/v1/accord/family", "GET",
      [state](const http::Request&) { return accord_family_view(*state); }, http::Run::kBlocking);
  router.route(
      "/v1/accord/family/history", "GET",
      [state](const http::Request&) { return accord_family_history(*state); },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::routes::accord
