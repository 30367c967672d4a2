-- Escrows of organisation keys with their custodians.

CREATE TABLE fenralens_key_escrows (
    escrow_id TEXT NOT NULL PRIMARY KEY,
    key_id TEXT NOT NULL,
    org_id TEXT NOT NULL,
    escrow_type TEXT NOT NULL,
    custodian TEXT NOT NULL,
    status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    expires_at TEXT,
    CONSTRAINT key_escrows_type CHECK (escrow_type IN ('steward', 'attorney', 'dual_custody')),
    CONSTRAINT key_escrows_status CHECK (status IN ('active', 'recovered', 'revoked', 'expired'))
);
CREATE INDEX idx_key_escrows_key ON fenralens_key_escrows (key_id);
CREATE INDEX idx_key_escrows_org ON fenralens_key_escrows (org_id);
