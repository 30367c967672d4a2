-- The content-keys insert trigger reads the new row's envelope through the key-rows view, which
-- parses the envelope text several times over. Most rows (a trace attestation carries its whole
-- trace, signatures included) cite no content at all, so the trigger now runs only when the
-- envelope could file a key.
--
-- A key comes from an "evidence_refs" member or from a "content_sha256" member of a pointer, so
-- an envelope that holds neither word in its text files no key, unless a member name is spelled
-- with a \u escape (the only JSON escape that can stand for a letter, a digit or an underscore).
-- A value that is not text is left to the view as before, which refuses what is not JSON. The
-- test only narrows when the view runs: a row it lets through gets the same keys as before.

DROP TRIGGER federation_attestation_content_keys_ins;

CREATE TRIGGER federation_attestation_content_keys_ins
AFTER INSERT ON federation_attestations
WHEN typeof(NEW.attestation_envelope) <> 'text'
  OR instr(NEW.attestation_envelope, 'evidence_refs') > 0
  OR instr(NEW.attestation_envelope, 'content_sha256') > 0
  OR instr(NEW.attestation_envelope, '\u') > 0
BEGIN
    INSERT OR IGNORE INTO federation_attestation_content_keys (content_key, attestation_id)
    SELECT content_key, attestation_id FROM federation_attestation_content_key_rows
    WHERE attestation_id = NEW.attestation_id;
END;
