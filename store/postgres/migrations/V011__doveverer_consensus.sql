-- Schema doveverer: the consensus substrate.

CREATE SCHEMA IF NOT EXISTS doveverer;
