-- The secrets service's tables were first shipped by this store at V360; the one of them that
-- script does not create, the pseudonym map, is created here.
--
-- The mapping from the hash of a value to its pseudonym, by class.

CREATE TABLE fenralens_pseudonyms (
    original_hash BLOB PRIMARY KEY,
    pseudonym TEXT NOT NULL UNIQUE,
    class TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE INDEX fenralens_pseudonyms_class ON fenralens_pseudonyms (class);
