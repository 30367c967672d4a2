/*
 * Works on a copy of the members, so the caller's envelope keeps its own.
 */
#include "loops/equivocation/identity_view.hpp"

#include "fenra/base/json/value.hpp"

namespace fenra::server::loops::equivocation {

base::json::Value envelope_identity_view(const base::json::Value& envelope) {
  if (!envelope.is_object()) return envelope;
  base::json::Object view = envelope.as_object();
  const base::json::Value* widened_at = envelope.find("widened_at");
  // An empty or non-string widened_at is no widening; the back-reference and differs_in then stay
  // in the view as part of the claim.
  const bool widening =
      widened_at != nullptr && widened_at->is_string() && !widened_at->as_string().empty();
  for (const char* name : {"row", "asserted_at", "expires_at", "widened_at"}) view.erase(name);
  if (widening) {
    view.erase("references_attestation_id");
    view.erase("differs_in");
  }
  return base::json::Value(std::move(view));
}

}  // namespace fenra::server::loops::equivocation
