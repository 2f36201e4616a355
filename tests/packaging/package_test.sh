#!/usr/bin/env bash
# scripts/package as a maker runs it: a table of arguments and outcomes. Refusals come before any
# build and leave nothing behind; the releases it makes are per platform, of the version each run
# names, dated by the last commit, and merged into one feed that each platform reads for itself.
# The release builds share one build folder that outlives the run ($3, default $2/build; the keys
# are kept in $2), so a later run only rebuilds what a version or key changes.
set -u
src=$(realpath "$1")
keep=$(realpath -m "$2")
build=$(realpath -m "${3:-$keep/build}")
mkdir -p "$keep/keys"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tool=$build/tools/pellwick-release/pellwick-release
arch=$(uname -m)
project_version=$(sed -n 's/^project(pellwick VERSION \([^ )]*\).*/\1/p' "$src/CMakeLists.txt")
cd "$work" || exit 1
fail=0

k=$keep/keys
[ -f "$k/release.key" ] || minisign -G -W -p "$k/release.pub" -s "$k/release.key" >/dev/null
[ -f "$k/other.key" ] || minisign -G -W -p "$k/other.pub" -s "$k/other.key" >/dev/null
# A password-protected key, as minisign -G makes by default; minisign reads the password on
# standard input.
[ -f "$k/locked.key" ] ||
    printf 'secret\nsecret\n' | minisign -G -p "$k/locked.pub" -s "$k/locked.key" >/dev/null 2>&1

# package <name> <exit status> <glob for the last line of standard error> <arguments...>
# Runs scripts/package into out-<name>; stdout goes to <name>.out, stdin comes from $stdin.
package() {
    local name=$1 want_status=$2 want_line=$3 status
    shift 3
    PELLWICK_PACKAGE_JOBS=${PELLWICK_PACKAGE_JOBS:-4} "$src/scripts/package" --out "out-$name" \
        "$@" >"$name.out" 2>"$name.err" <"${stdin:-/dev/null}"
    status=$?
    # shellcheck disable=SC2053
    if [ "$status" != "$want_status" ] || [[ $(grep -v '^package: building' "$name.err" | tail -n 1) != $want_line ]]; then
        echo "FAIL: package $name ($*) -> status $status; stderr:"; cat "$name.err"
        echo "      wanted status $want_status and '$want_line'"
        fail=1
    fi
}
nothing_written() { # nothing_written <name> [build folder]
    if [ -e "out-$1" ] || { [ -n "${2:-}" ] && [ -e "$2" ]; }; then
        echo "FAIL: package $1 wrote something:"; ls -la "out-$1" "${2:-}" 2>&1; fail=1
    fi
}

# Refused before anything is built: the build folder is never made.
r=(--secret-key "$k/release.key" --build-dir "$work/never")
for row in "no-value|package: --version needs a value (see the top of scripts/package)|${r[*]} --version" \
    "bad-version|package: the version must be a semantic version such as 0.2.1, not '0.2'|${r[*]} --version 0.2" \
    "unknown|package: unknown option --bogus (see the top of scripts/package)|${r[*]} --bogus" \
    "no-key|package: --secret-key FILE is required*|--build-dir $work/never" \
    "missing-key|package: cannot read the secret key $work/nosuch.key|--secret-key nosuch.key --build-dir $work/never" \
    "not-a-key|package: $k/release.pub is not a minisign secret key*|--secret-key $k/release.pub --build-dir $work/never" \
    "missing-pub|package: cannot read the public key $work/nosuch.pub|${r[*]} --public-key nosuch.pub" \
    "other-pub|package: the secret key $k/release.key (id *) and the public key $k/other.pub (id *) are not one pair*|${r[*]} --public-key $k/other.pub" \
    "missing-merge|package: cannot read the manifest $work/nosuch.json given to --merge|${r[*]} --merge nosuch.json" \
    "own-version|package: -DPELLWICK_VERSION is set by scripts/package*|${r[*]} -DPELLWICK_VERSION=0.3.0"; do
    IFS='|' read -r name line args <<<"$row"
    # shellcheck disable=SC2086
    package "$name" 1 "$line" $args
    nothing_written "$name" "$work/never"
done

# A release at the version given (a leading "v" as the program reads it), per platform.
package first 0 "package: Pellwick 0.2.7 for linux-$arch-folder" --secret-key "$k/release.key" \
    --public-key "$k/release.pub" --build-dir "$build" --version v0.2.7 --url-base https://d.example/linux/
first=out-first/Pellwick-0.2.7-linux-$arch.tar.gz
if [ "$(cat first.out)" != "$(printf '%s\n' "$work/$first" "$work/$first.minisig" "$work/out-first/latest.json")" ]; then
    echo "FAIL: package first printed:"; cat first.out; fail=1
fi
v=(verify --pubkey "$k/release.pub" --manifest out-first/latest.json --package "$first")
expect() { # expect <exit status> <first line> <command...>
    local want_status=$1 want_line=$2 out status
    shift 2
    out=$("$@" 2>&1)
    status=$?
    if [ "$status" != "$want_status" ] || [ "$(printf '%s\n' "$out" | head -n 1)" != "$want_line" ]; then
        echo "FAIL: $* -> status $status: $out (wanted $want_status, '$want_line')"; fail=1
    fi
}
expect 0 "due 0.2.7" "$tool" "${v[@]}" --running 0.2.0
expect 2 "failed: the manifest has no package for linux-aarch64-folder" "$tool" "${v[@]}" \
    --running 0.2.0 --platform linux-aarch64-folder
expect 2 "failed: the manifest has no package for darwin-x86_64-app" "$tool" "${v[@]}" \
    --running 0.2.0 --platform darwin-x86_64-app
grep -q "\"url\": \"https://d.example/linux/Pellwick-0.2.7-linux-$arch.tar.gz\"" out-first/latest.json &&
    ! grep -q '^  "url"' out-first/latest.json ||
    { echo "FAIL: the first manifest:"; cat out-first/latest.json; fail=1; }
grep -qx "trusted comment: version:0.2.7" "$first.minisig" ||
    { echo "FAIL: the signature does not name 0.2.7"; fail=1; }
# Every entry dated by the last commit.
commit_time=$(git -C "$src" log -1 --format=%ct 2>/dev/null)
dates=$(tar --list -v --full-time -zf "$first" | awk '{print $4 "T" $5}' | sort -u)
if [ -n "$commit_time" ] && [ "$dates" != "$(date -u -d "@$commit_time" +%Y-%m-%dT%H:%M:%S)" ]; then
    echo "FAIL: tar entries dated $dates, not the commit's $(date -u -d "@$commit_time")"; fail=1
fi

# A password-protected key with another key's public half: refused after the build, and the
# output folder is never made.
printf 'secret\n' >password
stdin=password package locked 1 "package: the release does not verify, so nothing was written to $work/out-locked: the signature was made with another key" \
    --secret-key "$k/locked.key" --public-key "$k/other.pub" --build-dir "$build" --version 0.2.7
nothing_written locked

# Without --version the project's version, whatever the build folder last built; the release
# profile's own feed.
package second 0 "package: Pellwick $project_version for linux-$arch-folder" --secret-key "$k/release.key" \
    --build-dir "$build"
second=out-second/Pellwick-$project_version-linux-$arch.tar.gz
[ -f "$second" ] || { echo "FAIL: no $second"; ls out-second; fail=1; }
grep -q "\"url\": \"https://download.pellwick.com/download/linux/Pellwick-$project_version-linux-$arch.tar.gz\"" \
    out-second/latest.json || { echo "FAIL: the second manifest:"; cat out-second/latest.json; fail=1; }

# One feed for two platforms: another machine's aarch64 release of the same version, merged.
mkdir -p Pellwick && echo 'an arm build' >Pellwick/pellwick && tar -czf arm.tar.gz Pellwick
minisign -S -s "$k/release.key" -m arm.tar.gz -t "version:$project_version" >/dev/null
other_arch=aarch64 && [ "$arch" = aarch64 ] && other_arch=x86_64
"$tool" manifest --version "$project_version" --url https://d.example/arm.tar.gz \
    --signature arm.tar.gz.minisig --platform "linux-$other_arch-folder" >arm.json || fail=1
package merged 0 "package: Pellwick $project_version for linux-$arch-folder" --secret-key "$k/release.key" \
    --public-key "$k/release.pub" --build-dir "$build" --merge arm.json
feed="out-merged/latest.json"
for row in "linux-$arch-folder $second 0 due $project_version" \
    "linux-$other_arch-folder arm.tar.gz 0 due $project_version" \
    "linux-$other_arch-folder $second 2 failed: the package signature does not verify" \
    "linux-$arch-folder arm.tar.gz 2 failed: the package signature does not verify"; do
    read -r key pkg status line <<<"$row"
    expect "$status" "$line" "$tool" verify --pubkey "$k/release.pub" --manifest "$feed" \
        --package "$pkg" --platform "$key" --running 0.1.0
done
# Another version cannot join that feed.
package merge-other 1 "package: pellwick-release could not write the manifest" --secret-key "$k/release.key" \
    --public-key "$k/release.pub" --build-dir "$build" --version 0.2.7 --merge arm.json
grep -q "differs from the version $project_version" merge-other.err ||
    { echo "FAIL: merge-other:"; cat merge-other.err; fail=1; }
nothing_written merge-other
exit $fail
