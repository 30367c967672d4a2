-- fenralens_reader: a read-only role for analytical consumers. It cannot log in; an operator
-- creates a login user outside the store and grants the role to it. It reads every table of
-- schema fenralens, present and future (through the migrating role's default privileges), and
-- nothing else: no writes, no sequences, no functions, no other schema.
--
-- A role belongs to the whole cluster, so another database of the same cluster may have made it
-- already, or be making it at this moment: the lookup skips an existing role, and a creation
-- that loses the race to a concurrent one is not an error.

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'fenralens_reader') THEN
        BEGIN
            CREATE ROLE fenralens_reader NOLOGIN;
        EXCEPTION WHEN duplicate_object OR unique_violation THEN
            NULL;
        END;
    END IF;
END
$$;

GRANT USAGE ON SCHEMA fenralens TO fenralens_reader;
GRANT SELECT ON ALL TABLES IN SCHEMA fenralens TO fenralens_reader;
ALTER DEFAULT PRIVILEGES IN SCHEMA fenralens GRANT SELECT ON TABLES TO fenralens_reader;
