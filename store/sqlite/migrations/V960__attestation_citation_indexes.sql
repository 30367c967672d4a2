-- Lookups for the two reads a blob's withdrawal check makes per read: the statements referencing
-- an attestation, and the scores citing a content hash. Both scanned every attestation before.

-- The federation-tier rows by the attestation their envelope references (the expression is the
-- one the referencing select compares, so the planner matches it).
CREATE INDEX federation_attestations_references
    ON federation_attestations (json_extract(attestation_envelope, '$.references_attestation_id'))
    WHERE tier = 'federation';

-- Every text an envelope could bind a content hash by, ASCII-lowered: each evidence_refs string,
-- and the content_sha256 of each content pointer (an object member of the envelope, or an object
-- element of an array member, with a 64-digit hexadecimal content_sha256 and a community_key_id).
-- A pointer that may be malformed binds whatever hash its envelope names, so its row is filed
-- under the empty key, which every lookup reads too. The keys only choose the candidates: the
-- select keeps its own tests and the caller its binding rule, so a key too many costs a row
-- read, never an answer. Kept by the triggers below on every insert, envelope change and delete.
CREATE TABLE federation_attestation_content_keys (
    content_key TEXT NOT NULL,
    attestation_id TEXT NOT NULL,
    PRIMARY KEY (content_key, attestation_id)
) WITHOUT ROWID;
CREATE INDEX federation_attestation_content_keys_row
    ON federation_attestation_content_keys (attestation_id);

CREATE VIEW federation_attestation_content_pointers AS
SELECT a.attestation_id, m.value AS pointer
FROM federation_attestations a, json_each(a.attestation_envelope) m
WHERE json_type(a.attestation_envelope) = 'object' AND m.type = 'object'
UNION ALL
SELECT a.attestation_id, e.value
FROM federation_attestations a, json_each(a.attestation_envelope) m, json_each(m.value) e
WHERE json_type(a.attestation_envelope) = 'object' AND m.type = 'array' AND e.type = 'object';

-- The keys of every row, for the backfill and for the triggers (filtered on one attestation_id).
CREATE VIEW federation_attestation_content_key_rows AS
SELECT a.attestation_id, lower(r.value) AS content_key
FROM federation_attestations a, json_each(a.attestation_envelope, '$.evidence_refs') r
WHERE json_type(a.attestation_envelope) = 'object'
  AND json_type(a.attestation_envelope, '$.evidence_refs') = 'array' AND r.type = 'text'
UNION ALL
SELECT attestation_id,
       CASE WHEN json_type(pointer, '$.community_key_id') = 'text'
                 AND (json_type(pointer, '$.tier') IS NULL
                      OR (json_type(pointer, '$.tier') = 'text'
                          AND json_extract(pointer, '$.tier')
                              IN ('plaintext', 'invisible_encrypted', 'community_dek')))
                 AND (json_type(pointer, '$.epoch') IS NULL
                      OR (json_type(pointer, '$.epoch') = 'integer'
                          AND (pointer -> '$.epoch') NOT GLOB '*[^0-9]*'))
            THEN lower(json_extract(pointer, '$.content_sha256'))
            ELSE '' END
FROM federation_attestation_content_pointers
WHERE json_type(pointer, '$.content_sha256') = 'text'
  AND length(json_extract(pointer, '$.content_sha256')) = 64
  AND json_extract(pointer, '$.content_sha256') NOT GLOB '*[^0-9A-Fa-f]*'
  AND json_type(pointer, '$.community_key_id') IS NOT NULL;

INSERT OR IGNORE INTO federation_attestation_content_keys (content_key, attestation_id)
SELECT content_key, attestation_id FROM federation_attestation_content_key_rows;

CREATE TRIGGER federation_attestation_content_keys_ins
AFTER INSERT ON federation_attestations
BEGIN
    INSERT OR IGNORE INTO federation_attestation_content_keys (content_key, attestation_id)
    SELECT content_key, attestation_id FROM federation_attestation_content_key_rows
    WHERE attestation_id = NEW.attestation_id;
END;

CREATE TRIGGER federation_attestation_content_keys_upd
AFTER UPDATE OF attestation_id, attestation_envelope ON federation_attestations
BEGIN
    DELETE FROM federation_attestation_content_keys WHERE attestation_id = OLD.attestation_id;
    INSERT OR IGNORE INTO federation_attestation_content_keys (content_key, attestation_id)
    SELECT content_key, attestation_id FROM federation_attestation_content_key_rows
    WHERE attestation_id = NEW.attestation_id;
END;

CREATE TRIGGER federation_attestation_content_keys_del
AFTER DELETE ON federation_attestations
BEGIN
    DELETE FROM federation_attestation_content_keys WHERE attestation_id = OLD.attestation_id;
END;
