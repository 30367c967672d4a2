// The root-user bootstrap rules, first match wins.

#include "boot/root_bootstrap.hpp"

#include "node/sign_in/store.hpp"
#include "fenra/base/log.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::boot {

namespace {

constexpr std::string_view kTarget = "fenra_server::auth::bootstrap";
constexpr std::string_view kComposeTarget = "fenra_server::compose";
// Enough rows to see an active ROOT beside inactive ones left by earlier owners.
constexpr std::int64_t kRootProbe = 64;

// Asks the two sources in order: the local ROOT certificates first, and the owner lookup only when
// no active one turned up, so a node with an active ROOT among the probed rows never calls
// `owner`.
RootBootstrapOutcome decide(const node::sign_in::WaCertStore& certs,
                            const std::function<std::optional<std::string>()>& owner) {
  for (const node::sign_in::WaCert& cert : certs.list_by_role(node::sign_in::WaRole::root, kRootProbe)) {
    // An inactive ROOT does not settle the question; the scan goes on, and if it finds none active
    // the owner-binding decides.
    if (!cert.active) continue;
    base::log::debug(kTarget, "root WA already present \u2014 bootstrap is a no-op (idempotent)");
    return RootBootstrapOutcome::AlreadyBootstrapped;
  }
  if (const std::optional<std::string> named = owner()) {
    // The certificate id is derived from the owner's key id: an owner "abc" is looked up as
    // "wa-root-abc".
    const std::string wa_id = "wa-root-" + *named;
    const std::optional<node::sign_in::WaCert> cert = certs.get_wa_cert(wa_id);
    // Only an existing, inactive certificate is healed. When the binding names an owner with no
    // certificate under that id, nothing is created and the outcome is NoSeedAvailable.
    if (cert && !cert->active) {
      certs.set_active(wa_id, true);
      base::log::warn(
          kTarget,
          "SELF-HEAL: this node's MRG owner-binding names an owner whose ROOT cert was INACTIVE "
          "with no other active root \u2014 the pre-#403 logout-deactivates-the-owner defect, or a "
          "hand-edit. Reactivated the owner's ROOT; first-run stays closed and no claim PIN is "
          "minted.",
          {{"wa_id", wa_id}, {"owner", *named}});
      return RootBootstrapOutcome::AlreadyBootstrapped;
    }
  }
  base::log::info(kTarget,
                  "no ROOT owner \u2014 first-run root-claim available at POST /v1/setup/root "
                  "(NodeCode + one-time PIN); the node trusts fenra-canonical until claimed "
                  "(Server 0.5)");
  return RootBootstrapOutcome::NoSeedAvailable;
}

}  // namespace

// Every value other than AlreadyBootstrapped reads as NoSeedAvailable, so a new enumerator needs a
// branch of its own here.
std::string_view root_bootstrap_outcome_name(RootBootstrapOutcome outcome) noexcept {
  return outcome == RootBootstrapOutcome::AlreadyBootstrapped ? "AlreadyBootstrapped"
                                                              : "NoSeedAvailable";
}

RootBootstrapOutcome bootstrap_root_user(
    const node::sign_in::WaCertStore& certs, const std::function<std::optional<std::string>()>& owner) {
  RootBootstrapOutcome outcome;
  // One wrapper covers the certificate reads, the owner lookup and the reactivation, so a failure
  // in any of them reaches the boot as a NodeError and no outcome is logged.
  try {
    outcome = decide(certs, owner);
  } catch (const std::exception& e) {
    throw NodeError::context("root-user bootstrap", e);
  }
  base::log::info(kComposeTarget, "root-user bootstrap evaluated",
                  {{"outcome", std::string(root_bootstrap_outcome_name(outcome))}});
  return outcome;
}

}  // namespace fenra::server::boot
