-- Schema fenralens_derived: rows that peers produce after trace ingest.

CREATE SCHEMA IF NOT EXISTS fenralens_derived;
