#pragma once

// What the rest of the system asks of the namespace registry once the matcher has read a name,
// and the two admission rules resting on its answers: a sensitive configuration leaf is
// published only at cohort scope self, and a name under a namespace this node governs belongs
// to a registered family. Pure functions of their arguments and the built-in documents; they
// keep nothing and may run on any thread. Refusals are records::FederationError; nothing is
// written.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "fenra/federation/namespaces/registry.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation::namespaces {

struct StructuralRow {};
struct UnregisteredRow {};
// Structural, a registered carrier (its row lives as long as the process), or unregistered.
using RowTypeMatch = std::variant<StructuralRow, const CarrierRowType*, UnregisteredRow>;

// Throws NamespaceRegistryFault when the registry carries no row types.
RowTypeMatch row_type_of(std::string_view attestation_type);

// The family-table record of the family the matcher names, whatever its refusal.
const RegistryFamily* registry_family_of(std::string_view dimension);

// The emission rule of an attestation type or dimension.
std::pair<std::optional<ReservedRule>, EmissionKind> resolve_attestation_row_type(
    std::string_view text);

// The key of the supersets manifest's `families` a dimension belongs to: none when the matcher
// refuses it; the key equal to its registry family, else the longest ":*" key whose stem begins
// that family (a later key wins a tie); for a dimension without a family whose head is no
// registered head, the key "<head>*".
std::optional<std::string> superset_family_of(std::string_view dimension);

// Whether the dimension's supersets family is one whose scores describe their own emitter.
bool is_self_emitted_score_family(std::string_view dimension);

// The head of the text with control characters shown as "?", cut after 64 characters: the
// bounded label unregistered types and refused dimensions are counted under.
std::string type_stem_label(std::string_view text);

// "config:admission", "config:transport", or either followed by a colon and more.
bool is_sensitive_config_leaf(std::string_view dimension);

// A row whose envelope dimension is a sensitive configuration leaf must be at cohort scope self.
void check_sensitive_config_leaf(const records::Attestation& row);

// A name under a governed head must belong to a registered family; elsewhere only the matcher's
// family_unregistered refuses; reversible capacity companions are judged first.
void check_namespace_family_registered(std::string_view text);

}  // namespace fenra::federation::namespaces
