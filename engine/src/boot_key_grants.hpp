#pragma once

// The boot emission phase of engine construction: once the minter sentinel is resolved, the
// member-device re-wrap sweep hands this node's epochs to every new device of an active member,
// then the pending key grant pass emits every set this node owes and has not carried. Best
// effort: the outcome is logged (INFO with a non-zero count, WARN with the failure; a failed
// sweep is its own WARN and the pass goes on) and construction goes on;
// the write doors and later passes retry whatever is still dirty. A node without a federation
// key id owes nothing and skips the phase.

#include <memory>

namespace fenra::keyring {
class HardwareSigner;
}
namespace fenra::records {
class LocalSigner;
}
namespace fenra::store {
class Backend;
}

namespace fenra::engine {

class Runtime;

// Which constructor runs the phase: the host's engine reports it "at init", the node server's
// "at boot" (and names its re-wrap failure without a phase).
enum class BootPhaseWords { kInit, kBoot };

// Runs the pass over the store on the runtime's blocking pool. Never throws.
void emit_pending_key_grants_at_boot(
    const store::Backend& backend,
    const std::shared_ptr<const records::LocalSigner>& local_signer,
    const std::shared_ptr<const keyring::HardwareSigner>& key_store, Runtime& runtime,
    BootPhaseWords words) noexcept;

}  // namespace fenra::engine
