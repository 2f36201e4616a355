#!/usr/bin/env bash
# scripts/package as a maker runs it: a table of arguments and outcomes. Refusals come before any
# build and leave nothing behind; the releases it makes are per platform, of the version each run
# names, dated by the last commit, and merged into one feed that each platform reads for itself.
# The release builds share one build folder that outlives the run ($3, default $2/build; the keys
# are kept in $2), so a later run only rebuilds what a version or key changes. The tree under test
# may have uncommitted changes, so its releases are made with --allow-modified; a committed copy
# of it ($2/source, built beside as $3 is beside the tree) shows the clean-tree rule.
set -u
src=$(realpath "$1")
keep=$(realpath -m "$2")
build=$(realpath -m "${3:-$keep/build}")
devsite=${4:+$(realpath "$4")}
mkdir -p "$keep/keys"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tool=$build/tools/pellwick-release/pellwick-release
arch=$(uname -m)
other_arch=aarch64 && [ "$arch" = aarch64 ] && other_arch=x86_64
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

# Every release build compiles through one ccache, so the copy's build reuses the tree's objects.
if command -v ccache >/dev/null && [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    export CCACHE_DIR=${CCACHE_DIR:-$keep/ccache}
fi

# package <name> <exit status> <glob for the last line of standard error> <arguments...>
# Runs $tree/scripts/package (default: the tree under test) into $out_dir (default out-<name>);
# stdout goes to <name>.out, stdin comes from $stdin.
package() {
    local name=$1 want_status=$2 want_line=$3 status tree=${tree:-$src}
    shift 3
    CCACHE_BASEDIR=$tree PELLWICK_PACKAGE_JOBS=${PELLWICK_PACKAGE_JOBS:-4} "$tree/scripts/package" \
        --out "${out_dir:-out-$name}" "$@" >"$name.out" 2>"$name.err" <"${stdin:-/dev/null}"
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

# unchanged <folder> <listing made before>: what a refusal must leave.
listing() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
unchanged() {
    if [ "$(listing "$1")" != "$2" ]; then
        echo "FAIL: a refusal changed $1:"; ls -la "$1"; fail=1
    fi
}

# A key's id as minisign shows it, in its public key file's comment.
key_id() { head -n 1 "$k/$1.pub" | awk '{print $NF}'; }

# Refused before anything is built: the build folder is never made.
r=(--secret-key "$k/release.key" --build-dir "$work/never" --allow-modified)
for row in "no-value|package: --version needs a value (see the top of scripts/package)|${r[*]} --version" \
    "bad-version|package: the version must be a semantic version such as 0.2.1, not '0.2'|${r[*]} --version 0.2" \
    "unknown|package: unknown option --bogus (see the top of scripts/package)|${r[*]} --bogus" \
    "no-key|package: --secret-key FILE is required*|--build-dir $work/never" \
    "missing-key|package: cannot read the secret key $work/nosuch.key|--secret-key nosuch.key --build-dir $work/never" \
    "not-a-key|package: $k/release.pub is not a minisign secret key*|--secret-key $k/release.pub --build-dir $work/never --allow-modified" \
    "bad-platform|package: --platform must be linux-x86_64-folder or linux-aarch64-folder, not 'linux-$arch'|${r[*]} --platform linux-$arch" \
    "bad-platforms|package: --platforms lists linux-x86_64-folder and linux-aarch64-folder, not 'darwin-x86_64-app'|${r[*]} --platforms linux-$arch-folder,darwin-x86_64-app" \
    "missing-pub|package: cannot read the public key $work/nosuch.pub|${r[*]} --public-key nosuch.pub" \
    "other-pub|package: the secret key $k/release.key (id $(key_id release)) and the public key $k/other.pub (id $(key_id other)) are not one pair*|${r[*]} --public-key $k/other.pub" \
    "missing-merge|package: cannot read the manifest $work/nosuch.json given to --merge|${r[*]} --merge nosuch.json" \
    "own-version|package: -DPELLWICK_VERSION is set by scripts/package*|${r[*]} -DPELLWICK_VERSION=0.3.0" \
    "bad-rollout|package: --rollout must be a whole percent from 0 to 100, not '150'|${r[*]} --rollout 150" \
    "missing-notes|package: cannot read the release notes nosuch.txt|${r[*]} --notes nosuch.txt"; do
    IFS='|' read -r name line args <<<"$row"
    # shellcheck disable=SC2086
    package "$name" 1 "$line" $args
    nothing_written "$name" "$work/never"
done

# Refused when configured: a value the program would refuse at start (it aborts on an update
# endpoint that is not https).
for row in "http-endpoint|PELLWICK_UPDATE_ENDPOINT must be an https URL*|-DPELLWICK_UPDATE_ENDPOINT=http://d.example/latest.json" \
    "bare-site|PELLWICK_SITE_ORIGIN must be an http or https origin*|-DPELLWICK_SITE_ORIGIN=app.example.com"; do
    IFS='|' read -r name message arg <<<"$row"
    package "$name" 1 "package: configuring $work/configure failed" --secret-key "$k/release.key" \
        --build-dir "$work/configure" --allow-modified "$arg"
    grep -q "$message" "$name.err" || { echo "FAIL: $name:"; cat "$name.err"; fail=1; }
    nothing_written "$name"
done

# A release at the version given (a leading "v" as the program reads it), of the platform it was
# built for (whatever uname says), with this run's settings, which it prints and records.
mkdir fake-bin
printf '#!/bin/sh\n[ "$1" = -m ] && { echo %s; exit; }\nexec %s "$@"\n' "$other_arch" "$(command -v uname)" \
    >fake-bin/uname && chmod +x fake-bin/uname
staging=(--secret-key "$k/release.key" --public-key "$k/release.pub" --build-dir "$build" --version v0.2.7
    --url-base https://d.example/linux/ --allow-modified -DPELLWICK_UPDATE_ENDPOINT=https://staging.example:3444/feed/latest.json
    -DPELLWICK_SITE_ORIGIN=http://localhost:3299)
PATH=$work/fake-bin:$PATH package first 0 "package: Pellwick 0.2.7 for linux-$arch-folder" "${staging[@]}"
first=out-first/Pellwick-0.2.7-linux-$arch.tar.gz
if [ "$(cat first.out)" != "$(printf '%s\n' "$work/$first" "$work/$first.minisig" \
    "$work/out-first/Pellwick-0.2.7-linux-$arch.release" "$work/out-first/latest.json")" ]; then
    echo "FAIL: package first printed:"; cat first.out; fail=1
fi
tree_state=clean && [ -n "$(git -C "$src" status --porcelain)" ] && tree_state=modified
settings="version 0.2.7
platform linux-$arch-folder
site-origin http://localhost:3299
update-endpoint https://staging.example:3444/feed/latest.json
application-id com.pellwick.mac
key-id $(key_id release)
profile release
commit $(git -C "$src" rev-parse HEAD)
tree $tree_state"
if [ "$(cat "out-first/Pellwick-0.2.7-linux-$arch.release")" != "$settings
platforms linux-x86_64-folder,linux-aarch64-folder
package Pellwick-0.2.7-linux-$arch.tar.gz
sha256 $(sha256sum "$first" | cut -d' ' -f1)" ] ||
    [ "$(sed -n '/^package: building/,/^package:   tree/{/^package:   /s///p}' first.err)" != "$settings" ]; then
    echo "FAIL: the first record or the settings printed:"; cat out-first/*.release first.err; fail=1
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
# The compiler may store a long literal in 16-byte pieces: a piece from the start is looked for.
binary_has() { tar -xzOf "$1" Pellwick/pellwick | grep -a -q -F "$2"; }
binary_has "$first" https://staging.example:3444/ ||
    { echo "FAIL: the first release's program lacks its update endpoint"; fail=1; }

# That staging build reaches its site: the release's program, unpacked and started on a display
# of its own with a fresh home, probes http://localhost:3299 from its start page and opens /apps
# there (the start page's policy names the build's own site origin).
if [ -n "$devsite" ] && command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null; then
    mkdir -p staged staged-home && tar -xzf "$first" -C staged
    "$devsite" --port 3299 >staging-site.log 2>&1 &
    site_pid=$!
    HOME=$work/staged-home XDG_CONFIG_HOME=$work/staged-home/.config XDG_CACHE_HOME=$work/staged-home/.cache \
        XDG_DATA_HOME=$work/staged-home/.local/share WEBKIT_DISABLE_DMABUF_RENDERER=1 \
        setsid timeout 60 xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \
        "$work/staged/Pellwick/pellwick" >staged.log 2>&1 &
    program_pid=$! # leads its own group: the display, the bus and the program go together
    for _ in $(seq 300); do
        grep -q '^GET /apps ' staging-site.log && break
        sleep 0.2
    done
    grep -q '^GET /apps ' staging-site.log ||
        { echo "FAIL: the staging build never opened its site:"; cat staging-site.log staged.log; fail=1; }
    kill -- -"$program_pid" 2>/dev/null
    kill "$site_pid" 2>/dev/null
    wait "$program_pid" "$site_pid" 2>/dev/null
fi

# Versions only move forward: in the folder holding 0.2.7, the same version with other bytes (a
# later date) and a lower version are refused, leaving the folder as it was; the same bytes again
# are already there.
before=$(listing out-first)
SOURCE_DATE_EPOCH=1 out_dir=out-first package again-other 1 \
    "package: Pellwick 0.2.7 for linux-$arch-folder is already released in $work/out-first with other bytes: bump the version*" \
    "${staging[@]}"
out_dir=out-first package lower 1 \
    "package: $work/out-first/latest.json offers 0.2.7, newer than 0.2.5: bump the version above 0.2.7*" \
    "${staging[@]}" --version 0.2.5
out_dir=out-first package mismatch 1 \
    "package: --platform linux-$other_arch-folder was asked for, but * builds for linux-$arch-folder*" \
    "${staging[@]}" --platform linux-$other_arch-folder
unchanged out-first "$before"
out_dir=out-first package again-same 0 "package: Pellwick 0.2.7 for linux-$arch-folder is already in $work/out-first" \
    "${staging[@]}"
unchanged out-first "$before"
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
    --secret-key "$k/locked.key" --public-key "$k/other.pub" --build-dir "$build" --version 0.2.7 \
    --allow-modified
nothing_written locked

# Without --version the project's version, whatever the build folder last built; the release
# profile's own feed, nothing of the first run's settings; the platforms it still lacks.
printf 'Faster start\nand a "quoted" line\n' >notes.txt
package second 0 "package: Pellwick $project_version for linux-$arch-folder" --secret-key "$k/release.key" \
    --build-dir "$build" --allow-modified --notes notes.txt --rollout 10
grep -qF '"notes": "Faster start\nand a \"quoted\" line"' out-second/latest.json &&
    grep -q '"percent": 10' out-second/latest.json ||
    { echo "FAIL: the second manifest lacks its notes or rollout:"; cat out-second/latest.json; fail=1; }
second=out-second/Pellwick-$project_version-linux-$arch.tar.gz
[ -f "$second" ] || { echo "FAIL: no $second"; ls out-second; fail=1; }
grep -q "\"url\": \"https://download.pellwick.com/download/linux/Pellwick-$project_version-linux-$arch.tar.gz\"" \
    out-second/latest.json && ! grep -q staging.example out-second/latest.json ||
    { echo "FAIL: the second manifest:"; cat out-second/latest.json; fail=1; }
! binary_has "$second" staging.example && binary_has "$second" https://download.pellwick.com/download/linux/ &&
    grep -qx "update-endpoint https://download.pellwick.com/download/linux/latest.json" out-second/*.release ||
    { echo "FAIL: the second release kept the first run's update endpoint"; cat out-second/*.release; fail=1; }
grep -qx "package: latest.json still lacks linux-$other_arch-folder: package there with --merge $work/out-second/latest.json, then upload that latest.json" \
    second.err || { echo "FAIL: second did not name the missing platform:"; cat second.err; fail=1; }

# One feed for two platforms: another machine's aarch64 release of the same version, merged.
mkdir -p Pellwick && echo 'an arm build' >Pellwick/pellwick && tar -czf arm.tar.gz Pellwick
minisign -S -s "$k/release.key" -m arm.tar.gz -t "version:$project_version" >/dev/null
"$tool" manifest --version "$project_version" --url https://d.example/arm.tar.gz \
    --signature arm.tar.gz.minisig --platform "linux-$other_arch-folder" >arm.json || fail=1
package merged 0 "package: Pellwick $project_version for linux-$arch-folder" --secret-key "$k/release.key" \
    --public-key "$k/release.pub" --build-dir "$build" --merge arm.json --allow-modified
grep -qx "package: latest.json offers every expected platform (linux-x86_64-folder linux-aarch64-folder)" merged.err ||
    { echo "FAIL: merged:"; cat merged.err; fail=1; }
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
    --public-key "$k/release.pub" --build-dir "$build" --version 0.2.7 --merge arm.json --allow-modified
grep -q "differs from the version $project_version" merge-other.err ||
    { echo "FAIL: merge-other:"; cat merge-other.err; fail=1; }
nothing_written merge-other

# A tree with uncommitted changes: refused, or released as modified when the maker says so.
copy=$keep/source
copy_build=$copy/$(realpath -m --relative-to="$src" "$build")
[[ $copy_build == "$copy/.."* ]] && copy_build=$copy/build-release
# Everything but the copy's build folder is copied afresh, with the tree's file times.
kept=${copy_build#"$copy"/} && kept=${kept%%/*}
mkdir -p "$copy" && find "$copy" -mindepth 1 -maxdepth 1 ! -name "$kept" -exec rm -rf {} +
git -C "$src" ls-files -z -co --exclude-standard |
    tar -C "$src" --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$copy" -xf -
git -C "$copy" init -q && git -C "$copy" add -A &&
    git -C "$copy" -c user.name=test -c user.email=test@example.com commit -q -m copy || fail=1
echo "a change" >>"$copy/README.md"
tree=$copy package dirty 1 "package: $copy has uncommitted changes (git status), so no commit names this release: commit them, or give --allow-modified*" \
    --secret-key "$k/release.key" --build-dir "$copy_build"
nothing_written dirty
tree=$copy package dirty-allowed 0 "package: Pellwick $project_version for linux-$arch-folder" \
    --secret-key "$k/release.key" --build-dir "$copy_build" --allow-modified
grep -qx "commit $(git -C "$copy" rev-parse HEAD)" out-dirty-allowed/*.release &&
    grep -qx "tree modified" out-dirty-allowed/*.release ||
    { echo "FAIL: the modified release's record:"; cat out-dirty-allowed/*.release; fail=1; }

# A release whose program cannot start (here its update engine module goes missing from the
# staged folder, as a packaging fault would leave it) fails its start check before anything is
# signed: nothing is written.
mkdir -p breaking-bin
printf '#!/bin/sh\nshift\nfor a; do case $a in */Pellwick/pellwick) rm -f "${a%%/pellwick}/lib/pellwick-update-engine.so" ;; esac; done\nexec "$@"\n' \
    >breaking-bin/timeout && chmod +x breaking-bin/timeout
PATH=$work/breaking-bin:$PATH package cannot-start 1 \
    "package: the release did not pass its start check; nothing was signed" \
    --secret-key "$k/release.key" --public-key "$k/release.pub" --build-dir "$build" --allow-modified
grep -q "update-engine failed" cannot-start.err || { echo "FAIL: cannot-start:"; cat cannot-start.err; fail=1; }
nothing_written cannot-start
exit $fail
