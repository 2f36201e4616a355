#!/usr/bin/env bash
# A second devsite or update server on a port that one already serves must not share it (and
# take half its requests): it says which port is in use and exits with a failure.
set -u
devsite=$1 update_server=$2
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
fail=0
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 \
    -keyout "$work/server.key" -out "$work/server.pem" >/dev/null 2>&1 || { echo "FAIL: openssl"; exit 1; }
mkdir "$work/root"

# start <log> <command...>: the first server, on a free port, which it sets in $port.
start() {
    local log=$1 i
    shift
    "$@" --port 0 >"$log" 2>&1 &
    pids+=($!)
    for ((i = 0; i < 100; i++)); do
        if grep -q ' listening on ' "$log"; then
            port=$(sed -n 's/.* listening on [a-z]*:\/\/[^:]*:\([0-9]*\).*/\1/p' "$log" | head -n 1)
            return 0
        fi
        sleep 0.1
    done
    echo "FAIL: $* did not start:" >&2; cat "$log" >&2
    return 1
}
# second <name> <port> <command...>: the same server again on that port.
second() {
    local name=$1 port=$2 status
    shift 2
    timeout 10 "$@" --port "$port" >"$work/$name.out" 2>"$work/$name.err"
    status=$?
    if [ "$status" = 0 ] || [ "$status" = 124 ] || grep -q 'listening' "$work/$name.out" ||
        ! grep -q "cannot listen on 127.0.0.1:$port (is port $port in use?)" "$work/$name.err"; then
        echo "FAIL: a second $name on port $port: status $status"
        cat "$work/$name.out" "$work/$name.err"
        fail=1
    fi
}

start "$work/devsite.log" "$devsite" || exit 1
second devsite "$port" "$devsite"
u=("$update_server" --cert "$work/server.pem" --key "$work/server.key" --root "$work/root")
start "$work/update.log" "${u[@]}" || exit 1
second update-server "$port" "${u[@]}"
exit $fail
