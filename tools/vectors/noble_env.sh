# Sourced by the vector generators that run @noble/* as the independent implementation.
#
# Installs the pinned packages into a fresh temporary directory, named by $tmp and removed when
# the sourcing script exits, and leaves the shell in it. Each tarball's npm integrity (sha512) is
# checked before anything is installed; a mismatch ends the script.

noble_pins=(
  "@noble/post-quantum 0.8.0 sha512-9ce7fJde2iItyW7zUS4GH3d3xhOshmLs9+a7Lv1nKyNELuLs0ylq9+wT6ASuERGjac0wH0MqaNlMcCAJRDYAtw=="
  "@noble/curves 2.5.0 sha512-5PmvPl+TYtKIANX9oGbLxmwjRI2LDwO4jtu5KdHZxm+jVKpRcs8BGlBj3kZjIPkYnVMyEzEzdSXHtsuhcMuidQ=="
  "@noble/hashes 2.5.0 sha512-SJV8dKyHXdSX3YveupF9LGoP5fzCZVsB0uC9m30zc0b3/K6yElQq4VKAaCnw06yr2/sznoE7FrBBFRVtiUi7nA=="
)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
tarballs=()
for pin in "${noble_pins[@]}"; do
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
