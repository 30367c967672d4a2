-- Typed goals declared by a federation key, each aligned to one meta dimension with its rationale.
--
-- A declaring key cannot be deleted while it has goals. scope_cohort_id is set exactly when the
-- scope is a cohort. goal_text_canonical is goal_text with its whitespace runs made single
-- blanks. persist_row_hash is the row hash of the goal as first put; retired_at is set once.

CREATE TABLE IF NOT EXISTS fenralens.goals (
    goal_id UUID PRIMARY KEY,
    declared_by_key_id TEXT NOT NULL
        REFERENCES fenralens.federation_keys(key_id) ON DELETE RESTRICT,
    declared_at TIMESTAMPTZ NOT NULL,
    goal_text TEXT NOT NULL,
    goal_text_canonical TEXT NOT NULL,
    scope_kind TEXT NOT NULL CHECK (scope_kind IN ('cohort', 'federation', 'single_declarer')),
    scope_cohort_id TEXT,
    meta_dimension TEXT NOT NULL CHECK (meta_dimension IN (
        'adaptivity', 'coherence', 'flourishing', 'justice', 'plurality', 'sustainability',
        'wonder'
    )),
    meta_rationale TEXT NOT NULL,
    meta_deliberation JSONB,
    retired_at TIMESTAMPTZ,
    inserted_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    persist_row_hash TEXT NOT NULL,
    CONSTRAINT goals_scope_cohort_discriminant CHECK (
        (scope_kind = 'cohort' AND scope_cohort_id IS NOT NULL)
        OR (scope_kind <> 'cohort' AND scope_cohort_id IS NULL)
    )
);

CREATE INDEX IF NOT EXISTS goals_declared_by_key_id ON fenralens.goals (declared_by_key_id);
CREATE INDEX IF NOT EXISTS goals_meta_dimension ON fenralens.goals (meta_dimension);
CREATE INDEX IF NOT EXISTS goals_retired_at_live ON fenralens.goals (retired_at)
    WHERE retired_at IS NULL;
CREATE INDEX IF NOT EXISTS goals_scope_cohort ON fenralens.goals (scope_kind, scope_cohort_id)
    WHERE scope_kind = 'cohort';
