// The node goal doors (see goal_methods.hpp). A goal carries no signature: the store's put
// compares row hashes and inserts once, so these doors only decode (the goal id taken to its
// stored form) and hand the value on.

#include "persist/goal_methods.hpp"

#include <utility>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/codecs/goal.hpp"
#include "fenra/crypto/uuid.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

// Returns the error for the caller to throw; every refusal raised directly in these doors uses it
// and so has the kind kInvalidArgument.
engine::EngineError invalid(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}

// The hyphenated lower-case form of any accepted UUID text of a goal_id argument.
std::string goal_uuid(std::string_view text) {
  // The reader fills `reason` when it rejects the text, and that explanation ends the message
  // below.
  std::string reason;
  std::optional<std::string> uuid = crypto::read_uuid_text(text, reason);
  if (!uuid) throw invalid("goal_id is not a valid UUID: " + reason);
  return std::move(*uuid);
}

// Scans the codec's own word table, so the accepted words follow the codec without a second list
// here. The match is exact, including case, and an unknown word gives nullopt for the caller to
// refuse.
std::optional<records::MetaGoalDimension> parse_m1_dimension(std::string_view word) {
  for (const auto& w : codecs::enum_words<records::MetaGoalDimension>.words) {
    if (w.word == word) return w.value;
  }
  return std::nullopt;
}

}  // namespace

void doveverer_put_goal_json(engine::EngineHandle& h, const std::string& goal_json) {
  records::Goal goal;
  // The try block covers decoding alone, so an error from put_goal keeps its own text and is not
  // reported as a decode failure.
  try {
    goal = codecs::read_goal_text(goal_json);
  } catch (const base::Error& e) {
    throw invalid(std::string("Goal JSON decode: ") + e.what());
  }
  engine_store(h).services.directory->put_goal(goal);
}

std::optional<std::string> doveverer_get_goal_json(engine::EngineHandle& h,
                                                   const std::string& goal_id) {
  const std::string id = goal_uuid(goal_id);
  const std::optional<records::Goal> goal = engine_store(h).services.directory->get_goal(id);
  // A well-formed id with no goal is an ordinary empty result; only malformed id text throws here.
  if (!goal) return std::nullopt;
  return codecs::write_goal(*goal);
}

std::string doveverer_list_goals_json(engine::EngineHandle& h,
                                      const std::string& goals_filter_json) {
  records::GoalsFilterWire wire;
  try {
    wire = codecs::read_goals_filter_wire_text(goals_filter_json);
  } catch (const base::Error& e) {
    throw invalid(std::string("GoalsFilter JSON decode: ") + e.what());
  }
  records::GoalsFilter filter;
  if (wire.m1_dimension) {
    // An unknown word has to be refused. Left alone, it would leave the filter field empty,
    // exactly as if no dimension had been asked for, and the list would come back unfiltered by
    // dimension.
    filter.m1_dimension = parse_m1_dimension(*wire.m1_dimension);
    if (!filter.m1_dimension) throw invalid("unknown m1_dimension: " + *wire.m1_dimension);
  }
  // These fields are moved out of `wire` and passed on as text without checks, so `wire` must not
  // be read for them afterwards.
  filter.declared_by_key_id = std::move(wire.declared_by_key_id);
  filter.scope_kind = std::move(wire.scope_kind);
  filter.cohort_id = std::move(wire.cohort_id);
  filter.include_retired = wire.include_retired;
  return codecs::write_goals(engine_store(h).services.directory->list_goals(filter));
}

void doveverer_retire_goal_json(engine::EngineHandle& h, const std::string& goal_id,
                                const std::string& retired_at_rfc3339) {
  // The id and then the instant are checked before the directory is opened, so a refused argument
  // changes nothing. If both are bad, the id is the one reported.
  const std::string id = goal_uuid(goal_id);
  base::Instant retired_at;
  try {
    retired_at = base::parse_rfc3339_strict(retired_at_rfc3339);
  } catch (const base::InstantParseError& e) {
    throw invalid(std::string("retired_at is not valid RFC3339: ") + e.what());
  }
  engine_store(h).services.directory->retire_goal(id, retired_at);
}

}  // namespace fenra::py::persist_engine
