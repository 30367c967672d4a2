-- The live quorum of accord families: proposals, members' participations, the one decision per
-- proposal, the active halt and the issued proposal nonces.
--
-- Proposals, participations and decisions are stored verbatim and never changed. A proposal is
-- keyed by its digest; prior_family_digest is the digest of the family envelope standing when it
-- was made; payload_sha256 is not unique, since a retried ceremony commits to the same payload
-- with a fresh nonce. Participations are deduplicated by the pinned public key, not by member_id;
-- server_arrival_at is authoritative and signed_at advisory.

CREATE TABLE accord_proposal (
    proposal_digest TEXT PRIMARY KEY,
    family_key_id TEXT NOT NULL,
    action TEXT NOT NULL CHECK (action IN ('fire', 'roster_change', 'resume')),
    nonce TEXT NOT NULL,
    window_until TEXT NOT NULL,
    prior_family_digest TEXT NOT NULL,
    payload_sha256 TEXT NOT NULL,
    proposal_json TEXT NOT NULL CHECK (json_valid(proposal_json)),
    authority_signature TEXT
        CHECK (authority_signature IS NULL OR json_valid(authority_signature)),
    persist_row_hash TEXT NOT NULL,
    created_at TEXT NOT NULL
);

CREATE INDEX accord_proposal_by_payload ON accord_proposal (payload_sha256);
CREATE INDEX accord_proposal_by_family ON accord_proposal (family_key_id);
CREATE INDEX accord_proposal_by_anchor ON accord_proposal (action, prior_family_digest);

CREATE TABLE accord_participation (
    proposal_digest TEXT NOT NULL REFERENCES accord_proposal (proposal_digest),
    member_id TEXT NOT NULL,
    pinned_pubkey TEXT NOT NULL,
    vote TEXT NOT NULL CHECK (vote IN ('yes', 'no', 'abstain')),
    window_until TEXT NOT NULL,
    signed_at TEXT NOT NULL,
    server_arrival_at TEXT NOT NULL,
    participation_json TEXT NOT NULL CHECK (json_valid(participation_json)),
    persist_row_hash TEXT NOT NULL,
    PRIMARY KEY (proposal_digest, pinned_pubkey)
);

CREATE INDEX accord_participation_by_proposal ON accord_participation (proposal_digest);

-- live_set is the frozen set of live members the tally was taken over.
CREATE TABLE accord_decision (
    proposal_digest TEXT PRIMARY KEY REFERENCES accord_proposal (proposal_digest),
    family_key_id TEXT NOT NULL,
    authorized INTEGER NOT NULL CHECK (authorized IN (0, 1)),
    yes INTEGER NOT NULL,
    no INTEGER NOT NULL,
    abstain INTEGER NOT NULL,
    live_set TEXT NOT NULL CHECK (json_valid(live_set)),
    window_until TEXT NOT NULL,
    decision_json TEXT NOT NULL CHECK (json_valid(decision_json)),
    persist_row_hash TEXT NOT NULL,
    decided_at TEXT NOT NULL
);

-- At most one active halt per family; a resume deletes the row.
CREATE TABLE accord_active_halt (
    family_key_id TEXT PRIMARY KEY,
    active_halt_id TEXT NOT NULL,
    set_at TEXT NOT NULL
);

-- A proposal whose nonce was not issued for its family is refused.
CREATE TABLE accord_issued_nonce (
    family_key_id TEXT NOT NULL,
    nonce TEXT NOT NULL,
    issued_at TEXT NOT NULL,
    PRIMARY KEY (family_key_id, nonce)
);
