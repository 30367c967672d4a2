#!/usr/bin/env bash
# Regenerates the MLS cross-check vectors under edge/tests/vectors:
#   mls_transcripts.json   ts-mls transcripts on suites 0x0003 and 0x004D, what ts-mls
#                          derived from a Welcome, a commit and a message of our code, and
#                          what it read of a member key package our code minted
#   mls_xwing_hpke.json    X-Wing HPKE (KEM 0x647A) key derivation, encapsulation and sealing
#                          by @hpke/core with @hpke/hybridkem-x-wing
#
# Two passes: the first writes the ts-mls transcripts; our tests, run with FENRA_MLS_DUMP, then
# write the Welcome, commit and message of our side (fixed randomness); the second pass has
# ts-mls process those and records its results. Needs a built edge_tests (BUILD_DIR, default
# build/).
#
# The npm packages are pinned to exact versions and their npm integrity (sha512) is checked
# before anything runs; they are installed into a temporary directory that is removed
# afterwards. Every random draw is fixed, so the output is deterministic.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out="$root/edge/tests/vectors"
build="${BUILD_DIR:-$root/build}"

pins=(
  "ts-mls 1.6.4 sha512-BFb9qJ3V1+HIuifC+MtnlROEj3oc6NEzA7Ig1/LAmANDRhNay7UCnwkzijzHH9cav5wf1BoJw8KQ2mXiEhPy1Q=="
  "@hpke/core 1.9.0 sha512-pFxWl1nNJeQCSUFs7+GAblHvXBCjn9EPN65vdKlYQil2aURaRxfGMO6vBKGqm1YHTKwiAxJQNEI70PbSowMP9Q=="
  "@hpke/common 1.13.0 sha512-PqaJR89RWJQmt/WOGuBLrcrtXtEMbWu91XIbxDjKDTDgKvqvhlxOzQ9BAf9a0Q+yqqbTtQ0pK6KUyVi2WMehbA=="
  "@hpke/chacha20poly1305 1.8.0 sha512-FcBfAQ+Y99vMNJP2yrZ9wpL8V0GOwp1+zMyzvc6alasrBygfFjFm1yeUtyADJCu/27C3Lm5mJzx6u7pwg+cX5w=="
  "@hpke/dhkem-x25519 1.8.0 sha512-S1MWWkAfu+TFxySgv5+2P3O4Mx/jk7BsoplzQaA1s3sfUJVJ2UsZsSzSsMc+FXJumLXncoJFlO6mK6mDGspfmA=="
  "@hpke/hybridkem-x-wing 0.7.0 sha512-95M8gJMperA4iWwHFgsEkmxjKcvAX8M4koheFnT85zXcqLL/vBh4597ucw2wLol6d2dC6gpKp9ZApL4d6hmDzA=="
  "mlkem 2.7.0 sha512-I2bcB5d6jtkdan6MLGOxObpUbidqv0ej+PhbCGnXUqmcGYZ6X8F0qBpU6HE4mvYc81NSznBrVDp+Uc808Ba2RA=="
  "@noble/curves 2.0.1 sha512-vs1Az2OOTBiP4q0pwjW5aF0xp9n4MxVrmkFBxc6EKZc6ddYx5gaZiAsZoq0uRRXWbi3AT/sBqn05eRPtn1JCPw=="
  "@noble/hashes 2.0.1 sha512-XlOlEbQcE9fmuXxrVTXCTlG2nlRXa9Rj3rr5Ue/+tX+nmkgbX720YHh0VR3hBF9xDvwnb8D2shVGOwNx+ulArw=="
  "@noble/ciphers 2.1.1 sha512-bysYuiVfhxNJuldNXlFEitTVdNnYUc+XNJZd7Qm2a5j1vZHgY+fazadNFWFaMK/2vye0JVlxV3gHmC0WDfAOQw=="
  "@noble/post-quantum 0.5.2 sha512-etMDBkCuB95Xj/gfsWYBD2x+84IjL4uMLd/FhGoUUG/g+eh0K2eP7pJz1EmvpN8Df3vKdoWVAc7RxIBCHQfFHQ=="
)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
tarballs=()
for pin in "${pins[@]}"; do
  read -r name version want <<<"$pin"
  file=$(npm pack --silent "$name@$version")
  got="sha512-$(openssl dgst -sha512 -binary "$file" | base64 -w0)"
  if [ "$got" != "$want" ]; then
    echo "$name@$version has integrity $got, expected $want; refusing to use it" >&2
    exit 1
  fi
  tarballs+=("./$file")
done
npm install --silent --no-save --no-audit --no-fund --offline --prefix "$tmp" "${tarballs[@]}"
cp "$here/gen_mls_vectors.mjs" "$tmp/gen.mjs"

node "$tmp/gen.mjs" "$out"
FENRA_MLS_DUMP="$tmp/ours" "$build/edge/edge_tests" \
  --gtest_filter='*IndependentImplementationFollowsOurs*:*MemberKeyPackageIsReadByTheIndependent*' \
  >/dev/null
/usr/bin/python3 - "$tmp/ours" >"$tmp/ours.json" <<'PY'
import json, sys
dump = {str(s): json.load(open(f"{sys.argv[1]}.{s}")) for s in (3, 77)}
dump["member_key_package"] = json.load(open(f"{sys.argv[1]}.kp"))["key_package"]
print(json.dumps(dump))
PY
node "$tmp/gen.mjs" "$out" "$tmp/ours.json"
