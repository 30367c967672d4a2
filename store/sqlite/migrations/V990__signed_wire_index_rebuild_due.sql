-- Holding claims written before their index entry took the hash of the row as stored sit under
-- an entry the content-hash lookup never asks. The reason filed here makes the next boot run the
-- full rebuild of signed_wire_index once; the boot deletes the reason after the rebuild.
CREATE TABLE IF NOT EXISTS signed_wire_index_rebuild_due (
    reason TEXT PRIMARY KEY NOT NULL
);
INSERT OR IGNORE INTO signed_wire_index_rebuild_due (reason) VALUES ('holding_claim_wire_hash');
