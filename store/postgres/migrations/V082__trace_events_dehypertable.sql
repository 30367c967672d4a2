-- The trace tables are ordinary tables (V001). Where the timescaledb extension is installed and
-- an operator has turned one of them into a hypertable, it becomes an ordinary table again
-- holding every row it held: set aside under <name>__ht_old, cloned with its columns, defaults,
-- constraints and indexes, filled, and dropped with its dependents. The serial column's sequence
-- is handed to the new table before the drop, so the drop neither takes the sequence nor the
-- new table's default with it. All of it runs in this migration's transaction: a failure leaves
-- the hypertable as it was.

DO $$
DECLARE
    tbl TEXT;
    id_column TEXT;
    old_name TEXT;
    seq TEXT;
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_extension WHERE extname = 'timescaledb') THEN
        RAISE NOTICE 'V082: timescaledb absent — trace_events/trace_llm_calls already plain tables (no-op).';
        RETURN;
    END IF;
    FOREACH tbl IN ARRAY ARRAY['trace_events', 'trace_llm_calls'] LOOP
        IF NOT EXISTS (SELECT 1 FROM timescaledb_information.hypertables
                       WHERE hypertable_schema = 'fenralens' AND hypertable_name = tbl) THEN
            RAISE NOTICE 'V082: fenralens.% is not a hypertable — no-op.', tbl;
            CONTINUE;
        END IF;
        RAISE WARNING 'V082: converting hypertable fenralens.% to a plain table (data-preserving copy; see #222 risk note).', tbl;
        id_column := CASE tbl WHEN 'trace_events' THEN 'event_id' ELSE 'call_id' END;
        old_name := tbl || '__ht_old';
        EXECUTE format('ALTER TABLE fenralens.%I RENAME TO %I', tbl, old_name);
        EXECUTE format('CREATE TABLE fenralens.%I (LIKE fenralens.%I INCLUDING ALL)', tbl, old_name);
        EXECUTE format('INSERT INTO fenralens.%I SELECT * FROM fenralens.%I', tbl, old_name);
        seq := pg_catalog.pg_get_serial_sequence(format('fenralens.%I', old_name), id_column);
        IF seq IS NOT NULL THEN
            EXECUTE format('ALTER SEQUENCE %s OWNED BY fenralens.%I.%I', seq, tbl, id_column);
        END IF;
        EXECUTE format('DROP TABLE fenralens.%I CASCADE', old_name);
        RAISE WARNING 'V082: fenralens.% converted to a plain table.', tbl;
    END LOOP;
END
$$;
