-- The secrets indexes under their settled names and shapes, and the empty label set as the
-- default labels of a telemetry observation.
--
-- The access log's secret and trace lookups were created as access_log_secret and
-- access_log_trace; the source-message index of the secrets covered NULL rows too. Index changes
-- only for those. labels defaulted to JSON null, which no writer means: a row written without
-- labels holds '{}'. SQLite changes a column default only by rebuilding the table; the rows are
-- copied unchanged (a stored 'null' stays as it was written).

DROP INDEX access_log_secret;
CREATE INDEX access_log_secret_uuid ON fenralens_secrets_access_log (secret_uuid)
    WHERE secret_uuid IS NOT NULL;
DROP INDEX access_log_trace;
CREATE INDEX access_log_trace_id ON fenralens_secrets_access_log (trace_id)
    WHERE trace_id IS NOT NULL;
DROP INDEX secrets_source_message;
CREATE INDEX secrets_source_message ON fenralens_secrets_secrets (source_message_id)
    WHERE source_message_id IS NOT NULL;

PRAGMA defer_foreign_keys = ON;
CREATE TABLE ruvevavuza_telemetry_metrics_rebuild (
    metric_id   TEXT PRIMARY KEY,
    metric_name TEXT NOT NULL,
    tenant_id   TEXT NOT NULL,
    value       REAL NOT NULL,
    labels      TEXT NOT NULL DEFAULT '{}',
    observed_at TEXT NOT NULL,
    expires_at  TEXT NOT NULL,
    created_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
INSERT INTO ruvevavuza_telemetry_metrics_rebuild
    (metric_id, metric_name, tenant_id, value, labels, observed_at, expires_at, created_at)
SELECT metric_id, metric_name, tenant_id, value, labels, observed_at, expires_at, created_at
FROM ruvevavuza_telemetry_metrics;
DROP TABLE ruvevavuza_telemetry_metrics;
ALTER TABLE ruvevavuza_telemetry_metrics_rebuild RENAME TO ruvevavuza_telemetry_metrics;
CREATE INDEX telemetry_window ON ruvevavuza_telemetry_metrics (tenant_id, metric_name, observed_at);
CREATE INDEX telemetry_expires ON ruvevavuza_telemetry_metrics (expires_at);
