// The written verdict of a filing admission: the refusal is externally tagged, its fields in
// declaration order; the record walk writes the floats (a fraction digit kept, non-finite as
// null) and escapes the texts.

#include <string>

#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/tagged_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/tagged.hpp"
#include "fenra/engine/reconsider/dos_guard.hpp"

namespace fenra::engine::reconsider {

namespace {

using codecs::required;

// The quoted names are the JSON keys and stand apart from the C++ member names: renaming a member
// leaves the output alone, while changing a string or the order of the entries changes what
// readers receive.
constexpr auto kEventRateLimited = codecs::table<EventRateLimited>(
    "variant FilingRejection::EventRateLimited", required("event_id", &EventRateLimited::event_id),
    required("active", &EventRateLimited::active), required("limit", &EventRateLimited::limit));
constexpr auto kActorBudgetExhausted = codecs::table<ActorBudgetExhausted>(
    "variant FilingRejection::ActorBudgetExhausted",
    required("requester_id", &ActorBudgetExhausted::requester_id),
    required("used", &ActorBudgetExhausted::used),
    required("budget", &ActorBudgetExhausted::budget),
    required("window_ms", &ActorBudgetExhausted::window_ms));
// The score is a count held as a double, so three filings are written as 3.0 and not as 3.
constexpr auto kHarassmentClusterDetected = codecs::table<HarassmentClusterDetected>(
    "variant FilingRejection::HarassmentClusterDetected",
    required("requester_id", &HarassmentClusterDetected::requester_id),
    required("target_id", &HarassmentClusterDetected::target_id),
    required("cluster_score", &HarassmentClusterDetected::cluster_score),
    required("threshold", &HarassmentClusterDetected::threshold));
// With the external form the variant's name is the single key around its fields, as in
// {"EventRateLimited":{"event_id":"e1","active":5,"limit":5}}. The names given here are those
// keys; the longer "variant ..." texts above are labels of the tables.
constexpr auto kFilingRejection = codecs::tagged<FilingRejection>(
    "FilingRejection", codecs::EnumForm::external, {},
    codecs::struct_variant("EventRateLimited", kEventRateLimited),
    codecs::struct_variant("ActorBudgetExhausted", kActorBudgetExhausted),
    codecs::struct_variant("HarassmentClusterDetected", kHarassmentClusterDetected));
// An admission without a rejection is written without that member, as {"admitted":true}, and not
// with a null.
constexpr auto kFilingAdmission = codecs::table<FilingAdmission>(
    "FilingAdmission", required("admitted", &FilingAdmission::admitted),
    codecs::optional_omitted("rejection", &FilingAdmission::rejection, kFilingRejection));

}  // namespace

// Builds the text by appending to an empty string.
std::string filing_admission_json(const FilingAdmission& admission) {
  std::string out;
  codecs::detail::write_record(kFilingAdmission, admission, out);
  return out;
}

}  // namespace fenra::engine::reconsider
