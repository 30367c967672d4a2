-- The telemetry store in schema ruvevavuza (created by V013): metric observations and the
-- per-(period start, tenant) consolidation lock.

CREATE TABLE IF NOT EXISTS ruvevavuza.telemetry_metrics (
    metric_id   UUID PRIMARY KEY,
    metric_name TEXT NOT NULL,
    tenant_id   TEXT NOT NULL,
    value       DOUBLE PRECISION NOT NULL,
    labels      JSONB NOT NULL DEFAULT 'null'::jsonb,
    observed_at TIMESTAMPTZ NOT NULL,
    expires_at  TIMESTAMPTZ NOT NULL,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS telemetry_window
    ON ruvevavuza.telemetry_metrics (tenant_id, metric_name, observed_at);
CREATE INDEX IF NOT EXISTS telemetry_expiry ON ruvevavuza.telemetry_metrics (expires_at);

CREATE TABLE IF NOT EXISTS ruvevavuza.consolidation_locks (
    period_start TIMESTAMPTZ NOT NULL,
    period_end   TIMESTAMPTZ NOT NULL,
    tenant_id    TEXT NOT NULL,
    locked_by    TEXT NOT NULL,
    locked_at    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CHECK (period_end > period_start),
    PRIMARY KEY (period_start, tenant_id)
);
