#pragma once

// The C++ functions named in the `call` column of persist_engine_witnesses.toml (called with
// the handle first): admission of a peer's wholeness witness into the corpus, the comparison of
// stored witnesses and the equivocations of one peer with their evidence.

#include <optional>
#include <string>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

// Admits the witness (the gate runs before any connection is taken), then re-classifies the
// peer's stored witnesses, recording a hard case per equivocation. Answers
// {"admitted":true,"verdict":...}.
std::string put_wholeness_witness_json(engine::EngineHandle& h, const std::string& witness_json,
                                       const std::string& sig_ed25519_b64,
                                       const std::string& sig_mldsa65_b64,
                                       const std::string& ed25519_pubkey_b64,
                                       const std::string& mldsa65_pubkey_b64,
                                       const std::optional<std::string>& leaves_b64_json);

// The verdict over the stored witnesses of the listed peers, or of every peer when none.
std::string compare_wholeness_witnesses_json(engine::EngineHandle& h,
                                             const std::optional<std::string>& peer_ids_json);

// The peer's equivocations, each with the stored witnesses of its two roots and its hard case.
std::string list_witness_equivocations_json(engine::EngineHandle& h, const std::string& peer_id);

}  // namespace fenra::py::persist_engine
