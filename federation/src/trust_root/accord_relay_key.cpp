/*
 * Derives the accord root and attesting key of an attestation row, or the reason why it has none.
 * The row must agree with its envelope, concern an accord and name a root, in that order, and the
 * first failed check decides the refusal.
 */
#include "fenra/federation/trust_root/accord_relay_key.hpp"

#include <exception>
#include <optional>
#include <string_view>

#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/rules/attestation_binding.hpp"
#include "trust_root/row_terms.hpp"

namespace fenra::federation::trust_root {

namespace {

constexpr std::string_view kAccordPrefix = "accord:";

}  // namespace

std::variant<AccordRelayKey, AccordRelayRefusal> accord_relay_key(const records::Attestation& row) {
  try {
    // Comes first because the later steps mix row fields with envelope members.
    rules::check_attestation_binds_envelope(row);
  } catch (const std::exception&) {
    return AccordRelayRefusal::mirror_unbound;
  }
  const std::optional<std::string_view> dimension =
      detail::string_member(row.attestation_envelope, "dimension");
  if (!row.attestation_type.starts_with(kAccordPrefix) &&
      !(dimension && dimension->starts_with(kAccordPrefix)))
    return AccordRelayRefusal::object_not_accord;
  std::optional<std::string_view> root =
      detail::string_member(row.attestation_envelope, "accord_root");
  // A blank root counts as missing, so a lifecycle score can still supply it below.
  if (root && admission::is_blank_text(*root)) root.reset();
  // An accord lifecycle score names its accord by its attested key as well.
  if (row.attestation_type == "scores" && dimension == "accord:lifecycle:v1" &&
      !admission::is_blank_text(row.attested_key_id)) {
    // A named root "A" with attested key "B" is refused; without a named root, "B" becomes the
    // root.
    if (root && *root != row.attested_key_id) return AccordRelayRefusal::object_root_disagrees;
    root = row.attested_key_id;
  }
  if (!root) return AccordRelayRefusal::object_root_unnamed;
  // The root is still a view into the row, so it is copied before returning.
  return AccordRelayKey{std::string(*root), row.attesting_key_id};
}

}  // namespace fenra::federation::trust_root
