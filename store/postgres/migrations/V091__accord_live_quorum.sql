-- The live quorum of accord families: proposals, the holders' participations (proof of life and
-- vote), the frozen decision over each proposal, the active halt per family and the proposal
-- nonces this node issued. The canonical objects are stored verbatim; the tally is computed by
-- the accord runtime, which reads these rows back.
--
-- Proposals, participations, decisions and nonces are never updated. created_at and
-- server_arrival_at are this node's arrival stamps; server_arrival_at is the window clock (a
-- participation counts when it is not later than window_until), signed_at is display only. The
-- evidence feed pages proposals by the later of created_at and their latest server_arrival_at,
-- then proposal_digest; that position is computed per proposal and has no index.

CREATE TABLE IF NOT EXISTS fenralens.accord_proposal (
    proposal_digest TEXT PRIMARY KEY,
    family_key_id TEXT NOT NULL,
    action TEXT NOT NULL CHECK (action IN ('fire', 'roster_change', 'resume')),
    nonce TEXT NOT NULL,
    window_until TIMESTAMPTZ NOT NULL,
    prior_family_digest TEXT NOT NULL,
    payload_sha256 TEXT NOT NULL,
    proposal_json JSONB NOT NULL,
    authority_signature JSONB,
    persist_row_hash TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL
);

-- Duplicate proposals over one standing roster are coalesced by their anchor.
CREATE INDEX IF NOT EXISTS accord_proposal_by_anchor
    ON fenralens.accord_proposal (action, prior_family_digest);
CREATE INDEX IF NOT EXISTS accord_proposal_by_family
    ON fenralens.accord_proposal (family_key_id);

-- One vote per holder: the key is the pinned public key, not the self-stated member_id, so a
-- relay cannot count one holder twice by varying the seat string.
CREATE TABLE IF NOT EXISTS fenralens.accord_participation (
    proposal_digest TEXT NOT NULL REFERENCES fenralens.accord_proposal (proposal_digest),
    member_id TEXT NOT NULL,
    pinned_pubkey TEXT NOT NULL,
    vote TEXT NOT NULL CHECK (vote IN ('yes', 'no', 'abstain')),
    window_until TIMESTAMPTZ NOT NULL,
    signed_at TIMESTAMPTZ NOT NULL,
    server_arrival_at TIMESTAMPTZ NOT NULL,
    participation_json JSONB NOT NULL,
    persist_row_hash TEXT NOT NULL,
    PRIMARY KEY (proposal_digest, pinned_pubkey)
);

CREATE INDEX IF NOT EXISTS accord_participation_by_proposal
    ON fenralens.accord_participation (proposal_digest);

-- The frozen verdict over the live set, one per proposal, never changed once written. The tally
-- has no second, co-signing body, so the row carries no co-signatures.
CREATE TABLE IF NOT EXISTS fenralens.accord_decision (
    proposal_digest TEXT PRIMARY KEY REFERENCES fenralens.accord_proposal (proposal_digest),
    family_key_id TEXT NOT NULL,
    authorized BOOLEAN NOT NULL,
    yes BIGINT NOT NULL,
    no BIGINT NOT NULL,
    abstain BIGINT NOT NULL,
    live_set JSONB NOT NULL,
    window_until TIMESTAMPTZ NOT NULL,
    decision_json JSONB NOT NULL,
    persist_row_hash TEXT NOT NULL,
    decided_at TIMESTAMPTZ NOT NULL
);

-- At most one active halt per family; a resume clears it only where family and halt id match.
CREATE TABLE IF NOT EXISTS fenralens.accord_active_halt (
    family_key_id TEXT PRIMARY KEY,
    active_halt_id TEXT NOT NULL,
    set_at TIMESTAMPTZ NOT NULL
);

-- A proposal or participation whose nonce has no row here is refused.
CREATE TABLE IF NOT EXISTS fenralens.accord_issued_nonce (
    family_key_id TEXT NOT NULL,
    nonce TEXT NOT NULL,
    issued_at TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (family_key_id, nonce)
);
