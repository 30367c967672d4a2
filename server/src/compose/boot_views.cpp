/*
 * Prepares at boot what the conformance and mesh status routes report. It drops the mesh status
 * snapshot, settles on a key id, looks up that key's record and stores the capabilities found in
 * its roles. A failure along the way is stored as an unset value and logged, which keeps "unknown"
 * distinct from "none conferred".
 */
#include "compose/boot_views.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "node/identity_pins.hpp"
#include "node/conformance/conformance.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/key_record.hpp"
#include "routes/operator/mesh_status.hpp"

namespace fenra::server::compose {

namespace {

namespace log = base::log;
constexpr std::string_view kTarget = "fenra_server::compose";

// The result is a view into the caller's text, so that text must outlive it.
std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// Keeps only the comma-separated tokens that contain a colon, sorted and each once: the roles
// "b:y, member" and "a:x,b:y" give "a:x" and "b:y".
std::vector<std::string> conferred_capabilities_of(const records::KeyRecord& record) {
  std::vector<std::string> out;
  for (const std::string& role : record.roles) {
    std::string_view rest = role;
    while (true) {
      const std::size_t comma = rest.find(',');
      // Without a comma the position is npos, and substr then takes all that remains.
      const std::string_view token = trimmed(rest.substr(0, comma));
      if (token.find(':') != std::string_view::npos) out.emplace_back(token);
      if (comma == std::string_view::npos) break;
      // After a trailing comma the rest is empty; its empty token has no colon and is dropped.
      rest.remove_prefix(comma + 1);
    }
  }
  // std::unique removes only adjacent duplicates, hence the sort first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void prime_conferred_capabilities(
    const std::optional<std::string>& key_id,
    const std::function<std::optional<records::KeyRecord>(const std::string&)>& lookup) {
  // Stays unset unless a record was found; a record without matching roles yields a set but empty
  // list, which counts as success.
  std::optional<std::vector<std::string>> capabilities;
  std::string error;
  if (!key_id || key_id->empty()) {
    error = "this node's key id could not be derived";
  } else {
    try {
      const std::optional<records::KeyRecord> record = lookup(*key_id);
      if (record) {
        capabilities = conferred_capabilities_of(*record);
      } else {
        error = "no key record for " + *key_id;
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  if (!capabilities) {
    node::conformance::store_conferred_capabilities(std::nullopt);
    log::warn(kTarget,
              "conferred capability set could NOT be read at boot \u2014 "
              "/v1/federation/conformance will report `null` (unknown), never an empty set",
              {{"error", error}});
    return;
  }
  // Built before the list is moved into the store below.
  const std::string listed = "[" + base::joined(*capabilities, ", ") + "]";
  node::conformance::store_conferred_capabilities(std::move(capabilities));
  log::info(kTarget,
            "conferred capability set primed for /v1/federation/conformance (boot-computed; a "
            "conferral surfaces on the next restart)",
            {{"capabilities", listed}});
}

void prime_boot_views(const std::string& federation_key_id,
                      const std::shared_ptr<const federation::FederationDirectory>& directory) {
  routes::operator_acts::clear_mesh_status_snapshot();
  std::optional<std::string> key_id = node::pinned_wire_identity();
  // The federation key id stands in only when no identity is pinned.
  if (!key_id && !federation_key_id.empty()) key_id = federation_key_id;
  // Capturing by reference is sound because the lookup runs before this call returns. The throw on
  // a null directory is caught there and becomes the logged error.
  prime_conferred_capabilities(key_id, [&directory](const std::string& id) {
    if (!directory) throw std::runtime_error("the engine has no directory");
    return directory->lookup_public_key(id);
  });
}

}  // namespace fenra::server::compose
