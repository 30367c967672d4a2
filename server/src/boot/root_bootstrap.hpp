#pragma once

// Whether the node already has its human owner or is open for the first-run claim, decided at
// boot from the local identity certificates and the owner-binding. One rule heals a defect of
// older builds: an owner-binding that names an owner whose ROOT certificate was left inactive
// reactivates that certificate, so the node never reopens its claim to a stranger.
//
// Threads: runs on the serve's thread; blocks on the certificate store and the directory.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace fenra::server::node::sign_in {
class WaCertStore;
}  // namespace fenra::server::node::sign_in

namespace fenra::server::boot {

enum class RootBootstrapOutcome : std::uint8_t { AlreadyBootstrapped, NoSeedAvailable };

// The outcome's name as the logs and the standard-error line show it.
std::string_view root_bootstrap_outcome_name(RootBootstrapOutcome outcome) noexcept;

// `owner` answers the node's owner key id, none when the owner-binding names nobody; it may
// throw. A store or directory error throws NodeError "root-user bootstrap: {cause}".
RootBootstrapOutcome bootstrap_root_user(
    const node::sign_in::WaCertStore& certs, const std::function<std::optional<std::string>()>& owner);

}  // namespace fenra::server::boot
