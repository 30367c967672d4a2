-- Schema fenralens_secrets: the encrypted secrets store and what belongs to it.

CREATE SCHEMA IF NOT EXISTS fenralens_secrets;
