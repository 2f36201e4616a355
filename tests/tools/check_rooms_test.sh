#!/usr/bin/env bash
# tools/check-rooms on a small tree: the floors as they stand pass; an include of a room above,
# of the backend, of main or of a room the table does not know fails and names the file and line.
set -euo pipefail
check=$1
tree=$(mktemp -d "${TMPDIR:-/tmp}/check-rooms-XXXXXX")
trap 'rm -rf "$tree"' EXIT

plant() { # plant <file> <include>...
    mkdir -p "$tree/$(dirname "$1")"
    local file=$1
    shift
    for header in "$@"; do echo "#include \"$header\""; done >"$tree/$file"
}
plant config/app_config.h
plant src/text/utf8.h
plant src/url/url.cpp url/url.h text/utf8.h "gtest/gtest.h" "unknown.h"
plant src/menu/zoom.cpp updates/feed/semver.h updates/update_flow.h site/site.h shell/app.h
plant src/updates/install/installation.cpp updates/feed/verify.h updates/restart/rollback.h base/fd.h
plant src/main/setup.cpp menu/zoom.h window_state/store.h config/app_config.h
plant src/shell/gtk/main.cpp main/startup.h shell/gtk/gtk_app.h
"$check" "$tree" >"$tree/out" || { cat "$tree/out"; echo "FAIL: the floors as they stand"; exit 1; }

failures=0
expect_refused() { # expect_refused <file> <line> <what the report names>
    local before
    before=$(cat "$tree/$1" 2>/dev/null || true)
    mkdir -p "$tree/$(dirname "$1")"
    echo "$2" >>"$tree/$1"
    if "$check" "$tree" >"$tree/out"; then
        echo "FAIL: $1 including $2 passed"
        failures=$((failures + 1))
    elif ! grep -qF "$3" "$tree/out"; then
        echo "FAIL: $1 including $2: the report does not name '$3':"
        cat "$tree/out"
        failures=$((failures + 1))
    fi
    if [[ -n $before ]]; then printf '%s\n' "$before" >"$tree/$1"; else rm "$tree/$1"; fi
}
expect_refused src/url/url.cpp '#include "menu/menu_bar.h"' "src/url/url.cpp:5: the room 'url' includes menu/menu_bar.h"
expect_refused src/text/utf8.h '#include "url/url.h"' "src/text/utf8.h:1: the room 'text'"
expect_refused src/shell/app.h '#include "site/site.h"' "the room 'shell' includes site/site.h"
expect_refused src/base/result.h '#include "shell/app.h"' "the room 'base' includes shell/app.h"
expect_refused src/updates/check.h '#include "menu/commands.h"' "of the room 'menu' above it"
expect_refused src/policy/navigation.cpp '#include "shell/gtk/web_window.h"' "of the room 'shell/gtk' above it"
expect_refused src/alerts/alerts.cpp '#include "main/startup.h"' "of the room 'main' above it"
expect_refused src/shell/gtk/web_window.cpp '#include "main/startup.h"' "src/shell/gtk/web_window.cpp:1"
expect_refused src/site/site.h '  #  include "policy/navigation.h"' "the room 'site'"
expect_refused src/updates/feed/check.cpp '#include "updates/restart/rollback.h"' "the room 'updates/feed' includes updates/restart/rollback.h"
expect_refused src/updates/restart/rollback.cpp '#include "updates/install/installation.h"' "of the room 'updates/install' above it"
expect_refused src/updates/install/swap_helper/helper.cpp '#include "updates/update_flow.h"' "the room 'updates/install' includes updates/update_flow.h, of the room 'updates'"
expect_refused src/updates/feed/semver.h '#include "menu/menu_bar.h"' "of the room 'menu' above it"
expect_refused src/floor/clock.h '#include "text/utf8.h"' "the room 'floor' has no place"

# The repository itself holds to its floors.
"$check" "$(dirname "$0")/../.." >"$tree/out" || { cat "$tree/out"; failures=$((failures + 1)); }
exit "$failures"
