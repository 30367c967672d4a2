// The verdict doors: thin calls into the folds, which read the engine's own directory.

#include "persist/verdict_methods.hpp"

#include <map>
#include <string_view>
#include <utility>

#include "binding/pending_error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/load_bearing.hpp"
#include "fenra/engine/disk_pressure.hpp"
#include "fenra/engine/eviction_sweeper.hpp"
#include "fenra/federation/governance/reverse_quorum_fold.hpp"
#include "fenra/federation/operational/load_bearing.hpp"
#include "fenra/federation/quarantine/quarantine_fold.hpp"
#include "fenra/federation/standing/key_statement_standing.hpp"
#include "fenra/records/load_bearing.hpp"
#include "fenra/server/mesh_config.hpp"
#include "fenra/server/node_state.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;

// An optional instant argument; none is the current instant, read when this is called.
base::Instant instant_or_now(std::string_view name, const std::optional<std::string>& text) {
  // This is base::Instant's own clock, not the store's, so no store need be open yet. Each call
  // reads it afresh.
  if (!text) return base::Instant::now();
  try {
    return base::parse_rfc3339_strict(*text);
  } catch (const base::InstantParseError& error) {
    // The argument's name leads the message, so a method with two instants tells the caller which
    // one was refused.
    throw PendingError{ExcClass::kValueError,
                       std::string(name) + " RFC 3339 parse: " + error.what()};
  }
}

// A caller's text quoted with its quotes, backslashes and control characters escaped.
std::string quoted_text(std::string_view text) {
  // The JSON writer does the escaping, so a name holding a quote or a newline stays on one line
  // inside an error message.
  return json::write_compact(json::Value(std::string(text)));
}

// The owner's baseline: every member of the object pinned, visited in byte order of the names
// (a repeated name: the later member), the first unregistered name or non-integer value refused.
server::node::config_plane::ConsentBaseline mesh_config_baseline(
    const std::optional<std::string>& text) {
  namespace cp = server::node::config_plane;
  cp::ConsentBaseline baseline;
  // Without a text nothing is pinned, and the untouched baseline goes to the fold. The text "null"
  // is different: it parses, is not an object, and is refused below.
  if (!text) return baseline;
  json::Value parsed;
  try {
    parsed = json::parse(*text);
  } catch (const json::ParseError& error) {
    throw PendingError{ExcClass::kValueError,
                       std::string("baseline_json must be a JSON object: ") + error.what()};
  }
  if (!parsed.is_object()) {
    // Only the kind is named, not the value. The final branch can say "boolean" because object,
    // array, string, number and null have been ruled out by then.
    const std::string_view found = parsed.is_array()    ? "array"
                                   : parsed.is_string() ? "string"
                                   : parsed.is_number() ? "number"
                                   : parsed.is_null()   ? "null"
                                                        : "boolean";
    throw PendingError{ExcClass::kValueError, "baseline_json must be a JSON object: found " +
                                                  std::string(found) + ", expected an object"};
  }
  // The map holds pointers into `parsed`, which must stay alive and unchanged until the loop below
  // ends.
  std::map<std::string, const json::Value*> members;
  // Assignment through the index overwrites, which is what lets a later member win, where emplace
  // would keep the earlier one. Pairs b=1, a=2, b=3 in turn leave a=2 and b=3, visited in that
  // order. The sorted order also makes the name that gets refused independent of how the caller
  // arranged the object.
  for (const auto& [name, value] : parsed.as_object()) members[name] = &value;
  for (const auto& [name, value] : members) {
    // The name is checked before its value, so an unregistered name with a bad value is reported
    // for the name.
    const std::optional<std::size_t> key = cp::mesh_config_key_index(name);
    if (!key) {
      // The list of valid names is put together only on this failing path, from the registry
      // itself, so the message follows the registry when a knob is added.
      std::string registered;
      for (const cp::MeshConfigKnob& knob : cp::mesh_config_knobs()) {
        // The first knob opens the bracket and later ones add a comma; the closing bracket is
        // added in the throw. Two knobs a and b read ["a", "b"].
        registered += registered.empty() ? "[" : ", ";
        registered += quoted_text(knob.key);
      }
      throw PendingError{ExcClass::kValueError,
                         quoted_text(name) +
                             " is not a registered mesh_config key (VR 4.2.1: the registry is "
                             "closed \u2014 a key naming no consumer processor cannot be set). "
                             "Registered: " +
                             registered + "]"};
    }
    // An empty result means the value is not accepted as an integer. An overwritten duplicate is
    // never tested, since only the surviving member is in the map.
    const std::optional<std::int64_t> integer = cp::mesh_config_integer(value);
    if (!integer) {
      throw PendingError{ExcClass::kValueError,
                         "baseline_json[" + quoted_text(name) +
                             "] must be a JSON integer (values are integers on every key; a "
                             "ratio is carried in centi-units)"};
    }
    // Values are set as the loop goes, but a later refusal throws and discards this local
    // baseline, so a caller never gets one that is half filled.
    cp::set_baseline_value(baseline, *key, *integer);
  }
  return baseline;
}

// The object a retention verdict is asked about, its class read from the kind token.
records::LoadBearingObject retention_object(const std::string& object_kind,
                                            const std::string& object_id,
                                            const std::optional<std::string>& object_id2) {
  using records::ObjectClass;
  // Serves both the lookup and the list of expected kinds in the refusal, so the two cannot drift
  // apart. A class left out here is refused as unknown.
  static constexpr ObjectClass kClasses[] = {
      ObjectClass::attestation, ObjectClass::key_record, ObjectClass::transport_destination,
      ObjectClass::fountain_content, ObjectClass::hard_case_event};
  // Adds the quotes only and escapes nothing, unlike quoted_text.
  const auto quoted = [](std::string_view token) { return "\"" + std::string(token) + "\""; };
  for (const ObjectClass object_class : kClasses) {
    if (records::object_class_token(object_class) != object_kind) continue;
    // The second key starts empty and stays so for the classes that are keyed on the id alone.
    records::LoadBearingObject object{object_class, object_id, {}};
    // Names the second half of the key for the two classes that have one; the same word is used in
    // the refusal. An empty name means the id is enough, and an object_id2 given for such a class
    // is ignored.
    const std::string_view second = object_class == ObjectClass::transport_destination
                                        ? "transport_kind"
                                    : object_class == ObjectClass::fountain_content
                                        ? "corpus_kind"
                                        : "";
    if (!second.empty()) {
      // Only presence is tested: an empty string counts as given and becomes the second key.
      if (!object_id2) {
        throw PendingError{ExcClass::kValueError,
                           "object_kind " + quoted(object_kind) + " is keyed on (id, " +
                               std::string(second) + ") \u2014 " + std::string(second) +
                               " is required"};
      }
      object.second_key = *object_id2;
    }
    return object;
  }
  // Reached only when no class token equals object_kind, since a match returns or throws inside
  // the loop.
  std::string expected;
  for (const ObjectClass object_class : kClasses) {
    if (!expected.empty()) expected += ", ";
    expected += quoted(records::object_class_token(object_class));
  }
  throw PendingError{ExcClass::kValueError, "unknown object_kind " + quoted(object_kind) +
                                                " \u2014 expected one of [" + expected + "]"};
}

}  // namespace

std::string node_state_json(engine::EngineHandle& h, const std::optional<std::string>& self_key_id,
                            const std::optional<std::string>& root_key_id,
                            const std::optional<std::string>& now,
                            const std::optional<std::uint64_t>& sla_seconds) {
  server::node::node_state::NodeStateQuery query;
  // A key passed by the caller wins; otherwise the engine's own key is asked about.
  query.self_key_id = self_key_id ? self_key_id : h.self_key_id();
  query.root_key_id = root_key_id;
  // Read before the store is opened, so a malformed instant is refused without touching it.
  query.now = instant_or_now("now", now);
  // Left out, the query keeps the default set by its own type. An explicit 0 is a given value and
  // is passed on.
  if (sla_seconds) query.sla_seconds = *sla_seconds;
  const EngineStore store = engine_store(h);
  std::string out;
  // A starting capacity to spare early reallocations, not a limit; a longer state simply grows the
  // string.
  out.reserve(128);
  json::write_compact(server::node::node_state::resolve_node_state(*store.services.directory,
                                                                   query),
                      out);
  return out;
}

std::string resolve_quarantine_json(engine::EngineHandle& h, const std::string& key_id,
                                    const std::optional<std::string>& now) {
  // The instant is fixed before the directory is opened, so the time spent opening it does not
  // shift the moment asked about.
  const base::Instant at = instant_or_now("now", now);
  const EngineStore store = engine_store(h);
  return json::write_compact(federation::quarantine::quarantine_fold_json(
      federation::quarantine::resolve_quarantine(*store.services.directory, key_id, at)));
}

std::string resolve_key_statement_standing_json(engine::EngineHandle& h,
                                                const std::string& key_id,
                                                const std::optional<std::string>& statement_at,
                                                const std::optional<std::string>& now) {
  // Each omitted instant reads the clock by itself, so with both left out the statement time and
  // the judging time may differ slightly. A caller who needs them equal must pass both. When both
  // are malformed, statement_at is the one reported.
  const base::Instant said = instant_or_now("statement_at", statement_at);
  const base::Instant at = instant_or_now("now", now);
  const EngineStore store = engine_store(h);
  return federation::standing::key_statement_fold_json(
      federation::standing::resolve_key_statement_standing(*store.services.directory, key_id,
                                                           said, at));
}

std::string is_load_bearing_json(engine::EngineHandle& h, const std::string& object_kind,
                                 const std::string& object_id,
                                 const std::optional<std::string>& object_id2) {
  // The kind and its key parts are settled before the store is opened, so a wrong kind or a
  // lacking second key costs no directory read.
  const records::LoadBearingObject object = retention_object(object_kind, object_id, object_id2);
  const EngineStore store = engine_store(h);
  return codecs::write_load_bearing_verdict(
      federation::operational::is_load_bearing(*store.services.directory, object));
}

std::string may_release_copy_json(engine::EngineHandle& h, const std::string& object_kind,
                                  const std::string& object_id,
                                  const std::optional<std::string>& object_id2) {
  // Goes through the same reader as is_load_bearing_json, so both methods accept the same kinds
  // and give the same refusals; only the rule asked of the directory differs.
  const records::LoadBearingObject object = retention_object(object_kind, object_id, object_id2);
  const EngineStore store = engine_store(h);
  return codecs::write_may_release(
      federation::operational::may_release_copy(*store.services.directory, object));
}

std::string resolve_reverse_quorum_json(engine::EngineHandle& h, const std::string& cohort,
                                        const std::string& cohort_key_id,
                                        const std::string& action_attestation_id,
                                        const std::optional<std::string>& now) {
  namespace governance = federation::governance;
  // The block covers the cohort check and the fold alike, so a refusal from either becomes the
  // same ValueError. A bad instant already leaves instant_or_now as a PendingError, which this
  // handler does not catch.
  try {
    // Checked first, so an unacceptable cohort is reported ahead of a malformed `now`, and before
    // the store is opened.
    const records::RosteredCohort word = governance::rostered_cohort_or_refusal(cohort);
    const base::Instant at = instant_or_now("now", now);
    const EngineStore store = engine_store(h);
    return governance::reverse_quorum_fold_json(governance::resolve_reverse_quorum(
        *store.services.directory, word, cohort_key_id, action_attestation_id, at));
  } catch (const governance::ReverseQuorumRefusal& refusal) {
    throw PendingError{ExcClass::kValueError, refusal.what()};
  }
}

std::string resolve_mesh_config_json(engine::EngineHandle& h, const std::string& node_key_id,
                                     const std::optional<std::string>& baseline_json,
                                     const std::optional<std::string>& now) {
  namespace cp = server::node::config_plane;
  // Both arguments are settled before the store is opened, and `now` comes first: if it and the
  // baseline are both bad, the caller hears about `now`.
  const base::Instant at = instant_or_now("now", now);
  const cp::ConsentBaseline baseline = mesh_config_baseline(baseline_json);
  const EngineStore store = engine_store(h);
  return cp::mesh_config_fold_json(
      cp::resolve_mesh_config(*store.services.directory, node_key_id, baseline, at));
}

// The engine:: qualifier is essential, as the plain name would find this function and call it
// again without end.
std::uint64_t cache_budget_bytes(engine::EngineHandle& h) { return engine::cache_budget_bytes(h); }

std::string disk_pressure_state(engine::EngineHandle& h) {
  // One reading is taken and kept, so the members written below belong to the same moment; asking
  // the handle again for each could mix two states. `s` refers into it, so it must stay in scope.
  // No store is opened here.
  const engine::DiskPressureReading reading = h.disk_pressure();
  const federation::audience::DiskPressureSnapshot& s = reading.snapshot;
  return json::write_compact(json::Value(json::Object{
      {"active", json::Value(reading.active)},
      {"free_bytes", json::Value(s.free_bytes)},
      {"tier", json::Value(s.tier)},
      {"refuses_proxy_writes", json::Value(s.refuses_proxy_writes)},
      {"refuses_proxy_serves", json::Value(s.refuses_proxy_serves)},
      {"force_evicts_proxy", json::Value(s.force_evicts_proxy)},
  }));
}

}  // namespace fenra::py::persist_engine
