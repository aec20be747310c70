#!/usr/bin/env bash
# Private PostgreSQL and MariaDB servers for the test suite.
#
#   scripts/db_servers.sh start    start both (reuses servers already running), write build/db/env.sh
#   scripts/db_servers.sh stop     stop both; safe when nothing runs
#   scripts/db_servers.sh status   exit 0 when both run and accept connections
#
# Each server listens on 127.0.0.1 only, on a port picked free at start (several checkouts on one
# machine may run their own at once), with its data under build/db/. The servers run as the
# `postgres` and `mysql` users when this script runs as root; when those users cannot enter the
# checkout (a clone under /root, say) the data goes to a private directory under /tmp instead,
# recorded in build/db/datadir. Tests read the connection settings from build/db/env.sh.
#
# Settings: QUILLET_DB_PASSWORD (the test user's password; generated once and kept in
# build/db/secret when unset), QUILLET_DB_WAIT (seconds to wait for a server, default 60).
set -euo pipefail
source "$(dirname "$0")/bootstrap.sh"

STATE="$ROOT/build/db"
ENV_FILE="$STATE/env.sh"
DB_USER="quillet"
DB_NAME="quillet_test"
WAIT="${QUILLET_DB_WAIT:-60}"

die() {
    echo "db_servers: $*" >&2
    exit 1
}

is_root() { [ "$(id -u)" -eq 0 ]; }

# Runs a command as the given service user when root, as oneself otherwise (the servers refuse
# to run as root, and a non-root caller owns what it starts).
as_user() {
    local user="$1"
    shift
    if is_root; then
        # From a directory the service user may enter: a checkout under /root is not one.
        (cd / && runuser -u "$user" -- "$@")
    else
        "$@"
    fi
}

owner_of() { is_root && echo "$1" || id -un; }

# The directory the servers keep their data in: build/db when both service users can enter it and
# its socket paths stay short, else a private directory under /tmp recorded in build/db/datadir.
data_dir() {
    if [ -f "$STATE/datadir" ]; then
        local d
        d="$(cat "$STATE/datadir")"
        if [ -d "$d" ]; then
            echo "$d"
            return
        fi
        rm -f "$STATE/datadir"
    fi
    local usable=1 user
    if is_root; then
        for user in postgres mysql; do
            runuser -u "$user" -- test -x "$STATE" 2>/dev/null || usable=0
        done
    fi
    # A Unix socket path holds at most 107 bytes; leave room for the socket names.
    [ "${#STATE}" -le 70 ] || usable=0
    if ((usable)); then
        echo "$STATE"
        return
    fi
    local d
    d="$(mktemp -d /tmp/quillet-db.XXXXXX)"
    chmod 755 "$d"
    echo "$d" >"$STATE/datadir"
    echo "$d"
}

free_port() {
    python - <<'EOF'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
EOF
}

password() {
    if [ -n "${QUILLET_DB_PASSWORD:-}" ]; then
        printf '%s' "$QUILLET_DB_PASSWORD"
        return
    fi
    if [ ! -s "$STATE/secret" ]; then
        (umask 077 && python -c 'import secrets; print(secrets.token_hex(16))' >"$STATE/secret")
    fi
    tr -d '\n' <"$STATE/secret"
}

pg_bin() {
    local d
    d="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
    [ -n "$d" ] && [ -x "$d/initdb" ] || die "PostgreSQL server binaries not found under /usr/lib/postgresql"
    echo "$d"
}

# A SQL string literal (single quotes doubled).
sql_literal() { printf "'%s'" "${1//\'/\'\'}"; }

# ---- PostgreSQL ---------------------------------------------------------------------------------

pg_running() {
    local data="$1"
    [ -f "$data/pg/postmaster.pid" ] && as_user postgres "$(pg_bin)/pg_ctl" status -D "$data/pg" >/dev/null 2>&1
}

pg_port_of() { sed -n 4p "$1/pg/postmaster.pid"; }

pg_start() {
    local data="$1" pw="$2" bin
    bin="$(pg_bin)"
    local owner
    owner="$(owner_of postgres)"
    if ! pg_running "$data"; then
        if [ ! -f "$data/pg/PG_VERSION" ]; then
            rm -rf "$data/pg" "$data/pg-run"
            install -d -m 700 -o "$owner" "$data/pg"
            local pwfile="$data/pg-pw"
            (umask 077 && printf '%s\n' "$pw" >"$pwfile")
            chown "$owner" "$pwfile"
            # Host connections need the password; the socket sits in a directory only the server's
            # user may enter, and serves this script's own administration.
            as_user postgres "$bin/initdb" -D "$data/pg" -U "$DB_USER" --pwfile="$pwfile" \
                --auth-host=scram-sha-256 --auth-local=trust -E UTF8 --locale=C.UTF-8 \
                >"$data/pg-initdb.log" 2>&1 || {
                rm -f "$pwfile"
                cat "$data/pg-initdb.log" >&2
                die "PostgreSQL initdb failed"
            }
            rm -f "$pwfile"
        fi
        install -d -m 700 -o "$owner" "$data/pg-run"
        local attempt port ok=0
        for attempt in 1 2 3; do
            port="$(free_port)"
            if as_user postgres "$bin/pg_ctl" start -D "$data/pg" -l "$data/pg/server.log" \
                -w -t "$WAIT" -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories=$data/pg-run -c fsync=off" \
                >/dev/null 2>&1; then
                ok=1
                break
            fi
            # Another server may have taken the port between the pick and the bind: try another.
            grep -q "could not bind\|Address already in use" "$data/pg/server.log" 2>/dev/null || break
        done
        if ! ((ok)); then
            tail -n 20 "$data/pg/server.log" >&2 2>/dev/null || true
            die "PostgreSQL did not accept connections within ${WAIT}s (log: $data/pg/server.log)"
        fi
    fi
    local port
    port="$(pg_port_of "$data")"
    local psql=("$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$data/pg-run" -p "$port" -U "$DB_USER" -d postgres)
    as_user postgres "${psql[@]}" -c "ALTER ROLE $DB_USER PASSWORD $(sql_literal "$pw")" >/dev/null \
        || die "PostgreSQL: could not set the test user's password"
    if [ -z "$(as_user postgres "${psql[@]}" -tAc "SELECT 1 FROM pg_database WHERE datname = '$DB_NAME'")" ]; then
        as_user postgres "${psql[@]}" -c "CREATE DATABASE $DB_NAME" >/dev/null \
            || die "PostgreSQL: could not create database $DB_NAME"
    fi
    echo "$port"
}

pg_stop() {
    local data="$1"
    pg_running "$data" || return 0
    as_user postgres "$(pg_bin)/pg_ctl" stop -D "$data/pg" -m fast -w -t "$WAIT" >/dev/null \
        || echo "db_servers: PostgreSQL did not stop within ${WAIT}s" >&2
}

# ---- MariaDB ------------------------------------------------------------------------------------

my_pid() {
    local f="$1/mysql/server.pid"
    [ -s "$f" ] || return 1
    local pid
    pid="$(cat "$f")"
    kill -0 "$pid" 2>/dev/null || return 1
    echo "$pid"
}

my_running() { my_pid "$1" >/dev/null; }

my_admin() {
    local data="$1"
    shift
    # Over the private socket as the account mariadb-install-db made for the OS user running this
    # script (root, or the caller that owns the server), authenticated by its Unix identity.
    mariadb --no-defaults --socket="$data/my-run/mysqld.sock" -u "$(id -un)" "$@"
}

my_start() {
    local data="$1" pw="$2"
    local owner
    owner="$(owner_of mysql)"
    local server
    server="$(command -v mariadbd || echo /usr/sbin/mariadbd)"
    [ -x "$server" ] || die "mariadbd not found"
    if ! my_running "$data"; then
        if [ ! -d "$data/mysql/mysql" ]; then
            rm -rf "$data/mysql"
            install -d -m 700 -o "$owner" "$data/mysql"
            as_user mysql mariadb-install-db --no-defaults --user="$owner" --datadir="$data/mysql" \
                --auth-root-authentication-method=socket --skip-test-db \
                >"$data/my-install.log" 2>&1 || {
                cat "$data/my-install.log" >&2
                die "mariadb-install-db failed"
            }
        fi
        install -d -m 700 -o "$owner" "$data/my-run"
        local attempt port ok=0
        for attempt in 1 2 3; do
            port="$(free_port)"
            rm -f "$data/mysql/server.pid" "$data/mysql/error.log"
            as_user mysql setsid "$server" --no-defaults --user="$owner" --datadir="$data/mysql" \
                --port="$port" --bind-address=127.0.0.1 --socket="$data/my-run/mysqld.sock" \
                --pid-file="$data/mysql/server.pid" --log-error="$data/mysql/error.log" \
                --skip-name-resolve --character-set-server=utf8mb4 --collation-server=utf8mb4_nopad_bin \
                --innodb-flush-log-at-trx-commit=0 --innodb-buffer-pool-size=64M \
                </dev/null >/dev/null 2>&1 &
            local waited=0
            while [ "$waited" -lt $((WAIT * 4)) ]; do
                if my_admin "$data" -e "SELECT 1" >/dev/null 2>&1; then
                    ok=1
                    break
                fi
                if ! my_running "$data" && [ "$waited" -gt 8 ]; then break; fi
                sleep 0.25
                waited=$((waited + 1))
            done
            ((ok)) && break
            grep -q "Address already in use\|Do you already have another" "$data/mysql/error.log" 2>/dev/null || break
        done
        if ! ((ok)); then
            tail -n 20 "$data/mysql/error.log" >&2 2>/dev/null || true
            die "MariaDB did not accept connections within ${WAIT}s (log: $data/mysql/error.log)"
        fi
        echo "$port" >"$data/mysql/port"
    fi
    local lit
    lit="$(sql_literal "$pw")"
    my_admin "$data" -e "
        CREATE DATABASE IF NOT EXISTS $DB_NAME CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin;
        CREATE OR REPLACE USER '$DB_USER'@'127.0.0.1' IDENTIFIED BY $lit;
        CREATE OR REPLACE USER '$DB_USER'@'localhost' IDENTIFIED BY $lit;
        GRANT ALL PRIVILEGES ON *.* TO '$DB_USER'@'127.0.0.1';
        GRANT ALL PRIVILEGES ON *.* TO '$DB_USER'@'localhost';" \
        || die "MariaDB: could not create the test user and database"
    cat "$data/mysql/port"
}

my_stop() {
    local data="$1" pid
    pid="$(my_pid "$data")" || return 0
    kill "$pid" 2>/dev/null || true
    local waited=0
    while kill -0 "$pid" 2>/dev/null; do
        if [ "$waited" -ge $((WAIT * 4)) ]; then
            echo "db_servers: MariaDB (pid $pid) did not stop within ${WAIT}s" >&2
            return 0
        fi
        sleep 0.25
        waited=$((waited + 1))
    done
}

# ---- commands -----------------------------------------------------------------------------------

write_env() {
    local pw="$1" pg_port="$2" my_port="$3"
    (
        umask 077
        PW="$pw" PG_PORT="$pg_port" MY_PORT="$my_port" DB_USER="$DB_USER" DB_NAME="$DB_NAME" python - >"$ENV_FILE.tmp" <<'EOF'
import os, shlex, urllib.parse
pw, user, db = os.environ["PW"], os.environ["DB_USER"], os.environ["DB_NAME"]
lines = ["# Written by scripts/db_servers.sh start: connection settings of the test servers."]
for prefix, port, scheme in (("PG", os.environ["PG_PORT"], "postgresql"),
                             ("MYSQL", os.environ["MY_PORT"], "mysql")):
    dsn = f"{scheme}://{urllib.parse.quote(user)}:{urllib.parse.quote(pw, safe='')}@127.0.0.1:{port}/{db}"
    for key, value in (("HOST", "127.0.0.1"), ("PORT", port), ("USER", user),
                       ("PASSWORD", pw), ("DB", db), ("DSN", dsn)):
        lines.append(f"export QUILLET_{prefix}_{key}={shlex.quote(value)}")
print("\n".join(lines))
EOF
    )
    mv "$ENV_FILE.tmp" "$ENV_FILE"
}

cmd_start() {
    ensure_apt_packages postgresql mariadb-server mariadb-client
    mkdir -p "$STATE"
    chmod 755 "$STATE"
    local data pw pg_port my_port
    data="$(data_dir)"
    pw="$(password)"
    pg_port="$(pg_start "$data" "$pw")"
    my_port="$(my_start "$data" "$pw")"
    write_env "$pw" "$pg_port" "$my_port"
    echo "db_servers: PostgreSQL on 127.0.0.1:$pg_port, MariaDB on 127.0.0.1:$my_port (settings: $ENV_FILE)"
}

cmd_stop() {
    [ -d "$STATE" ] || return 0
    local data="$STATE"
    [ -f "$STATE/datadir" ] && data="$(cat "$STATE/datadir")"
    if [ -d "$data" ]; then
        [ -d "$data/pg" ] && pg_stop "$data"
        [ -d "$data/mysql" ] && my_stop "$data"
    fi
    rm -f "$ENV_FILE"
    # A private directory under /tmp holds nothing worth keeping once its servers are gone.
    if [ "$data" != "$STATE" ]; then
        case "$data" in
            /tmp/quillet-db.*) rm -rf "$data" ;;
        esac
        rm -f "$STATE/datadir"
    fi
}

cmd_status() {
    [ -f "$ENV_FILE" ] || return 1
    local data="$STATE"
    [ -f "$STATE/datadir" ] && data="$(cat "$STATE/datadir")"
    pg_running "$data" && my_running "$data" && my_admin "$data" -e "SELECT 1" >/dev/null 2>&1
}

case "${1:-}" in
    start) cmd_start ;;
    stop) cmd_stop ;;
    status) cmd_status ;;
    *)
        echo "usage: $0 start|stop|status" >&2
        exit 2
        ;;
esac
