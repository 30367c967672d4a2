-- The access columns (last_accessed_at, access_count) are part of fenralens.federation_blobs
-- since V047. Rows are as old as their birth: a row whose last access is not earlier than its
-- first sighting reads as last accessed when first seen.

UPDATE fenralens.federation_blobs
   SET last_accessed_at = first_seen_at
 WHERE last_accessed_at >= first_seen_at;
