#pragma once

// The per-minter key state of an older store carries a placeholder minter until this node's key
// id replaces it. Construction resolves it before the engine serves anything; every door that
// reads, adopts, serves or emits community epoch key material calls this first. After the first
// success on a backend it costs one atomic load.
//
// Blocking: the resolution runs on the calling thread (the SQLite writer connection, or one
// pooled PostgreSQL client). Two first calls at once both run it; the later finds nothing left.

namespace fenra::engine {

struct EngineParts;

// Resolves the placeholder on the engine's backend unless that backend already did. Rows left
// (no key id to give them) throw store::EngineOpenError "store: migration: ..."; a PostgreSQL
// pool without a connection throws it with "store: backend: pool: ...". A failure leaves the
// backend unresolved, so the next call runs it again. Logs INFO "V145 minter sentinel resolved
// (#848)" with the rows rewritten, when there were any.
void resolve_minter_sentinel(const EngineParts& parts);

}  // namespace fenra::engine
