-- The retention policy of each swept table.
--
-- min_keep_secs is a floor: rows younger than it are never deleted. With both pressure columns
-- NULL a sweep deletes rows older than the floor; with them set it runs only once the database
-- reaches pressure_trigger_bytes and deletes the oldest rows past the floor towards
-- pressure_target_bytes. table_name and time_column are checked to be identifiers before any
-- statement names them.

CREATE TABLE IF NOT EXISTS fenralens.retention_policies (
    table_name TEXT PRIMARY KEY,
    time_column TEXT NOT NULL DEFAULT 'ts',
    min_keep_secs BIGINT NOT NULL,
    pressure_trigger_bytes BIGINT,
    pressure_target_bytes BIGINT,
    interval_secs BIGINT NOT NULL,
    updated_at TIMESTAMPTZ NOT NULL
);
