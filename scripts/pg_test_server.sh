#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests and the bench: a cluster made by initdb in a new
# temporary folder, listening only on a Unix socket in that folder (no TCP port), run as
# `nobody` when this script runs as root (the server refuses to run as root).
#
#   pg_test_server.sh start INFO [--durable]   make and start a cluster; INFO gets its address
#   pg_test_server.sh halt INFO                stop the server, keep the cluster
#   pg_test_server.sh resume INFO              start it again
#   pg_test_server.sh stop INFO                stop the server and remove everything
#
# INFO is a file of KEY=VALUE lines: PGHOST (the socket folder), PGPORT, DATA, RUNAS. Roles:
# `postgres` (superuser, trusted), `emisor` (trusted, may create databases) and `con_clave`
# (password "clave-de-prueba-7Qx", checked with SCRAM), for the tests that need a password.
# Without --durable the cluster skips fsync (test speed; only a crash of the test machine
# itself could lose a commit). `stop` of a missing INFO does nothing.
set -euo pipefail

action=${1:?action}
info=${2:?info file}
durable=${3:-}

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$bindir" ] || [ ! -x "$bindir/pg_ctl" ]; then
    echo "PostgreSQL server not installed (Debian package postgresql; scripts/setup.sh)" >&2
    exit 1
fi

as_server() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u nobody -- "$@"
    else
        "$@"
    fi
}

read_info() {
    # shellcheck disable=SC1090
    . "$info"
}

case "$action" in
start)
    if [ -f "$info" ]; then
        "$0" stop "$info"
    fi
    dir=$(mktemp -d /tmp/quenfa-pg.XXXXXX)
    if [ "$(id -u)" -eq 0 ]; then
        chown nobody: "$dir"
    fi
    # Written first, so that `stop` finds the folder whatever fails below.
    printf 'PGHOST=%s\nPGPORT=5432\nDATA=%s\nRUNAS=%s\n' "$dir" "$dir/data" \
        "$([ "$(id -u)" -eq 0 ] && echo nobody || id -un)" >"$info"
    (cd "$dir" && as_server "$bindir/initdb" -D "$dir/data" -U postgres --auth-local=trust \
        --encoding=UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1) || {
        cat "$dir/initdb.log" >&2
        exit 1
    }
    cat >"$dir/data/pg_hba.conf" <<'EOF'
local all postgres trust
local all emisor trust
local all all scram-sha-256
EOF
    options="-c listen_addresses='' -c unix_socket_directories='$dir' -c port=5432"
    options+=" -c max_connections=60 -c shared_buffers=16MB"
    if [ "$durable" != "--durable" ]; then
        # synchronous_commit=off as a carelessly tuned server may have it: the program asks for
        # durable commits on its own connections, and the test that stops the server with
        # -m immediate in the middle of a run shows that it does.
        options+=" -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
    fi
    echo "OPTIONS=\"$options\"" >>"$info"
    (cd "$dir" && as_server "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "$options" start >/dev/null) || {
        cat "$dir/server.log" >&2
        exit 1
    }
    "$bindir/psql" -X -q -h "$dir" -p 5432 -U postgres -d postgres -v ON_ERROR_STOP=1 <<'EOF'
CREATE ROLE emisor LOGIN CREATEDB;
CREATE ROLE con_clave LOGIN PASSWORD 'clave-de-prueba-7Qx';
EOF
    ;;
halt)
    read_info
    (cd "$PGHOST" && as_server "$bindir/pg_ctl" -D "$DATA" -m immediate -w stop >/dev/null)
    ;;
resume)
    read_info
    (cd "$PGHOST" && as_server "$bindir/pg_ctl" -D "$DATA" -l "$PGHOST/server.log" -w -t 60 \
        -o "$OPTIONS" start >/dev/null)
    ;;
stop)
    [ -f "$info" ] || exit 0
    read_info
    if [ -n "${DATA:-}" ] && [ -f "$DATA/postmaster.pid" ]; then
        (cd "$PGHOST" && as_server "$bindir/pg_ctl" -D "$DATA" -m immediate -w stop \
            >/dev/null 2>&1) || true
    fi
    case "${PGHOST:-}" in
    /tmp/quenfa-pg.*) rm -rf "$PGHOST" ;;
    esac
    rm -f "$info"
    ;;
*)
    echo "usage: $0 start|halt|resume|stop INFO [--durable]" >&2
    exit 2
    ;;
esac
