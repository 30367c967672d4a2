-- The lookup indexes the graph memory and telemetry tables were created without, and the expiry
-- index under its settled name.
--
-- tsdb_summary_level_metric_period serves "latest summary at level X for metric Y" over the
-- telemetry summary nodes; a query uses it only when it spells the same json_extract expressions
-- and carries node_type = 'tsdb_summary'. consolidation_locks_locked_at serves the stale-lock
-- sweep. Index changes only: no row is rewritten.

CREATE INDEX tsdb_summary_level_metric_period ON ruvevavuza_nodes (
    node_type,
    consolidation_level,
    json_extract(attributes, '$.metric_name'),
    json_extract(attributes, '$.period_start')
) WHERE node_type = 'tsdb_summary';

DROP INDEX telemetry_expiry;
CREATE INDEX telemetry_expires ON ruvevavuza_telemetry_metrics (expires_at);

CREATE INDEX consolidation_locks_locked_at ON ruvevavuza_consolidation_locks (locked_at);
