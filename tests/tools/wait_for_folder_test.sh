#!/usr/bin/env bash
# scripts/wait-for-folder, which keeps scripts/run's servers up: it waits while a program of the
# installed folder runs, also one in a session of its own as "Restart" starts it, and not for a
# program of another folder.
set -u
waiter=$(realpath "$1")
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
fail=0
# Folders named like patterns, whose programs are copies of sleep.
for folder in "Pellwick [1]" "Pellwick 1" other; do
    mkdir -p "$work/$folder" && cp "$(command -v sleep)" "$work/$folder/pellwick"
done
program="$work/Pellwick [1]/pellwick"

# ends_within <seconds> <waiter pid>
ends_within() {
    local i
    for ((i = 0; i < $1 * 10; i++)); do
        kill -0 "$2" 2>/dev/null || return 0
        sleep 0.1
    done
    return 1
}

# Nothing of the folder runs (the other folders' programs do): it returns at once.
"$work/Pellwick 1/pellwick" 30 & pids+=($!)
"$work/other/pellwick" 30 & pids+=($!)
"$waiter" "$program" 2>"$work/none.err" & w=$!
ends_within 3 $w || { echo "FAIL: it waited with no program of the folder running"; fail=1; }
[ -s "$work/none.err" ] && { echo "FAIL: it said:"; cat "$work/none.err"; fail=1; }

# The restarted program: another session, not a child of whoever waits.
setsid "$program" 30 & started=$!
pids+=("$started")
sleep 0.3
"$waiter" "$program" 2>"$work/restart.err" & w=$!
if ends_within 2 $w; then
    echo "FAIL: it returned while the restarted program runs"; fail=1
fi
grep -q "^run: the program runs again (pid [0-9]*); the servers stay up until it ends$" \
    "$work/restart.err" || { echo "FAIL: it said:"; cat "$work/restart.err"; fail=1; }
kill "$started"
ends_within 3 $w || { echo "FAIL: it still waits after the program ended"; fail=1; }
exit $fail
