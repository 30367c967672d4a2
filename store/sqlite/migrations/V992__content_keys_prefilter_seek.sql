-- The content-keys insert trigger's test, made cheap on the rows that fail it. A trace
-- attestation nearly always fails it, and instr() walked the whole envelope (several kilobytes
-- of trace and signatures) byte by byte, once for each of its three words.
--
-- GLOB with a leading '*' and a plain character after it skips ahead to that character with the
-- C library's character search, and tries the rest of the word only where it stands. So each
-- word is now searched from a character that is rare in a trace's bulk (base64 and prose): the
-- tail "_refs" of "evidence_refs", the tail "_sha256" of "content_sha256", and "\u" as before.
-- A text holding a word holds its tail, so the test lets through every row the earlier one let
-- through (and a few more, which the key-rows view files exactly as before): no row's keys
-- change. GLOB reads a text up to its first NUL, as the view's JSON functions do, so what
-- follows a NUL files no key either way (the stores' JSON writers escape every control character,
-- so no envelope they write holds one).

DROP TRIGGER federation_attestation_content_keys_ins;

CREATE TRIGGER federation_attestation_content_keys_ins
AFTER INSERT ON federation_attestations
WHEN typeof(NEW.attestation_envelope) <> 'text'
  OR NEW.attestation_envelope GLOB '*_refs*'
  OR NEW.attestation_envelope GLOB '*_sha256*'
  OR NEW.attestation_envelope GLOB '*\u*'
BEGIN
    INSERT OR IGNORE INTO federation_attestation_content_keys (content_key, attestation_id)
    SELECT content_key, attestation_id FROM federation_attestation_content_key_rows
    WHERE attestation_id = NEW.attestation_id;
END;
