#!/usr/bin/env bash
# A release build must refuse to configure without a real update public key.
set -u
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

configure() {
    cmake -S "$src" -B "$work/build-$1" -G Ninja -DPELLWICK_PROFILE=release -DPELLWICK_GTK=OFF \
        -DPELLWICK_TESTS=OFF "-DPELLWICK_UPDATE_PUBKEY=$2" >"$work/log-$1" 2>&1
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
if ! configure real "$(base64 -w0 "$work/k.pub")"; then
    echo "FAIL: release refused a real key:"; cat "$work/log-real"; fail=1
fi
exit $fail
