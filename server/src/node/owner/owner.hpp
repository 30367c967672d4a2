#pragma once

// Who owns this node: the one person whose signed owner-binding the node's own directory holds,
// never a request's or a setting's word. Every read failure answers "unowned" (fail closed),
// and an owner whose key is revoked keeps the node only through a binding signed at or before
// the revocation's history bound. Reads only; blocking on the directory; any thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::records {
struct Attestation;
class LocalSigner;
}  // namespace fenra::records

namespace fenra::server::routes::setup {

std::optional<std::string> owner_of(const fenra::federation::FederationDirectory& directory,
                                    std::string_view node_key_id);

// The owner's signer from the user seed folder `keys_dir` (its active alias, `default_alias`
// when none is named), read afresh at each call: null while no owner seed is there; throws
// when one is there but cannot be opened.
std::function<std::shared_ptr<const records::LocalSigner>()> owner_pen_on_host(
    std::filesystem::path keys_dir, std::string default_alias);

// The nodes `user_key_id` owns whose governing owner-binding is published at cohort scope
// "federation", ascending and each once; the text of the first failing read otherwise.
std::variant<std::vector<std::string>, std::string> owned_nodes_in_federation(
    const fenra::federation::FederationDirectory& directory, std::string_view user_key_id);
// The nodes the owner stewards, the owner's own key left out; empty when unreadable.
std::vector<std::string> owned_nodes_of(const fenra::federation::FederationDirectory& directory,
                                        std::string_view owner_key_id);

// The governing owner-binding among attestations naming one node: the first "responsible_for"
// delegates_to of the owner at cohort scope "federation", else the first at any scope.
std::optional<records::Attestation> select_owner_binding(
    const std::vector<records::Attestation>& attestations, std::string_view owner_key_id);

// Why a request may not sign as the owner.
enum class OwnerSignRefusal : std::uint8_t {
  NotSignedIn,
  NotTheOwner,
  Delegated,
  NoFedIdentity,
  Unowned,
  Unavailable
};
// The text for people; `error` is the carried text of Unavailable.
std::string owner_sign_refusal_text(OwnerSignRefusal refusal, std::string_view error = {});

}  // namespace fenra::server::routes::setup
