-- Wise-authority certificates, one row per wa_id, in schema fenralens (created by V001). The
-- parent reference is deferred to commit, so one transaction may write a parent and its child
-- in either order.

CREATE TABLE IF NOT EXISTS fenralens.wa_cert (
    wa_id              TEXT PRIMARY KEY,
    name               TEXT NOT NULL,
    role               TEXT NOT NULL CHECK (role IN ('root', 'authority', 'observer')),
    pubkey             TEXT NOT NULL,
    jwt_kid            TEXT NOT NULL UNIQUE,
    password_hash      TEXT,
    api_key_hash       TEXT,
    oauth_provider     TEXT,
    oauth_external_id  TEXT,
    oauth_links        JSONB,
    veilid_id          TEXT,
    auto_minted        BOOLEAN NOT NULL DEFAULT FALSE,
    parent_wa_id       TEXT,
    parent_signature   TEXT,
    scopes             JSONB NOT NULL,
    custom_permissions JSONB,
    adapter_id         TEXT,
    adapter_name       TEXT,
    adapter_metadata   JSONB,
    token_type         TEXT NOT NULL DEFAULT 'standard'
        CHECK (token_type IN ('standard', 'session', 'api_key', 'oauth', 'service')),
    created            TIMESTAMPTZ NOT NULL,
    last_login         TIMESTAMPTZ,
    active             BOOLEAN NOT NULL DEFAULT TRUE,
    CONSTRAINT wa_cert_parent_fk FOREIGN KEY (parent_wa_id) REFERENCES fenralens.wa_cert (wa_id)
        DEFERRABLE INITIALLY DEFERRED
);
CREATE UNIQUE INDEX IF NOT EXISTS wa_cert_jwt_kid ON fenralens.wa_cert (jwt_kid);
CREATE INDEX IF NOT EXISTS wa_cert_oauth ON fenralens.wa_cert (oauth_provider, oauth_external_id)
    WHERE oauth_provider IS NOT NULL AND oauth_external_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS wa_cert_role_active ON fenralens.wa_cert (role, active)
    WHERE active = TRUE;
CREATE INDEX IF NOT EXISTS wa_cert_adapter ON fenralens.wa_cert (adapter_id)
    WHERE adapter_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS wa_cert_parent ON fenralens.wa_cert (parent_wa_id)
    WHERE parent_wa_id IS NOT NULL;
