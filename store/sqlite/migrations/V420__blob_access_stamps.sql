-- The access stamps of blob rows in a small table of their own. A blob row keeps its body
-- inline, so every UPDATE of federation_blobs rewrites the whole record with its overflow pages:
-- stamping an access on a 1 MiB chunk wrote 1 MiB. Reads now stamp federation_blob_access, a
-- row of a few dozen bytes per blob.
--
-- federation_blobs keeps its last_accessed_at and access_count columns as the stamp a row is
-- written with (writers set them as before); the insert trigger copies that stamp here, and from
-- then on only this table changes. Every reader of a stamp (the eviction order included) reads
-- it here. A deleted blob takes its stamp with it through the foreign key.
CREATE TABLE federation_blob_access (
    sha256 BLOB PRIMARY KEY REFERENCES federation_blobs (sha256) ON DELETE CASCADE,
    last_accessed_at TEXT NOT NULL,
    access_count INTEGER NOT NULL DEFAULT 0 CHECK (access_count >= 0)
) WITHOUT ROWID;

-- Least recently, then least often used first.
CREATE INDEX federation_blob_access_eviction_score
    ON federation_blob_access (last_accessed_at ASC, access_count ASC);

-- The rows already stored keep the stamps they carry.
INSERT INTO federation_blob_access (sha256, last_accessed_at, access_count)
SELECT sha256, last_accessed_at, access_count FROM federation_blobs;

-- The old eviction index sat on columns that no longer change.
DROP INDEX IF EXISTS federation_blobs_eviction_score;

CREATE TRIGGER federation_blobs_access_seed
AFTER INSERT ON federation_blobs
BEGIN
    INSERT OR REPLACE INTO federation_blob_access (sha256, last_accessed_at, access_count)
    VALUES (NEW.sha256, NEW.last_accessed_at, NEW.access_count);
END;
