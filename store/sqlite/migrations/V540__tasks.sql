-- The agent's tasks. The store writes every timestamp as RFC 3339 UTC text with six fractional
-- digits and "Z", so text order is time order for the listing's bounds and its newest-first
-- order; JSON columns hold compact JSON text (NULL when absent, the text null for a JSON null).
--
-- A task's correlation id is its context's `correlation_id` member: at most one task of an
-- agent occurrence carries a given one. The index covers every row whose member is not null,
-- whatever its JSON type. Deleting a task deletes its thoughts (their key cascades); a child
-- task refuses the delete.

CREATE TABLE fenralens_tasks (
    task_id                TEXT PRIMARY KEY,
    channel_id             TEXT NOT NULL,
    description            TEXT NOT NULL,
    status                 TEXT NOT NULL
        CHECK (status IN ('pending', 'active', 'completed', 'failed', 'cancelled', 'deferred',
                          'rejected')),
    priority               INTEGER NOT NULL DEFAULT 0,
    created_at             TEXT NOT NULL,
    updated_at             TEXT NOT NULL,
    parent_task_id         TEXT REFERENCES fenralens_tasks (task_id),
    context_json           TEXT,
    outcome_json           TEXT,
    retry_count            INTEGER NOT NULL DEFAULT 0 CHECK (retry_count >= 0),
    signed_by              TEXT,
    signature              TEXT,
    signed_at              TEXT,
    updated_info_available INTEGER NOT NULL DEFAULT 0,
    updated_info_content   TEXT,
    agent_occurrence_id    TEXT NOT NULL DEFAULT 'default',
    images_json            TEXT
);
CREATE INDEX tasks_status_occurrence
    ON fenralens_tasks (agent_occurrence_id, status, updated_at DESC);
CREATE INDEX tasks_channel ON fenralens_tasks (channel_id, updated_at DESC);
CREATE INDEX tasks_parent ON fenralens_tasks (parent_task_id) WHERE parent_task_id IS NOT NULL;
CREATE UNIQUE INDEX tasks_correlation_id_unique
    ON fenralens_tasks (agent_occurrence_id, json_extract(context_json, '$.correlation_id'))
    WHERE context_json IS NOT NULL AND json_extract(context_json, '$.correlation_id') IS NOT NULL;
