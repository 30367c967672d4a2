#pragma once

// The engine's one door to signing with both halves of the node's identity. Every federation-
// tier row the node authors is signed here: Ed25519 over the bytes, ML-DSA-65 over the bytes
// followed by that Ed25519 signature. There is no classical-only fallback: an engine without a
// LocalSigner (built from shared parts), or whose LocalSigner has no post-quantum half, fails,
// and its callers refuse to write rather than store a row with one signature (VR 5.3.2.4.3.1).
//
// Safe from any thread; blocks while a hardware-held key or post-quantum signer answers.

#include <cstdint>
#include <span>

namespace fenra::records {
struct HybridSignature;
}

namespace fenra::engine {
struct EngineServices;
}

namespace fenra::engine {

// The hybrid signature of `message` by `services.local_signer`. Throws records::EngineSignError:
// LocalSignerUnavailable when the engine holds no LocalSigner, LocalSigner (with the signer's
// own text, e.g. "PQC local not configured (set pqc_key_id + pqc_key_path)") when it cannot
// sign. Callers put their step name in front of the text ("widen_audience sign_hybrid: ...").
records::HybridSignature sign_hybrid(const EngineServices& services,
                                     std::span<const std::uint8_t> message);

}  // namespace fenra::engine
