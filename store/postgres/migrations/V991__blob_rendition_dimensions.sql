-- A rendition's width and height are unsigned 32-bit values (the media object admits up to
-- 4294967295): INTEGER held only half that range, so a wide rendition could not be recorded as
-- announced. BIGINT holds every value; the change keeps every stored row.
ALTER TABLE fenralens.blob_renditions ALTER COLUMN width TYPE BIGINT;
ALTER TABLE fenralens.blob_renditions ALTER COLUMN height TYPE BIGINT;
