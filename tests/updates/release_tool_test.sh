#!/usr/bin/env bash
# pellwick-release as a maker runs it (the README's worked example), and a table of arguments and
# outcomes: it must accept exactly the releases the program installs, on the platform it names.
set -u
tool=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail=0
# expect <exit status> <glob for the first output line> <command...>
expect() {
    local want_status=$1 want_line=$2
    shift 2
    local out status
    out=$("$@" 2>&1)
    status=$?
    # shellcheck disable=SC2053
    if [ "$status" != "$want_status" ] || [[ $(printf '%s\n' "$out" | head -n 1) != $want_line ]]; then
        echo "FAIL: $* -> status $status, output:"; printf '%s\n' "$out"
        echo "      wanted status $want_status and '$want_line'"
        fail=1
    fi
}
# A manifest as another tool might write it, for what verify must refuse by itself.
by_hand() { # by_hand <version> <platform key> <url> <.minisig>
    printf '{"version": "%s", "platforms": {"%s": {"url": "%s", "signature": "%s"}}}\n' \
        "$1" "$2" "$3" "$(base64 -w0 "$4")"
}
sign() { # sign <file> <version> [key]
    minisign -S -s "${3:-release.key}" -m "$1" -x "$1.minisig" -t "version:$2" >/dev/null
}

minisign -G -W -p release.pub -s release.key >/dev/null
minisign -G -W -p other.pub -s other.key >/dev/null
mkdir -p pellwick && echo 'the new program' >pellwick/pellwick
tar -czf pellwick-0.2.1.tar.gz pellwick
sign pellwick-0.2.1.tar.gz 0.2.1
url=https://download.example.com/pellwick-0.2.1.tar.gz

# The worked example: the single-package form.
"$tool" manifest --version 0.2.1 --url $url --signature pellwick-0.2.1.tar.gz.minisig \
    --notes "Faster start" >latest.json || fail=1
expect 0 "due 0.2.1" "$tool" verify --pubkey release.pub --manifest latest.json \
    --package pellwick-0.2.1.tar.gz
expect 0 "due 0.2.1" "$tool" verify --pubkey "$(base64 -w0 release.pub)" \
    --manifest latest.json --package pellwick-0.2.1.tar.gz

# verify checks the signature and the signed version whatever the versions; "not due" only
# for a release that verifies.
head -c 4096 /dev/urandom >random.tar.gz
cp pellwick-0.2.1.tar.gz changed.tar.gz && printf x >>changed.tar.gz
minisign -S -s release.key -m pellwick-0.2.1.tar.gz -x bare.minisig -t "plain" >/dev/null
cp pellwick-0.2.1.tar.gz same.tar.gz && sign same.tar.gz 0.2.0
"$tool" manifest --version 0.2.0 --url $url --signature same.tar.gz.minisig >same.json || fail=1
by_hand 0.2.1 linux-x86_64 $url bare.minisig >bare.json
cp pellwick-0.2.1.tar.gz wrong.tar.gz && sign wrong.tar.gz 0.2.2
by_hand 0.2.1 "linux-$(uname -m)" $url wrong.tar.gz.minisig >wrong.json
by_hand 0.2.1 "linux-$(uname -m)" http://download.example.com/p.tar.gz \
    pellwick-0.2.1.tar.gz.minisig >http.json
v=(verify --pubkey release.pub)
expect 1 "not due: 0.2.1 verifies but is not newer than 0.2.1 *" "$tool" "${v[@]}" \
    --manifest latest.json --package pellwick-0.2.1.tar.gz --running 0.2.1
expect 1 "not due: 0.2.1 verifies *" "$tool" "${v[@]}" --manifest latest.json \
    --package pellwick-0.2.1.tar.gz --running 1.0.0
# Right after packaging, the tool's own build is the release's version.
expect 1 "not due: 0.2.0 verifies *" "$tool" "${v[@]}" --manifest same.json --package same.tar.gz
expect 2 "failed: the package signature does not verify" "$tool" "${v[@]}" --manifest same.json \
    --package random.tar.gz
expect 2 "failed: the package signature does not verify" "$tool" "${v[@]}" \
    --manifest latest.json --package changed.tar.gz --running 0.2.1
expect 2 "failed: the package signature does not verify" "$tool" "${v[@]}" \
    --manifest latest.json --package changed.tar.gz
expect 2 "failed: the signature was made with another key" "$tool" verify --pubkey other.pub \
    --manifest latest.json --package pellwick-0.2.1.tar.gz --running 9.0.0
expect 2 "failed: the signature is for version 0.2.2, not 0.2.1" "$tool" "${v[@]}" \
    --manifest wrong.json --package pellwick-0.2.1.tar.gz --running 0.2.1
expect 2 "failed: the signature names no version" "$tool" "${v[@]}" --manifest bare.json \
    --package pellwick-0.2.1.tar.gz --platform linux-x86_64
expect 0 "due 0.2.1" "$tool" "${v[@]}" --manifest bare.json --package pellwick-0.2.1.tar.gz \
    --platform linux-x86_64 --allow-unsigned-version
expect 2 "failed: the package URL http://download.example.com/p.tar.gz is not an https URL*" \
    "$tool" "${v[@]}" --manifest http.json --package pellwick-0.2.1.tar.gz
expect 2 "failed: --pubkey nosuch.pub is neither a readable file nor base64 text*" "$tool" \
    verify --pubkey nosuch.pub --manifest latest.json --package pellwick-0.2.1.tar.gz
expect 2 "failed: cannot read the package nosuch.tar.gz" "$tool" "${v[@]}" \
    --manifest latest.json --package nosuch.tar.gz
expect 2 "failed: the manifest is not JSON" "$tool" "${v[@]}" --manifest release.key \
    --package pellwick-0.2.1.tar.gz
expect 0 "due 0.2.1" "$tool" "${v[@]}" --manifest latest.json --package pellwick-0.2.1.tar.gz \
    --running v0.2.0

# One feed, two platforms: each platform's build takes only its own package.
printf 'an arm build\n' >pellwick/pellwick
tar -czf arm.tar.gz pellwick && sign arm.tar.gz 0.2.1
"$tool" manifest --version 0.2.1 --url https://d.example/x86.tar.gz \
    --signature pellwick-0.2.1.tar.gz.minisig --platform linux-x86_64-folder \
    --pub-date 2026-12-19T08:00:00Z --notes "Faster start" >x86.json || fail=1
"$tool" manifest --version v0.2.1 --url https://d.example/arm.tar.gz --signature arm.tar.gz.minisig \
    --platform linux-aarch64-folder --merge x86.json >feed.json || fail=1
for row in "linux-x86_64-folder pellwick-0.2.1.tar.gz 0 due 0.2.1" \
    "linux-aarch64-folder arm.tar.gz 0 due 0.2.1" \
    "linux-aarch64-folder pellwick-0.2.1.tar.gz 2 failed: the package signature does not verify" \
    "linux-x86_64-folder arm.tar.gz 2 failed: the package signature does not verify" \
    "linux-aarch64 arm.tar.gz 2 failed: the manifest has no package for linux-aarch64" \
    "darwin-x86_64-app pellwick-0.2.1.tar.gz 2 failed: the manifest has no package for darwin-x86_64-app"; do
    read -r key package status line <<<"$row"
    expect "$status" "$line" "$tool" "${v[@]}" --manifest feed.json --package "$package" \
        --platform "$key" --running 0.2.0
done
if ! grep -q '"pub_date": "2026-12-19T08:00:00Z"' feed.json || ! grep -q '"notes": "Faster start"' feed.json ||
    grep -q '^  "url"' feed.json; then
    echo "FAIL: the merged manifest:"; cat feed.json; fail=1
fi
# This build's own platform, by default.
expect 0 "due 0.2.1" "$tool" "${v[@]}" --manifest feed.json --package "$([ "$(uname -m)" = x86_64 ] &&
    echo pellwick-0.2.1.tar.gz || echo arm.tar.gz)"

# What manifest refuses to write (exit 2), and arguments it cannot use (exit 64).
m=(manifest --url https://d.example/p)
s=(--signature pellwick-0.2.1.tar.gz.minisig)
expect 2 "pellwick-release: --version is not a semantic version: 0.2 (write it as 0.2.1)" \
    "$tool" "${m[@]}" "${s[@]}" --version 0.2
expect 2 "pellwick-release: --pub-date is not an RFC 3339 time: yesterday*" "$tool" "${m[@]}" \
    "${s[@]}" --version 0.2.1 --pub-date yesterday
expect 2 "pellwick-release: --url is not an absolute URL: p.tar.gz" "$tool" manifest --url p.tar.gz \
    "${s[@]}" --version 0.2.1
expect 2 "pellwick-release: --url is not an https URL: the program downloads*: http://d.example/p" \
    "$tool" manifest --url http://d.example/p "${s[@]}" --version 0.2.1
expect 2 "pellwick-release: pellwick-0.2.1.tar.gz.minisig: the signature is for version 0.2.1, not 0.2.2 (sign it with minisign -t \"version:0.2.2\")" \
    "$tool" "${m[@]}" "${s[@]}" --version 0.2.2
expect 2 "pellwick-release: bare.minisig: the signature names no version*" "$tool" "${m[@]}" \
    --signature bare.minisig --version 0.2.1
expect 2 "pellwick-release: cannot read the signature file nosuch.minisig" "$tool" "${m[@]}" \
    --signature nosuch.minisig --version 0.2.1
expect 2 "pellwick-release: --platform is not a target key such as linux-x86_64-folder: linux" \
    "$tool" "${m[@]}" "${s[@]}" --version 0.2.1 --platform linux
expect 2 "pellwick-release: --version 0.2.2 differs from the version 0.2.1 of x86.json*" "$tool" \
    "${m[@]}" --signature wrong.tar.gz.minisig --version 0.2.2 --platform linux-aarch64-folder \
    --merge x86.json
expect 2 "pellwick-release: latest.json is the single-package form*" "$tool" "${m[@]}" "${s[@]}" \
    --version 0.2.1 --platform linux-aarch64-folder --merge latest.json
expect 2 "pellwick-release: --merge needs --platform*" "$tool" "${m[@]}" "${s[@]}" --version 0.2.1 \
    --merge x86.json
expect 2 "pellwick-release: wrong.json, platform linux-$(uname -m): the signature is for version 0.2.2, not 0.2.1*" \
    "$tool" "${m[@]}" "${s[@]}" --version 0.2.1 --platform linux-aarch64-folder --merge wrong.json
expect 64 "pellwick-release: --version needs a value" "$tool" "${m[@]}" "${s[@]}" --version
expect 64 "pellwick-release: --url is required" "$tool" manifest "${s[@]}" --version 0.2.1
expect 64 "pellwick-release: unknown option --bogus for verify" "$tool" verify --bogus x
expect 64 "pellwick-release: --running is given twice" "$tool" "${v[@]}" --running 1.0.0 --running 1.0.0
expect 64 "pellwick-release: unknown command publish" "$tool" publish

# A staged release: the manifest names its share of installations, which rollout raises or halts
# in place, keeping everything else; what the program would not read is refused and changes
# nothing.
"$tool" manifest --version 0.2.1 --url $url --signature pellwick-0.2.1.tar.gz.minisig \
    --notes "Faster start" --rollout 10 >staged.json || fail=1
grep -q '"rollout": {' staged.json && grep -q '"percent": 10' staged.json ||
    { echo "FAIL: the staged manifest:"; cat staged.json; fail=1; }
expect 0 "staged.json offers 0.2.1 to 50% of installations" "$tool" rollout staged.json 50
grep -q '"percent": 50' staged.json && grep -q '"notes": "Faster start"' staged.json ||
    { echo "FAIL: the raised manifest:"; cat staged.json; fail=1; }
expect 0 "due 0.2.1" "$tool" verify --pubkey release.pub --manifest staged.json \
    --package pellwick-0.2.1.tar.gz
expect 0 "staged.json offers 0.2.1 to 0% of installations" "$tool" rollout staged.json 0
cp staged.json halted.json
for percent in 101 -1 10.5 ten ""; do
    expect 2 "pellwick-release: the percent is not a whole number from 0 to 100: $percent" \
        "$tool" rollout staged.json "$percent"
done
cmp -s staged.json halted.json || { echo "FAIL: a refused rollout changed the manifest"; fail=1; }
echo '{"version": "0.2.1"}' >broken.json
expect 2 "pellwick-release: broken.json: *" "$tool" rollout broken.json 20
expect 2 "pellwick-release: --rollout is not a whole percent from 0 to 100: 200" "$tool" manifest \
    --version 0.2.1 --url $url --signature pellwick-0.2.1.tar.gz.minisig --rollout 200
expect 64 "pellwick-release: rollout takes a manifest and a percent" "$tool" rollout staged.json
exit $fail
