-- Schema ruvevavuza: the graph memory and telemetry.

CREATE SCHEMA IF NOT EXISTS ruvevavuza;
