#!/usr/bin/env bash
# The README's worked example for pellwick-release, and its refusals.
set -u
tool=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail=0
expect() { # expect <exit status> <first output line> <command...>
    local want_status=$1 want_line=$2
    shift 2
    local out status
    out=$("$@" 2>&1)
    status=$?
    if [ "$status" != "$want_status" ] || [ "$(printf '%s\n' "$out" | head -n 1)" != "$want_line" ]; then
        echo "FAIL: $* -> status $status, output:"; printf '%s\n' "$out"
        echo "      wanted status $want_status and '$want_line'"
        fail=1
    fi
}

minisign -G -W -p release.pub -s release.key >/dev/null
mkdir -p pellwick && echo 'the new program' >pellwick/pellwick
tar -czf pellwick-0.2.1.tar.gz pellwick
minisign -S -s release.key -m pellwick-0.2.1.tar.gz -t "version:0.2.1" >/dev/null

"$tool" manifest --version 0.2.1 --url https://download.example.com/pellwick-0.2.1.tar.gz \
    --signature pellwick-0.2.1.tar.gz.minisig --notes "Faster start" >latest.json || fail=1
expect 0 "due 0.2.1" "$tool" verify --pubkey release.pub --manifest latest.json \
    --package pellwick-0.2.1.tar.gz
# The key as the build setting carries it.
expect 0 "due 0.2.1" "$tool" verify --pubkey "$(base64 -w0 release.pub)" \
    --manifest latest.json --package pellwick-0.2.1.tar.gz
expect 1 "not due" "$tool" verify --pubkey release.pub --manifest latest.json \
    --package pellwick-0.2.1.tar.gz --running 0.2.1
expect 1 "not due" "$tool" verify --pubkey release.pub --manifest latest.json \
    --package pellwick-0.2.1.tar.gz --running 1.0.0

cp pellwick-0.2.1.tar.gz changed.tar.gz && printf x >>changed.tar.gz
expect 2 "failed: the package signature does not verify" "$tool" verify --pubkey release.pub \
    --manifest latest.json --package changed.tar.gz
minisign -G -W -p other.pub -s other.key >/dev/null
expect 2 "failed: the signature was made with another key" "$tool" verify --pubkey other.pub \
    --manifest latest.json --package pellwick-0.2.1.tar.gz

# Signed for another version than announced; then without any version.
minisign -S -s release.key -m pellwick-0.2.1.tar.gz -x wrong.minisig -t "version:0.2.2" >/dev/null
"$tool" manifest --version 0.2.1 --url https://download.example.com/p.tar.gz \
    --signature wrong.minisig >wrong.json || fail=1
expect 2 "failed: the signature is for version 0.2.2, not 0.2.1" "$tool" verify \
    --pubkey release.pub --manifest wrong.json --package pellwick-0.2.1.tar.gz
minisign -S -s release.key -m pellwick-0.2.1.tar.gz -x bare.minisig -t "plain" >/dev/null
"$tool" manifest --version v0.2.1 --url https://download.example.com/p.tar.gz \
    --signature bare.minisig >bare.json || fail=1
expect 2 "failed: the signature names no version" "$tool" verify --pubkey release.pub \
    --manifest bare.json --package pellwick-0.2.1.tar.gz
expect 0 "due 0.2.1" "$tool" verify --pubkey release.pub --manifest bare.json \
    --package pellwick-0.2.1.tar.gz --allow-unsigned-version

# The per-platform form: found under this build's second key, not for another platform.
arch=$(uname -m)
"$tool" manifest --version 0.2.1 --url https://download.example.com/p.tar.gz \
    --signature pellwick-0.2.1.tar.gz.minisig --platform "linux-$arch" \
    --pub-date 2026-12-19T08:00:00Z >platforms.json || fail=1
expect 0 "due 0.2.1" "$tool" verify --pubkey release.pub --manifest platforms.json \
    --package pellwick-0.2.1.tar.gz
expect 2 "failed: the manifest has no package for darwin-x86_64-app" "$tool" verify \
    --pubkey release.pub --manifest platforms.json --package pellwick-0.2.1.tar.gz \
    --platform darwin-x86_64-app
if ! grep -q '"pub_date": "2026-12-19T08:00:00Z"' platforms.json ||
    ! grep -q "\"platforms\": {\$" platforms.json || ! grep -q "\"linux-$arch\": {\$" platforms.json; then
    echo "FAIL: the per-platform manifest:"; cat platforms.json; fail=1
fi

# What the tool refuses to write.
expect 2 "pellwick-release: --version is not a semantic version: 0.2" "$tool" manifest \
    --version 0.2 --url https://d.example/p --signature pellwick-0.2.1.tar.gz.minisig
expect 2 "pellwick-release: --pub-date is not an RFC 3339 time: yesterday" "$tool" manifest \
    --version 0.2.1 --url https://d.example/p --signature pellwick-0.2.1.tar.gz.minisig \
    --pub-date yesterday
expect 2 "pellwick-release: --url is not an absolute URL: p.tar.gz" "$tool" manifest \
    --version 0.2.1 --url p.tar.gz --signature pellwick-0.2.1.tar.gz.minisig
expect 2 "failed: the manifest is not JSON" "$tool" verify --pubkey release.pub \
    --manifest release.key --package pellwick-0.2.1.tar.gz
expect 64 "pellwick-release: unexpected or incomplete option --bogus" "$tool" verify --bogus x
exit $fail
