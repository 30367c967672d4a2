-- The agent's thoughts: steps of reasoning about one task, each possibly under a parent thought.
-- Timestamps and JSON columns are stored as the task table's are. Deleting a task deletes its
-- thoughts; a thought that still has a child cannot be deleted (leaves first). Nothing stops
-- parent links from forming a cycle; the descendant walk ends on one.

CREATE TABLE fenralens_thoughts (
    thought_id          TEXT PRIMARY KEY,
    source_task_id      TEXT NOT NULL
        REFERENCES fenralens_tasks (task_id) ON DELETE CASCADE,
    channel_id          TEXT,
    thought_type        TEXT NOT NULL DEFAULT 'standard',
    status              TEXT NOT NULL
        CHECK (status IN ('pending', 'processing', 'completed', 'failed', 'deferred')),
    created_at          TEXT NOT NULL,
    updated_at          TEXT NOT NULL,
    round_number        INTEGER NOT NULL DEFAULT 0 CHECK (round_number >= 0),
    content             TEXT NOT NULL,
    context_json        TEXT,
    thought_depth       INTEGER NOT NULL DEFAULT 0 CHECK (thought_depth >= 0),
    ponder_notes_json   TEXT,
    parent_thought_id   TEXT REFERENCES fenralens_thoughts (thought_id),
    final_action_json   TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default'
);
CREATE INDEX thoughts_task_recency ON fenralens_thoughts (source_task_id, updated_at DESC);
CREATE INDEX thoughts_status_occurrence
    ON fenralens_thoughts (agent_occurrence_id, status, updated_at DESC);
CREATE INDEX thoughts_parent ON fenralens_thoughts (parent_thought_id)
    WHERE parent_thought_id IS NOT NULL;
