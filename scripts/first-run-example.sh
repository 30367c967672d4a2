#!/usr/bin/env bash
# A node's first run, end to end, with curl: start a node on a fresh home, make the owner's
# federation identity, claim the node with it, sign in, keep a file and read it back, and look
# at the node's state. Usage: scripts/first-run-example.sh HOME
#
# FENRA_API names the node's API (default http://127.0.0.1:4243, the read API of the default
# listen address); FENRA_NODE the command that serves a node (default scripts/node, which builds
# first). The node keeps running when the script ends; its console goes to HOME/console.log and
# its process id to HOME/node.pid.
set -euo pipefail
H=${1:?usage: first-run-example.sh HOME}
API=${FENRA_API:-http://127.0.0.1:4243}
NODE=${FENRA_NODE:-$(cd "$(dirname "$0")" && pwd)/node}
OWNER=${FENRA_OWNER:-owner}
PASSWORD=${FENRA_OWNER_PASSWORD:-change me, please}
json() { python3 -c 'import json, sys; v = json.load(sys.stdin)
for k in sys.argv[1:]: v = v[k]
print(v)' "$@"; }

# 1. Start the node on its home and wait until it answers.
mkdir -p "$H"
"$NODE" --home "$H" >"$H/console.log" 2>&1 &
NODE_PID=$!
echo "$NODE_PID" >"$H/node.pid"
until curl -sf "$API/health" >/dev/null; do
  kill -0 "$NODE_PID" 2>/dev/null || { cat "$H/console.log" >&2; exit 1; }
  sleep 0.5
done

# 2. Read the one-time claim PIN (also on the console banner) and the node's NodeCode.
PIN=$(cat "$H/claim_pin")
CODE=$(curl -sf "$API/v1/federation/node-code" | json code)

# 3. Make the owner's federation identity on this node (sealed in the home's key store).
curl -sf -X POST "$API/v1/self/identity" -H 'content-type: application/json' \
  -d '{"label": "'"$OWNER"'"}' | json key_id

# 4. Claim the node: the identity signs the owner-binding; the PIN proves you are at the node.
curl -sf -X POST "$API/v1/setup/claim-remote" -H 'content-type: application/json' \
  -d '{"node_code": "'"$CODE"'", "claim_pin": "'"$PIN"'", "cohort_scope": "self",
       "owner_username": "'"$OWNER"'", "owner_password": "'"$PASSWORD"'"}' | json role

# 5. Sign in as the owner.
TOKEN=$(curl -sf -X POST "$API/v1/auth/login" -H 'content-type: application/json' \
  -d '{"username": "'"$OWNER"'", "password": "'"$PASSWORD"'"}' | json access_token)

# 6. Keep a file, then read it back.
echo "hello from my first node" >"$H/hello.txt"
FILE=$(curl -sf -X POST "$API/v1/files" -H "authorization: Bearer $TOKEN" \
  -F cohort=self -F "size=$(wc -c <"$H/hello.txt")" -F "file=@$H/hello.txt" | json attestation_id)
curl -sf "$API/v1/files/$FILE?raw=1" -H "authorization: Bearer $TOKEN" -o "$H/hello.back.txt"
cmp "$H/hello.txt" "$H/hello.back.txt" && echo "file read back: $FILE"

# 7. The node's state: its signals (data.node) and the operator view over them (data); green or
# yellow is well, unknown is what nothing has exercised yet, red names what to look at.
curl -sf "$API/v1/node/state" -H "authorization: Bearer $TOKEN" >"$H/node-state.json"
NODE_BAND=$(json data node band <"$H/node-state.json")
VIEW_BAND=$(json data band <"$H/node-state.json")
echo "node state: $NODE_BAND (operator view: $VIEW_BAND)"
echo "the node runs as process $NODE_PID (stop it with: kill \$(cat $H/node.pid))"
[ "$NODE_BAND" != red ] && [ "$VIEW_BAND" != red ]
