-- The trust-grant projection names its parties as the chain entry does: the granter (and the
-- revoker) as the signer's Ed25519 public key in base64, the grantee as the issuer gave it. Those
-- texts are no key ids of federation_keys, so the references to federation_keys go; every other
-- rule of the table stays.
ALTER TABLE fenralens.federation_trust_grants
    DROP CONSTRAINT IF EXISTS federation_trust_grants_grantee_key_fkey,
    DROP CONSTRAINT IF EXISTS federation_trust_grants_granter_key_fkey,
    DROP CONSTRAINT IF EXISTS federation_trust_grants_revoked_by_fkey;
