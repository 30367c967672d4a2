#pragma once
// What the owner-side routes and loops share for the run: the sign-in store, the directory, this
// node's key id and its owner, where the owner's own seeds live, and the node's engine; and the
// owner's signer read from those seeds for work no session asks for. Nothing is cached: each
// call reads afresh.
//
// Blocking (directory reads, the seed files); no lock of its own; any thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace fenra::engine {
class EngineHandle;
}
namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::records {
class LocalSigner;
}
namespace fenra::server::node::sign_in {
class WaCertStore;
}  // namespace fenra::server::node::sign_in
namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::families {

// What the household handlers share for the run.
struct HouseholdContext {
  std::shared_ptr<const node::sign_in::WaCertStore> cert_store;
  std::shared_ptr<const fenra::federation::FederationDirectory> directory;
  // This node's key id; throws with the derivation's error text.
  std::function<std::string()> node_key_id;
  // The owner of a node key; none when unowned or unresolvable.
  std::function<std::optional<std::string>(std::string_view)> node_owner;
  // Where the owner's own signing seeds live (<home>/user) and the alias used when no
  // active_user_alias names another.
  std::filesystem::path keys_dir;
  std::string default_alias;
  // The node's engine, alive for the run; the content re-wrap reaches its blob store.
  const engine::EngineHandle* engine = nullptr;

  static HouseholdContext of(const node::NodeRouterParts& parts);
};

// The owner's hybrid signer for this request; its key id (derive_key_id of the signer) is the
// author key id of what the route signs.
struct AuthorSigner {
  std::shared_ptr<const records::LocalSigner> signer;
  std::string key_id;
};

// The owner's signer from the user folder's seeds alone, for work no session asks for (the
// background loops): the seeds must be the owner's own key, else kFolderNotOwner.
inline constexpr std::string_view kFolderNotOwner =
    "the user folder's seeds are not the owner's key";
std::variant<AuthorSigner, std::string> folder_owner_signer(const HouseholdContext& context,
                                                            std::string_view owner_key_id);

}  // namespace fenra::server::routes::families
