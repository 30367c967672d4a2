-- The federation directory lives in schema fenralens, which V001 already created; stating it
-- again keeps this version valid on its own.

CREATE SCHEMA IF NOT EXISTS fenralens;
