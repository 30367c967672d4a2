-- The content-hash index keeps its rows in the order of its key: (kind, content_hash) is the
-- table's own key and record_key sits beside it, so the point read by content hash, made for
-- every offer a peer replicates, is one search of one tree instead of a search of the key's
-- index followed by one of the table. Columns, key and contents stay as they are.
CREATE TABLE signed_wire_index_v780 (
    kind TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    record_key TEXT NOT NULL,
    PRIMARY KEY (kind, content_hash)
) WITHOUT ROWID;
INSERT INTO signed_wire_index_v780 (kind, content_hash, record_key)
    SELECT kind, content_hash, record_key FROM signed_wire_index;
DROP TABLE signed_wire_index;
ALTER TABLE signed_wire_index_v780 RENAME TO signed_wire_index;
