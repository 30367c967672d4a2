-- The agent's tasks. A task's correlation id is its context's `correlation_id` member: at most
-- one task of an agent occurrence carries a given one (the index covers every row whose member
-- is not null). The parent key is deferred, so a parent and its child written in one
-- transaction pass at commit; deleting a task deletes its thoughts, a child task refuses it.

CREATE TABLE IF NOT EXISTS fenralens.tasks (
    task_id                TEXT PRIMARY KEY,
    channel_id             TEXT NOT NULL,
    description            TEXT NOT NULL,
    status                 TEXT NOT NULL,
    priority               INTEGER NOT NULL DEFAULT 0,
    created_at             TIMESTAMPTZ NOT NULL,
    updated_at             TIMESTAMPTZ NOT NULL,
    parent_task_id         TEXT,
    context_json           JSONB,
    outcome_json           JSONB,
    retry_count            INTEGER NOT NULL DEFAULT 0 CHECK (retry_count >= 0),
    signed_by              TEXT,
    signature              TEXT,
    signed_at              TIMESTAMPTZ,
    updated_info_available BOOLEAN NOT NULL DEFAULT FALSE,
    updated_info_content   TEXT,
    agent_occurrence_id    TEXT NOT NULL DEFAULT 'default',
    images_json            JSONB,
    CONSTRAINT tasks_status_check
        CHECK (status IN ('pending', 'active', 'completed', 'failed', 'cancelled', 'deferred',
                          'rejected')),
    CONSTRAINT tasks_parent_fk FOREIGN KEY (parent_task_id)
        REFERENCES fenralens.tasks (task_id) DEFERRABLE INITIALLY DEFERRED
);
CREATE INDEX IF NOT EXISTS tasks_status_occurrence
    ON fenralens.tasks (agent_occurrence_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS tasks_channel ON fenralens.tasks (channel_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS tasks_parent ON fenralens.tasks (parent_task_id)
    WHERE parent_task_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS tasks_correlation_id_unique
    ON fenralens.tasks (agent_occurrence_id, (context_json->>'correlation_id'))
    WHERE context_json IS NOT NULL AND (context_json->>'correlation_id') IS NOT NULL;
