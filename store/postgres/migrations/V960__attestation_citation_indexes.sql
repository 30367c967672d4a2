-- Lookups for the two reads a blob's withdrawal check makes per read: the statements referencing
-- an attestation, and the scores citing a content hash. Both scanned every attestation before.

-- The federation-tier rows by the attestation their envelope references (the expression is the
-- one the referencing select compares, so the planner matches it).
CREATE INDEX IF NOT EXISTS federation_attestations_references
    ON fenralens.federation_attestations (((attestation_envelope::jsonb) ->> 'references_attestation_id'))
    WHERE tier = 'federation';

-- Every text an envelope could bind a content hash by, lowered: each evidence_refs string, and
-- the content_sha256 of each content pointer (an object member of the envelope, or an object
-- element of an array member, with a 64-digit hexadecimal content_sha256 and a
-- community_key_id). A pointer that may be malformed binds whatever hash its envelope names, so
-- its row is filed under the empty key, which every lookup reads too. The keys only choose the
-- candidates: the select keeps its own tests and the caller its binding rule, so a key too many
-- costs a row read, never an answer. The envelope is read as json, not jsonb, so that an epoch
-- is judged by the digits it was written with. Kept by the trigger below on every insert,
-- envelope change and delete, and emptied with the table.
CREATE TABLE IF NOT EXISTS fenralens.federation_attestation_content_keys (
    content_key TEXT NOT NULL,
    attestation_id TEXT NOT NULL,
    PRIMARY KEY (content_key, attestation_id)
);
CREATE INDEX IF NOT EXISTS federation_attestation_content_keys_row
    ON fenralens.federation_attestation_content_keys (attestation_id);

CREATE OR REPLACE FUNCTION fenralens.federation_attestation_content_keys_of(envelope json)
RETURNS SETOF text LANGUAGE sql IMMUTABLE AS $$
    SELECT lower(r #>> '{}')
    FROM json_array_elements(CASE
             WHEN json_typeof(envelope) = 'object'
                  AND json_typeof(envelope -> 'evidence_refs') = 'array'
             THEN envelope -> 'evidence_refs' ELSE '[]'::json END) r
    WHERE json_typeof(r) = 'string'
    UNION ALL
    SELECT CASE
               WHEN json_typeof(p -> 'community_key_id') = 'string'
                    AND (p -> 'tier' IS NULL
                         OR (json_typeof(p -> 'tier') = 'string'
                             AND p ->> 'tier' IN ('plaintext', 'invisible_encrypted', 'community_dek')))
                    AND (p -> 'epoch' IS NULL
                         OR (json_typeof(p -> 'epoch') = 'number'
                             AND (p -> 'epoch')::text ~ '^[0-9]+$'))
               THEN lower(p ->> 'content_sha256')
               ELSE '' END
    FROM (
        SELECT m.value AS p
        FROM json_each(CASE WHEN json_typeof(envelope) = 'object' THEN envelope ELSE '{}'::json END) m
        WHERE json_typeof(m.value) = 'object'
        UNION ALL
        SELECT e.value
        FROM json_each(CASE WHEN json_typeof(envelope) = 'object' THEN envelope ELSE '{}'::json END) m
        CROSS JOIN LATERAL json_array_elements(
            CASE WHEN json_typeof(m.value) = 'array' THEN m.value ELSE '[]'::json END) e
        WHERE json_typeof(e.value) = 'object'
    ) pointers
    WHERE json_typeof(p -> 'content_sha256') = 'string'
      AND (p ->> 'content_sha256') ~ '^[0-9A-Fa-f]{64}$'
      AND p -> 'community_key_id' IS NOT NULL
$$;

INSERT INTO fenralens.federation_attestation_content_keys (content_key, attestation_id)
SELECT k, a.attestation_id
FROM fenralens.federation_attestations a,
     fenralens.federation_attestation_content_keys_of(a.attestation_envelope::json) k
ON CONFLICT DO NOTHING;

CREATE OR REPLACE FUNCTION fenralens.federation_attestation_content_keys_sync()
RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'TRUNCATE' THEN
        TRUNCATE fenralens.federation_attestation_content_keys;
        RETURN NULL;
    END IF;
    IF TG_OP IN ('UPDATE', 'DELETE') THEN
        DELETE FROM fenralens.federation_attestation_content_keys
        WHERE attestation_id = OLD.attestation_id;
    END IF;
    IF TG_OP IN ('INSERT', 'UPDATE') THEN
        INSERT INTO fenralens.federation_attestation_content_keys (content_key, attestation_id)
        SELECT k, NEW.attestation_id
        FROM fenralens.federation_attestation_content_keys_of(NEW.attestation_envelope::json) k
        ON CONFLICT DO NOTHING;
    END IF;
    RETURN NULL;
END
$$;

CREATE OR REPLACE TRIGGER federation_attestation_content_keys_rows
    AFTER INSERT OR DELETE OR UPDATE OF attestation_id, attestation_envelope
    ON fenralens.federation_attestations
    FOR EACH ROW EXECUTE FUNCTION fenralens.federation_attestation_content_keys_sync();
CREATE OR REPLACE TRIGGER federation_attestation_content_keys_emptied
    AFTER TRUNCATE ON fenralens.federation_attestations
    FOR EACH STATEMENT EXECUTE FUNCTION fenralens.federation_attestation_content_keys_sync();
