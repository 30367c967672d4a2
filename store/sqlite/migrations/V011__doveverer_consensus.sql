-- The node consensus substrate: contribution envelopes, votes, the derived credit and expertise
-- balances and the moderation chain. The store creates and migrates these tables for the
-- consensus services that share the database; no store operation reads or writes them.
--
-- Every table is written in its final form: the announcement columns and their triggers (V046),
-- the media-sharing, takedown and key-grant columns and triggers (V054), the consent-record
-- columns and their insert trigger (V056) and the scope-epoch addressing of key grants (V064,
-- V129) are part of doveverer_contributions from here on.
--
-- Signed rows share one envelope: the author's signature and signing_key_id, signature_verified,
-- original_content_hash (32 raw bytes), the scrub signatures with their key and time,
-- pqc_completed_at and persist_row_hash; promotable rows carry is_canonical and
-- canonicalized_at. domain and language together form a cell.

CREATE TABLE doveverer_contributions (
    contribution_id TEXT PRIMARY KEY,
    contribution_type TEXT NOT NULL CHECK (contribution_type IN (
        'deferral_request', 'deferral_response', 'proposal', 'wa_candidacy',
        'expertise_attestation', 'moderation_event', 'reconsideration_request')),
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    subject_kind TEXT NOT NULL,
    author_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    witness_set TEXT,
    submitted_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    persist_row_hash TEXT NOT NULL,
    is_canonical INTEGER NOT NULL DEFAULT 0,
    canonicalized_at TEXT,
    announcement_priority TEXT CHECK (announcement_priority IS NULL OR announcement_priority IN (
        'informational', 'advisory', 'urgent', 'accord_carrier')),
    announcement_authority_class TEXT CHECK (announcement_authority_class IS NULL OR
        announcement_authority_class IN (
            'bootstrap_seed', 'root_wa', 'wa_quorum', 'humanity_accord')),
    media_content_sha256 TEXT CHECK (media_content_sha256 IS NULL OR
        (length(media_content_sha256) = 64 AND media_content_sha256 NOT GLOB '*[^0-9a-f]*')),
    key_grant_recipient_key_id TEXT,
    takedown_legal_basis TEXT CHECK (takedown_legal_basis IS NULL OR takedown_legal_basis IN (
        'dmca_512', 'dsa_article_16', 'tvec_terrorist', 'ncmec_csam', 'gifct_cip',
        'community_standards', 'perceptual_hash_csam', 'osa_illegal_content',
        'avmsd_age_inappropriate', 'court_order')),
    consent_record_subject_key_id TEXT,
    consent_record_stance TEXT CHECK (consent_record_stance IS NULL OR
        consent_record_stance IN ('granted', 'revoked', 'expired')),
    consent_record_bilateral_pair_id TEXT,
    key_grant_scope_id TEXT,
    key_grant_epoch INTEGER,
    key_grant_scope_kind TEXT
);
CREATE INDEX contributions_key_grant_scope_epoch
    ON doveverer_contributions (key_grant_scope_kind, key_grant_scope_id, key_grant_epoch)
    WHERE key_grant_scope_id IS NOT NULL;
CREATE INDEX contributions_consent_record_stance ON doveverer_contributions (consent_record_stance)
    WHERE consent_record_stance IS NOT NULL;
CREATE INDEX contributions_consent_record_subject_key_id
    ON doveverer_contributions (consent_record_subject_key_id)
    WHERE consent_record_subject_key_id IS NOT NULL;
CREATE INDEX contributions_takedown_legal_basis ON doveverer_contributions (takedown_legal_basis)
    WHERE takedown_legal_basis IS NOT NULL;
CREATE INDEX contributions_key_grant_recipient_key_id
    ON doveverer_contributions (key_grant_recipient_key_id)
    WHERE key_grant_recipient_key_id IS NOT NULL;
CREATE INDEX contributions_media_content_sha256 ON doveverer_contributions (media_content_sha256)
    WHERE media_content_sha256 IS NOT NULL;
CREATE INDEX contributions_announcement_authority_class
    ON doveverer_contributions (announcement_authority_class)
    WHERE announcement_authority_class IS NOT NULL;
CREATE INDEX contributions_announcement_priority ON doveverer_contributions (announcement_priority)
    WHERE announcement_priority IS NOT NULL;
CREATE INDEX contributions_canonical ON doveverer_contributions (is_canonical, canonicalized_at)
    WHERE is_canonical = 1;
CREATE INDEX contributions_submitted ON doveverer_contributions (submitted_at);
CREATE INDEX contributions_author ON doveverer_contributions (author_id);
CREATE INDEX contributions_cell ON doveverer_contributions (domain, language);
CREATE INDEX contributions_type ON doveverer_contributions (contribution_type);

-- An accord carrier is always the humanity accord's and the reverse; only a federation
-- announcement carries the two columns, and it carries both.
CREATE TRIGGER doveverer_contributions_accord_carrier_asymmetry_ins
BEFORE INSERT ON doveverer_contributions
WHEN (NEW.announcement_priority = 'accord_carrier'
      AND (NEW.announcement_authority_class IS NULL
           OR NEW.announcement_authority_class <> 'humanity_accord'))
  OR (NEW.announcement_authority_class = 'humanity_accord'
      AND (NEW.announcement_priority IS NULL OR NEW.announcement_priority <> 'accord_carrier'))
  OR (NEW.subject_kind = 'federation_announcement'
      AND (NEW.announcement_priority IS NULL OR NEW.announcement_authority_class IS NULL))
  OR (NEW.subject_kind <> 'federation_announcement'
      AND (NEW.announcement_priority IS NOT NULL OR NEW.announcement_authority_class IS NOT NULL))
BEGIN
    SELECT RAISE(ABORT, 'doveverer_contributions: announcement_priority/authority_class constitutional asymmetry violation (RUZ §4.5)');
END;
CREATE TRIGGER doveverer_contributions_accord_carrier_asymmetry_upd
BEFORE UPDATE ON doveverer_contributions
WHEN (NEW.announcement_priority = 'accord_carrier'
      AND (NEW.announcement_authority_class IS NULL
           OR NEW.announcement_authority_class <> 'humanity_accord'))
  OR (NEW.announcement_authority_class = 'humanity_accord'
      AND (NEW.announcement_priority IS NULL OR NEW.announcement_priority <> 'accord_carrier'))
  OR (NEW.subject_kind = 'federation_announcement'
      AND (NEW.announcement_priority IS NULL OR NEW.announcement_authority_class IS NULL))
  OR (NEW.subject_kind <> 'federation_announcement'
      AND (NEW.announcement_priority IS NOT NULL OR NEW.announcement_authority_class IS NOT NULL))
BEGIN
    SELECT RAISE(ABORT, 'doveverer_contributions: announcement_priority/authority_class constitutional asymmetry violation (RUZ §4.5)');
END;

-- A takedown notice names the media and its legal basis; nothing else names a legal basis.
CREATE TRIGGER doveverer_contributions_takedown_asymmetry_ins
BEFORE INSERT ON doveverer_contributions
WHEN (NEW.subject_kind = 'takedown_notice'
      AND (NEW.media_content_sha256 IS NULL OR NEW.takedown_legal_basis IS NULL))
  OR (NEW.subject_kind <> 'takedown_notice' AND NEW.takedown_legal_basis IS NOT NULL)
BEGIN
    SELECT RAISE(ABORT, 'doveverer_contributions: takedown_notice subject_kind requires media_content_sha256 + takedown_legal_basis; other subject_kinds must leave takedown_legal_basis NULL');
END;
CREATE TRIGGER doveverer_contributions_takedown_asymmetry_upd
BEFORE UPDATE ON doveverer_contributions
WHEN (NEW.subject_kind = 'takedown_notice'
      AND (NEW.media_content_sha256 IS NULL OR NEW.takedown_legal_basis IS NULL))
  OR (NEW.subject_kind <> 'takedown_notice' AND NEW.takedown_legal_basis IS NOT NULL)
BEGIN
    SELECT RAISE(ABORT, 'doveverer_contributions: takedown_notice subject_kind requires media_content_sha256 + takedown_legal_basis; other subject_kinds must leave takedown_legal_basis NULL');
END;

-- A key grant has a recipient and exactly one addressing mode: the content (media digest, no
-- scope column) or a scope epoch (all three scope columns, no media digest).
CREATE TRIGGER doveverer_contributions_key_grant_asymmetry_ins
BEFORE INSERT ON doveverer_contributions
WHEN (NEW.subject_kind = 'key_grant'
      AND NOT (NEW.key_grant_recipient_key_id IS NOT NULL
               AND ((NEW.media_content_sha256 IS NOT NULL AND NEW.key_grant_scope_kind IS NULL
                     AND NEW.key_grant_scope_id IS NULL AND NEW.key_grant_epoch IS NULL)
                    OR (NEW.media_content_sha256 IS NULL AND NEW.key_grant_scope_kind IS NOT NULL
                        AND NEW.key_grant_scope_id IS NOT NULL
                        AND NEW.key_grant_epoch IS NOT NULL))))
  OR (NEW.subject_kind <> 'key_grant'
      AND (NEW.key_grant_recipient_key_id IS NOT NULL OR NEW.key_grant_scope_kind IS NOT NULL
           OR NEW.key_grant_scope_id IS NOT NULL OR NEW.key_grant_epoch IS NOT NULL))
BEGIN
    SELECT RAISE(ABORT, 'doveverer_contributions: key_grant subject_kind requires key_grant_recipient_key_id + exactly one addressing mode (content-addressed: media_content_sha256; or scope-epoch-addressed: key_grant_scope_kind + key_grant_scope_id + key_grant_epoch, all three); other subject_kinds must leave key_grant_recipient_key_id, key_grant_scope_kind, key_grant_scope_id, key_grant_epoch NULL');
END;
CREATE TRIGGER doveverer_contributions_key_grant_asymmetry_upd
BEFORE UPDATE ON doveverer_contributions
WHEN (NEW.subject_kind = 'key_grant'
      AND NOT (NEW.key_grant_recipient_key_id IS NOT NULL
               AND ((NEW.media_content_sha256 IS NOT NULL AND NEW.key_grant_scope_kind IS NULL
                     AND NEW.key_grant_scope_id IS NULL AND NEW.key_grant_epoch IS NULL)
                    OR (NEW.media_content_sha256 IS NULL AND NEW.key_grant_scope_kind IS NOT NULL
                        AND NEW.key_grant_scope_id IS NOT NULL
                        AND NEW.key_grant_epoch IS NOT NULL))))
  OR (NEW.subject_kind <> 'key_grant'
      AND (NEW.key_grant_recipient_key_id IS NOT NULL OR NEW.key_grant_scope_kind IS NOT NULL
           OR NEW.key_grant_scope_id IS NOT NULL OR NEW.key_grant_epoch IS NOT NULL))
BEGIN
    SELECT RAISE(ABORT, 'doveverer_contributions: key_grant subject_kind requires key_grant_recipient_key_id + exactly one addressing mode (content-addressed: media_content_sha256; or scope-epoch-addressed: key_grant_scope_kind + key_grant_scope_id + key_grant_epoch, all three); other subject_kinds must leave key_grant_recipient_key_id, key_grant_scope_kind, key_grant_scope_id, key_grant_epoch NULL');
END;

-- A consent record names its subject and stance; no other row sets either.
CREATE TRIGGER contributions_consent_record_insert_check
BEFORE INSERT ON doveverer_contributions
BEGIN
    SELECT RAISE(ABORT, 'consent_record subject_kind requires consent_record_subject_key_id + consent_record_stance')
    WHERE NEW.subject_kind = 'consent_record'
      AND (NEW.consent_record_subject_key_id IS NULL OR NEW.consent_record_stance IS NULL);
    SELECT RAISE(ABORT, 'consent_record columns must be NULL when subject_kind <> consent_record')
    WHERE NEW.subject_kind <> 'consent_record'
      AND (NEW.consent_record_subject_key_id IS NOT NULL OR NEW.consent_record_stance IS NOT NULL);
END;

CREATE TABLE doveverer_votes (
    vote_id TEXT PRIMARY KEY,
    contribution_id TEXT REFERENCES doveverer_contributions(contribution_id),
    voter_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    payload TEXT NOT NULL,
    cast_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    persist_row_hash TEXT NOT NULL,
    is_canonical INTEGER NOT NULL DEFAULT 0,
    canonicalized_at TEXT
);
CREATE INDEX votes_cast_at ON doveverer_votes (cast_at);
CREATE INDEX votes_cell ON doveverer_votes (domain, language);
CREATE INDEX votes_voter ON doveverer_votes (voter_id);
CREATE INDEX votes_contribution ON doveverer_votes (contribution_id)
    WHERE contribution_id IS NOT NULL;

CREATE TABLE doveverer_credits_ledger (
    contributor_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    subject TEXT NOT NULL,
    balance REAL NOT NULL DEFAULT 0,
    last_update_contribution TEXT REFERENCES doveverer_contributions(contribution_id),
    last_updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (contributor_id, domain, language, subject)
);
CREATE INDEX credits_cell ON doveverer_credits_ledger (domain, language);
CREATE INDEX credits_contributor ON doveverer_credits_ledger (contributor_id);

CREATE TABLE doveverer_expertise_ledger (
    contributor_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    expertise REAL NOT NULL DEFAULT 0 CHECK (expertise >= 0 AND expertise <= 1),
    is_active INTEGER NOT NULL DEFAULT 0,
    last_updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    last_update_contribution TEXT REFERENCES doveverer_contributions(contribution_id),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (contributor_id, domain, language)
);
-- The contributors a cell can be routed to.
CREATE INDEX expertise_routable ON doveverer_expertise_ledger (domain, language, is_active)
    WHERE expertise > 0 AND is_active = 1;
CREATE INDEX expertise_cell ON doveverer_expertise_ledger (domain, language);
CREATE INDEX expertise_contributor ON doveverer_expertise_ledger (contributor_id);

CREATE TABLE doveverer_moderation_events (
    moderation_id TEXT PRIMARY KEY,
    target_contributor TEXT NOT NULL,
    accuser_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    filed_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    persist_row_hash TEXT NOT NULL,
    is_canonical INTEGER NOT NULL DEFAULT 0,
    canonicalized_at TEXT
);
CREATE INDEX moderation_filed_at ON doveverer_moderation_events (filed_at);
CREATE INDEX moderation_accuser ON doveverer_moderation_events (accuser_id);
CREATE INDEX moderation_target ON doveverer_moderation_events (target_contributor);

CREATE TABLE doveverer_slashing_attestations (
    slashing_id TEXT PRIMARY KEY,
    moderation_id TEXT NOT NULL REFERENCES doveverer_moderation_events(moderation_id),
    adjudicator_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    attested_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    persist_row_hash TEXT NOT NULL,
    is_canonical INTEGER NOT NULL DEFAULT 0,
    canonicalized_at TEXT
);
CREATE INDEX slashing_attested_at ON doveverer_slashing_attestations (attested_at);
CREATE INDEX slashing_adjudicator ON doveverer_slashing_attestations (adjudicator_id);
CREATE INDEX slashing_moderation ON doveverer_slashing_attestations (moderation_id);

CREATE TABLE doveverer_reconsideration_requests (
    request_id TEXT PRIMARY KEY,
    slashing_id TEXT NOT NULL REFERENCES doveverer_slashing_attestations(slashing_id),
    requester_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    requested_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    persist_row_hash TEXT NOT NULL
);
CREATE INDEX reconsideration_req_requester ON doveverer_reconsideration_requests (requester_id);
CREATE INDEX reconsideration_req_slashing ON doveverer_reconsideration_requests (slashing_id);

CREATE TABLE doveverer_reconsideration_attestations (
    reconsideration_id TEXT PRIMARY KEY,
    request_id TEXT NOT NULL REFERENCES doveverer_reconsideration_requests(request_id),
    adjudicator_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    attested_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    persist_row_hash TEXT NOT NULL,
    is_canonical INTEGER NOT NULL DEFAULT 0,
    canonicalized_at TEXT
);
CREATE INDEX reconsideration_att_adjudicator
    ON doveverer_reconsideration_attestations (adjudicator_id);
CREATE INDEX reconsideration_att_request ON doveverer_reconsideration_attestations (request_id);
