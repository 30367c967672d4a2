-- The detection events' read indexes, as the SQLite table has them: by forensic join key, by
-- detector newest first, and the tombstoned rows. The detector-only index is covered by the
-- (detector, ts DESC) one.

CREATE INDEX IF NOT EXISTS detection_events_body_sha256
    ON fenralens_derived.detection_events (body_sha256);
CREATE INDEX IF NOT EXISTS detection_events_detector_ts
    ON fenralens_derived.detection_events (detector, ts DESC);
CREATE INDEX IF NOT EXISTS detection_events_erased_at
    ON fenralens_derived.detection_events (erased_at) WHERE erased_at IS NOT NULL;
DROP INDEX IF EXISTS fenralens_derived.detection_events_detector;
