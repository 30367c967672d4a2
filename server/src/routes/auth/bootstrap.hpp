#pragma once

// The founder's ROOT certificate: an admin-eligible key that logs in with its own identity gets
// an active ROOT row in the node's certificate store ("wa-root-{key}") unless it already holds
// one, so that its sessions carry SYSTEM_ADMIN without the first-run claim.

#include <optional>
#include <string>
#include <string_view>

namespace fenra::server::node::sign_in {
class WaCertStore;
}  // namespace fenra::server::node::sign_in
namespace fenra::server::routes::auth {


// Nothing when the key holds an active ROOT (under its bare key id or "wa-root-{key}") or one
// was written; else the store's error text. Blocking: store reads and one upsert.
std::optional<std::string> auto_mint_root_wa_cert(const node::sign_in::WaCertStore& store, std::string_view key);

}  // namespace fenra::server::routes::auth
