-- The media, key-grant and takedown columns of doveverer_contributions and their triggers are
-- part of that table's form from V011.
--
-- The watcher tables below first appeared with the consent-record columns (V056); that script
-- shipped before the consensus substrate did, so they are created here, with the other watcher.

-- The eviction a takedown notice schedules, and its outcome; a notice with a scheduled action
-- cannot be deleted. pending -> evicted, counter_noticed or expired.
CREATE TABLE doveverer_scheduled_takedown_actions (
    notice_contribution_id TEXT NOT NULL PRIMARY KEY
        REFERENCES doveverer_contributions(contribution_id) ON DELETE RESTRICT,
    scheduled_eviction_at TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'evicted', 'counter_noticed', 'expired')),
    inserted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE INDEX idx_scheduled_takedowns_pending
    ON doveverer_scheduled_takedown_actions (scheduled_eviction_at) WHERE status = 'pending';

-- One row per (contribution, subject key) whose consent was revoked or withdrawn, with the
-- deadline by which the contribution's data must be deleted. pending -> complete or breached.
CREATE TABLE doveverer_consent_sla_watch (
    target_contribution_id TEXT NOT NULL
        REFERENCES doveverer_contributions(contribution_id) ON DELETE CASCADE,
    subject_key_id TEXT NOT NULL,
    revocation_at TEXT NOT NULL,
    deadline_at TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'complete', 'breached')),
    inserted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (target_contribution_id, subject_key_id)
);
CREATE INDEX idx_consent_sla_watch_pending ON doveverer_consent_sla_watch (deadline_at)
    WHERE status = 'pending';

-- One row per locally admitted revocation awaiting promotion to the federation tier.
-- pending -> promoted or overdue.
CREATE TABLE doveverer_revocation_promotion_watch (
    revocation_contribution_id TEXT NOT NULL PRIMARY KEY
        REFERENCES doveverer_contributions(contribution_id) ON DELETE CASCADE,
    admitted_at TEXT NOT NULL,
    promotion_deadline_at TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'promoted', 'overdue')),
    inserted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE INDEX idx_revocation_promotion_watch_pending
    ON doveverer_revocation_promotion_watch (promotion_deadline_at) WHERE status = 'pending';
