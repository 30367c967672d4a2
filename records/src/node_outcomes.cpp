/*
 * Holds the text side of several node outcomes. Codes for unreadable content are turned into words
 * and back through one shared table, and the ClaimRemoteError factories pair an error kind with a
 * readable message and the raw detail behind it. The debug_text overloads render outcome variants
 * through a DebugWriter in the form chosen by the alternate flag.
 */
#include "fenra/records/node_outcomes.hpp"

#include <array>

#include "fenra/base/overloaded.hpp"
#include "fenra/records/debug_writer.hpp"

namespace fenra::records {
namespace {

using debug_detail::DebugWriter;

using base::Overloaded;

// Both directions of the conversion use this table, so the words must stand in the order of the
// enumerators' values, 0 to 8.
constexpr std::array<std::string_view, 9> kCodeWords = {
    "not_fetched", "not_granted",   "awaiting_key", "evicted",  "withdrawn",
    "seal_mismatch", "malformed_row", "not_text",   "substrate"};

}  // namespace

// Indexes without a range check, so the code must be one of the nine listed values.
std::string_view code_word(UnreadableCode code) noexcept {
  return kCodeWords[static_cast<std::size_t>(code)];
}

// Compares exactly, including case, and turns the position back into a code: "evicted" is found at
// index 3 and yields the code with value 3. An unknown word gives nullopt, so text from outside
// can be passed in directly.
std::optional<UnreadableCode> unreadable_code_of(std::string_view word) noexcept {
  for (std::size_t i = 0; i < kCodeWords.size(); ++i) {
    if (kCodeWords[i] == word) return static_cast<UnreadableCode>(i);
  }
  return std::nullopt;
}

// Gives the code word, a colon and the detail, such as "evicted: " followed by the detail. The
// separator stays even when the detail is empty.
std::string RoomContentUnreadable::display() const {
  std::string out(code_word(code));
  out += ": ";
  out += detail;
  return out;
}

// The message must be built before detail is moved into the result, since afterwards the string
// may be empty. The other factories that take a string follow the same order. The trailing 0 fills
// the HTTP status, which applies to claim_rejected alone.
ClaimRemoteError ClaimRemoteError::decode_node_code(std::string detail) {
  std::string message = "decode target NodeCode: " + detail;
  return {Kind::DecodeNodeCode, std::move(message), std::move(detail), 0};
}

ClaimRemoteError ClaimRemoteError::bad_cohort_scope(std::string detail) {
  std::string message = "cohort_scope: " + detail;
  return {Kind::BadCohortScope, std::move(message), std::move(detail), 0};
}

// The binding error takes the detail slot, so callers find the underlying text in the same member
// as for the other kinds.
ClaimRemoteError ClaimRemoteError::owner_binding_failed(std::string binding_error) {
  std::string message = "build owner-binding: " + binding_error;
  return {Kind::OwnerBindingFailed, std::move(message), std::move(binding_error), 0};
}

// There is no underlying error to pass on, so the detail is left empty and the message is fixed.
ClaimRemoteError ClaimRemoteError::no_transport_hint() {
  return {Kind::NoTransportHint,
          "target NodeCode carries no transport_hint \u2014 cannot reach the node to claim it", {},
          0};
}

ClaimRemoteError ClaimRemoteError::target_unreachable(std::string detail) {
  std::string message = "reach target node: " + detail;
  return {Kind::TargetUnreachable, std::move(message), std::move(detail), 0};
}

// Keeps the response body and status as separate members besides the message, so callers need not
// parse the text. Status 409 with body "busy" gives "target rejected the claim (HTTP 409): busy".
ClaimRemoteError ClaimRemoteError::claim_rejected(std::uint16_t status, std::string body) {
  std::string message =
      "target rejected the claim (HTTP " + std::to_string(status) + "): " + body;
  return {Kind::ClaimRejected, std::move(message), std::move(body), status};
}

// The two alternatives with data hold a single text each, so they print as tuples without a field
// name.
std::string debug_text(const SthOutcome& value, bool alternate) {
  const DebugWriter d(alternate);
  namespace s = sth_outcome;
  return std::visit(
      Overloaded{
          [](const s::NoSth&) { return std::string("NoSth"); },
          [&](const s::SthRefused& v) { return d.tuple("SthRefused", {d.text(v.reason)}); },
          [&](const s::Failed& v) { return d.tuple("Failed", {d.text(v.failure)}); },
      },
      value);
}

// Reclassed and ReclassNeedsSigner carry the same from and to fields, so the variant name alone
// tells them apart.
std::string debug_text(const ContentOccurrenceOutcome& value, bool alternate) {
  const DebugWriter d(alternate);
  namespace c = content_occurrence_outcome;
  return std::visit(
      Overloaded{
          [](const c::AlreadyCurrent&) { return std::string("AlreadyCurrent"); },
          [&](const c::Reclassed& v) {
            return d.structure("Reclassed", {{"from", d.text(v.from)}, {"to", d.text(v.to)}});
          },
          [&](const c::ReclassNeedsSigner& v) {
            return d.structure("ReclassNeedsSigner",
                               {{"from", d.text(v.from)}, {"to", d.text(v.to)}});
          },
          [](const c::Created&) { return std::string("Created"); },
          [](const c::Drifted&) { return std::string("Drifted"); },
      },
      value);
}

// A failure names the test as well as its detail, while Healthy has nothing to add to its name.
std::string debug_text(const RngHealthOutcome& value, bool alternate) {
  const DebugWriter d(alternate);
  namespace h = rng_health_outcome;
  return std::visit(Overloaded{
                        [](const h::Healthy&) { return std::string("Healthy"); },
                        [&](const h::Failed& v) {
                          return d.structure("Failed", {{"test", d.text(v.test)},
                                                        {"detail", d.text(v.detail)}});
                        },
                    },
                    value);
}

}  // namespace fenra::records
