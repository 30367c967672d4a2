// The caller scope of a lens read, resolved from the caller's occurrence key through the
// directory by the rule every store's score reads share (read_query/caller_admission.hpp).

#include <string>

#include "fenra/engine/engine.hpp"
#include "fenra/engine/trace/trace_reads.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/read_query/caller_admission.hpp"

namespace fenra::engine::trace {

rq::CallerScope resolve_caller_admission(const federation::FederationDirectory& directory,
                                         const std::optional<std::string>& caller_key_id) {
  if (!caller_key_id) return rq::CallerScope::unauthenticated();
  try {
    return rq::resolve_caller_scope(directory, *caller_key_id);
  } catch (const records::FederationError& error) {
    throw EngineError(EngineError::Kind::kInvalidArgument,
                      std::string("caller admission resolution failed: ") + error.what());
  }
}

}  // namespace fenra::engine::trace
