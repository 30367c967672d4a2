-- The agent's thoughts: steps of reasoning about one task, each possibly under a parent thought.
-- Both keys are deferred, so one transaction may write a task and its thoughts, or a chain of
-- thoughts, in any order. Deleting a task deletes its thoughts; a thought that still has a child
-- cannot be deleted. Nothing stops parent links from forming a cycle; the descendant walk ends on
-- one.

CREATE TABLE IF NOT EXISTS fenralens.thoughts (
    thought_id          TEXT PRIMARY KEY,
    source_task_id      TEXT NOT NULL,
    channel_id          TEXT,
    thought_type        TEXT NOT NULL DEFAULT 'standard',
    status              TEXT NOT NULL
        CHECK (status IN ('pending', 'processing', 'completed', 'failed', 'deferred')),
    created_at          TIMESTAMPTZ NOT NULL,
    updated_at          TIMESTAMPTZ NOT NULL,
    round_number        INTEGER NOT NULL DEFAULT 0 CHECK (round_number >= 0),
    content             TEXT NOT NULL,
    context_json        JSONB,
    thought_depth       INTEGER NOT NULL DEFAULT 0 CHECK (thought_depth >= 0),
    ponder_notes_json   JSONB,
    parent_thought_id   TEXT,
    final_action_json   JSONB,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    CONSTRAINT thoughts_task_fk FOREIGN KEY (source_task_id)
        REFERENCES fenralens.tasks (task_id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
    CONSTRAINT thoughts_parent_fk FOREIGN KEY (parent_thought_id)
        REFERENCES fenralens.thoughts (thought_id) DEFERRABLE INITIALLY DEFERRED
);
CREATE INDEX IF NOT EXISTS thoughts_task_recency
    ON fenralens.thoughts (source_task_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS thoughts_status_occurrence
    ON fenralens.thoughts (agent_occurrence_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS thoughts_parent ON fenralens.thoughts (parent_thought_id)
    WHERE parent_thought_id IS NOT NULL;
