-- Typed goals declared by a federation key, each aligned to one meta dimension with its rationale.
--
-- A declaring key cannot be deleted while it has goals. scope_cohort_id is set exactly when the
-- scope is a cohort. goal_text_canonical is the canonical form of goal_text. retired_at is set
-- once; a second retirement changes nothing.

CREATE TABLE goals (
    goal_id TEXT PRIMARY KEY,
    declared_by_key_id TEXT NOT NULL REFERENCES federation_keys(key_id) ON DELETE RESTRICT,
    declared_at TEXT NOT NULL,
    goal_text TEXT NOT NULL,
    goal_text_canonical TEXT NOT NULL,
    scope_kind TEXT NOT NULL CHECK (scope_kind IN ('cohort', 'federation', 'single_declarer')),
    scope_cohort_id TEXT,
    meta_dimension TEXT NOT NULL CHECK (meta_dimension IN (
        'adaptivity', 'coherence', 'flourishing', 'justice', 'plurality', 'sustainability',
        'wonder'
    )),
    meta_rationale TEXT NOT NULL,
    meta_deliberation TEXT,
    retired_at TEXT,
    inserted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    persist_row_hash TEXT NOT NULL,
    CONSTRAINT goals_scope_cohort_discriminant CHECK (
        (scope_kind = 'cohort' AND scope_cohort_id IS NOT NULL)
        OR (scope_kind <> 'cohort' AND scope_cohort_id IS NULL)
    )
);

CREATE INDEX goals_scope_cohort ON goals (scope_kind, scope_cohort_id)
    WHERE scope_kind = 'cohort';
CREATE INDEX goals_retired_at_live ON goals (retired_at) WHERE retired_at IS NULL;
CREATE INDEX goals_meta_dimension ON goals (meta_dimension);
CREATE INDEX goals_declared_by_key_id ON goals (declared_by_key_id);
