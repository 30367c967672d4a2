-- Proposals looked up by the payload they commit to, so the withdrawal projection need not scan
-- the accord history. Not unique: a retried ceremony commits to the same payload with a fresh
-- nonce, and the first authorized proposal wins.

CREATE INDEX IF NOT EXISTS accord_proposal_by_payload
    ON fenralens.accord_proposal (payload_sha256);
