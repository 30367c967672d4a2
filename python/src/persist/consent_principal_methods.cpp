// The consent reads through the keys that stand for a machine, as the Python methods answer
// them: the stance word bare, the stance with its bound as a two-member JSON object. The
// evaluation instant is fixed once per call, from now_iso or the clock.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/directory_entry_points.hpp"
#include "persist/engine_store.hpp"
#include "persist/instant_argument.hpp"
#include "persist/record_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

// The clock is used only when now_iso is absent. An empty string counts as given, so it goes to
// instant_argument like other text and does not mean "now".
base::Instant evaluation_instant(const std::optional<std::string>& now_iso) {
  return now_iso ? instant_argument("now_iso", *now_iso) : base::Instant::now();
}

// Each word is a string literal, so the returned view stays valid after the call. Unspecified
// leaves the switch for the last return, which also covers a value outside the four enumerators.
std::string_view stance_word(records::ConsentStance stance) {
  switch (stance) {
    case records::ConsentStance::Granted: return "granted";
    case records::ConsentStance::Revoked: return "revoked";
    case records::ConsentStance::Expired: return "expired";
    case records::ConsentStance::Unspecified: break;
  }
  return "unspecified";
}

// The view borrows the caller's string and must not outlive it; both doors pass their own
// parameter, which lasts through the engine call. An empty qualifier stays a present, empty view,
// distinct from nullopt.
std::optional<std::string_view> qualifier_view(const std::optional<std::string>& qualifier) {
  if (!qualifier) return std::nullopt;
  return std::string_view(*qualifier);
}

}  // namespace

std::string resolve_scoped_consent_by_principals(engine::EngineHandle& h,
                                                 const std::string& target_key_id,
                                                 const std::string& subject_key_id,
                                                 const std::string& scope,
                                                 const std::optional<std::string>& qualifier,
                                                 const std::optional<std::string>& now_iso) {
  // Taken before the store is opened, so the time spent opening it does not shift the default
  // instant.
  const base::Instant now = evaluation_instant(now_iso);
  const EngineStore store = engine_store(h);
  // The word is copied into an owning string here, since stance_word returns only a view.
  return std::string(stance_word(engine::resolve_scoped_consent_by_principals(
      store.services, target_key_id, subject_key_id, scope, qualifier_view(qualifier), now)));
}

std::string resolve_scoped_stance_by_principals(engine::EngineHandle& h,
                                                const std::string& target_key_id,
                                                const std::string& subject_key_id,
                                                const std::string& scope,
                                                const std::optional<std::string>& qualifier,
                                                const std::optional<std::string>& now_iso) {
  const base::Instant now = evaluation_instant(now_iso);
  const EngineStore store = engine_store(h);
  const records::ScopedStance stance = engine::resolve_scoped_stance_by_principals(
      store.services, target_key_id, subject_key_id, scope, qualifier_view(qualifier), now);
  // The try block starts after the resolution, so an error from the engine's read keeps its own
  // type and text; only a base::Error from formatting or writing the answer is reworded below.
  try {
    // Members in this order: the object is built, not sorted.
    base::json::Object out;
    out.push_back("state", base::json::Value(std::string(stance_word(stance.state))));
    // The member is written even when there is no bound, as null: an unbounded grant gives
    // {"state":"granted","retain_until":null}. A reader can therefore rely on both keys being
    // there.
    out.push_back("retain_until",
                         stance.retain_until
                             ? base::json::Value(base::format_rfc3339(*stance.retain_until))
                             : base::json::Value(nullptr));
    return base::json::write_compact(base::json::Value(std::move(out)));
  } catch (const base::Error& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string("resolve_scoped_stance_by_principals encode: ") +
                                  error.what());
  }
}

}  // namespace fenra::py::persist_engine
