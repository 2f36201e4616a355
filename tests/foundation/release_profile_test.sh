#!/usr/bin/env bash
# A release build must refuse to configure without a real update public key.
set -u
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

configure() {
    cmake -S "$src" -B "$work/build-$1" -G Ninja -DPELLWICK_PROFILE=release -DPELLWICK_GTK=OFF \
        -DPELLWICK_TESTS=OFF "-DPELLWICK_UPDATE_PUBKEY=$2" "${@:3}" >"$work/log-$1" 2>&1
}
fail=0
expect_refused() {
    if configure "$1" "$2"; then
        echo "FAIL: release configured with $1 key"; fail=1
    elif ! grep -q "PELLWICK_UPDATE_PUBKEY" "$work/log-$1"; then
        echo "FAIL: no clear message for $1 key:"; cat "$work/log-$1"; fail=1
    fi
}

expect_refused missing ""
expect_refused short "RWQ="
# 152 base64 characters that do not decode to a key line.
expect_refused garbage "$(printf 'x%.0s' $(seq 152))"

minisign -G -W -p "$work/k.pub" -s "$work/k.key" >/dev/null
key=$(base64 -w0 "$work/k.pub")
if ! configure real "$key"; then
    echo "FAIL: release refused a real key:"; cat "$work/log-real"; fail=1
fi
# minisign drops the key id's leading zeros in the comment, so a real key may encode shorter.
short_id=$(printf 'untrusted comment: minisign public key 1A2B3C4D5E6F7\n%s\n' \
    "$(printf 'Ed\0\0\0\x1a\x2b\x3c\x4d\x5e%032d' 0 | base64 -w0)" | base64 -w0)
if ! configure short-id "$short_id"; then
    echo "FAIL: release refused a key whose id has leading zeros:"; cat "$work/log-short-id"; fail=1
fi

# The production origin is the site's fallback and a source of the start page's policy.
for origin in "http://app.example.com" "https://app.example.com/app" \
    "https://app.example.com; script-src *" ""; do
    if configure origin "$key" "-DPELLWICK_PRODUCTION_ORIGIN=$origin"; then
        echo "FAIL: release configured with production origin '$origin'"; fail=1
    elif ! grep -q "PELLWICK_PRODUCTION_ORIGIN" "$work/log-origin"; then
        echo "FAIL: no clear message for production origin '$origin':"; cat "$work/log-origin"; fail=1
    fi
    rm -rf "$work/build-origin"
done
# What the program refuses at start is refused here: it aborts on an update endpoint that is not an
# https URL, and opens the production site in place of a site origin without http(s) and a host.
# A key file is two lines.
three_lines=$(printf '%s\nextra line\n' "$(cat "$work/k.pub")" | base64 -w0)
for row in "PELLWICK_UPDATE_ENDPOINT|http://download.example.com/latest.json" \
    "PELLWICK_UPDATE_ENDPOINT|download.example.com/latest.json" \
    "PELLWICK_UPDATE_ENDPOINT|https://" \
    "PELLWICK_SITE_ORIGIN|app.example.com" \
    "PELLWICK_SITE_ORIGIN|file:///srv/site" \
    "PELLWICK_SITE_ORIGIN|https://" \
    "PELLWICK_UPDATE_PUBKEY|$three_lines"; do
    IFS='|' read -r name value <<<"$row"
    if configure setting "$key" "-D$name=$value"; then
        echo "FAIL: release configured with $name '$value'"; fail=1
    elif ! grep -q "$name" "$work/log-setting"; then
        echo "FAIL: no clear message for $name '$value':"; cat "$work/log-setting"; fail=1
    fi
    rm -rf "$work/build-setting"
done
if ! configure real "$key" "-DPELLWICK_UPDATE_ENDPOINT=https://[::1]:3443/download/linux/latest.json" \
    "-DPELLWICK_SITE_ORIGIN=http://staging.example.com:8080"; then
    echo "FAIL: release refused an IPv6 endpoint or a staging origin:"; cat "$work/log-real"; fail=1
fi

# A release trusts the system's CA store alone.
touch "$work/ca.pem"
if configure ca "$key" "-DPELLWICK_UPDATE_CA_FILE=$work/ca.pem"; then
    echo "FAIL: release configured with an extra update CA file"; fail=1
elif ! grep -q "PELLWICK_UPDATE_CA_FILE" "$work/log-ca"; then
    echo "FAIL: no clear message for an extra update CA file:"; cat "$work/log-ca"; fail=1
fi
exit $fail
