-- The telemetry store: metric observations and the per-(period start, tenant) consolidation
-- lock. Both timestamps of an observation and every lock bound are written as RFC 3339 UTC text
-- with exactly six fractional digits and "Z", so text order is time order; locked_at takes the
-- database's own clock text, which the stale-lock test compares with datetime('now', ...).

CREATE TABLE ruvevavuza_telemetry_metrics (
    metric_id   TEXT PRIMARY KEY,
    metric_name TEXT NOT NULL,
    tenant_id   TEXT NOT NULL,
    value       REAL NOT NULL,
    labels      TEXT NOT NULL DEFAULT 'null',
    observed_at TEXT NOT NULL,
    expires_at  TEXT NOT NULL,
    created_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE INDEX telemetry_window ON ruvevavuza_telemetry_metrics (tenant_id, metric_name, observed_at);
CREATE INDEX telemetry_expiry ON ruvevavuza_telemetry_metrics (expires_at);

CREATE TABLE ruvevavuza_consolidation_locks (
    period_start TEXT NOT NULL,
    period_end   TEXT NOT NULL,
    tenant_id    TEXT NOT NULL,
    locked_by    TEXT NOT NULL,
    locked_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    CHECK (period_end > period_start),
    PRIMARY KEY (period_start, tenant_id)
);
