#!/usr/bin/env bash
# Crash campaign: kills quenfa-cli with SIGKILL at random moments of an invoice run and of a
# PDF run against quenfa-sim, lets the next runs finish the work, and checks after each trial
# that nothing was issued twice, no CAE was lost, no file was left half written or as a
# temporary, and the journal is sound. Not part of ctest: a trial takes several seconds.
#
#   bash scripts/crash_campaign.sh [TRIALS]          # 20 trials unless given
#
# Settings (environment):
#   QUENFA_BUILD         build folder with cli/quenfa-cli and sim/quenfa-sim (default build/;
#                        nothing is built when both exist)
#   CAMPAIGN_INVOICES    invoices in the generated sheet (default 40)
#   CAMPAIGN_LATENCY_MS  the simulator's latency per answer (default 30)
#   CAMPAIGN_PARALLEL    invoices in flight at once (facturar --paralelo; default 1)
#   CAMPAIGN_SEED        seed of the random choices (default: random; printed, so a failing
#                        campaign can be run again the same way)
#   CAMPAIGN_DIR         scratch folder (default: a new one under $TMPDIR); the folders of
#                        trials with violations are kept there, the others removed
#
# Extensions, each on unless its variable is 0:
#   CAMPAIGN_PLACES      before every run the record moves at random among the folder's
#                        journal (REGISTRO_EMISIONES=carpeta), the user's (usuario) and, when
#                        scripts/pg_test_server.sh can start a throwaway PostgreSQL server, a
#                        database of the trial on it (postgresql://...); off: carpeta only
#   CAMPAIGN_RESOLVE     once per trial a run is started and, while the listing shows one of
#                        its invoices "en curso", `emitidas --resolver` is tried on it with what
#                        the simulator says at that moment (it must be refused while the run
#                        lives: "settled_live" otherwise), then the run is killed (SIGKILL);
#                        for that run the simulator answers after CAMPAIGN_LIVE_LATENCY_MS
#                        (default 8000), so that an invoice stays in flight long enough to be
#                        seen; after the runs, every unknown outcome
#                        is settled as the simulator's log says (as a user who checked the
#                        service would), and the next runs send those not issued
#   CAMPAIGN_REMOVE_USER half of the trials remove the user's record (emisiones.sqlite and its
#                        series/ locks) between two runs, and every trial ends with the same
#                        sheet run from a second folder on the user's record, which must issue
#                        nothing again
# A run refused because the folder was last used with another record (a move off the shared
# record, a removed user's record) is followed as a careful user would: the shared record's
# unknown outcomes settled there as the simulator's log says, then the `emitidas --importar`
# commands the refusal gives; the next run goes on.
#
# Each trial: a fresh copy of examples/ with the generated sheet (a pipe CSV, or the same as
# a workbook when make_example_workbook is available), its own simulator and issued-invoices
# log; one to three invoice runs killed (a third of the first kills right when emisiones.sqlite
# appears, a third of them and a quarter of the others within the first 40 ms), runs with --omitir-emitidas until one ends with exit 0 (at most
# four), a PDF run killed half of the time, a PDF run to the end, and a last invoice run that
# must issue nothing. Then scripts/crash_campaign_check.py and `quenfa-cli emitidas --csv`.
# Each trial has its own user's record (XDG_DATA_HOME) and its own database.
#
# Output: one line per trial, then "SUMMARY ..." with the kills, the CAEs the simulators
# issued, the extensions' counts, the count of trials with each kind of violation and, after
# "violations:", the number of violations of each kind. Exit 0 when there was none, 1 otherwise, 2 when the campaign itself could not
# run (a simulator that does not start, a sheet the program refuses).
set -uo pipefail

src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
trials="${1:-20}"
if ! [[ "$trials" =~ ^[0-9]+$ ]] || [ "$trials" -lt 1 ]; then
    echo "usage: $0 [TRIALS]" >&2
    exit 2
fi
build="${QUENFA_BUILD:-$src/build}"
cli="$build/cli/quenfa-cli"
sim="$build/sim/quenfa-sim"
invoices="${CAMPAIGN_INVOICES:-40}"
latency="${CAMPAIGN_LATENCY_MS:-30}"
parallel="${CAMPAIGN_PARALLEL:-1}"
places_on="${CAMPAIGN_PLACES:-1}"
resolve_on="${CAMPAIGN_RESOLVE:-1}"
live_latency="${CAMPAIGN_LIVE_LATENCY_MS:-8000}"
remove_user_on="${CAMPAIGN_REMOVE_USER:-1}"
seed="${CAMPAIGN_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}"
RANDOM=$((seed % 32768))
checker="$src/scripts/crash_campaign_check.py"

if [ ! -x "$cli" ] || [ ! -x "$sim" ]; then
    echo "building quenfa-cli and quenfa-sim in $build" >&2
    cmake -S "$src" -B "$build" -G Ninja >/dev/null &&
        cmake --build "$build" --target quenfa-cli quenfa-sim >/dev/null || exit 2
fi
workbook_tool="$build/sim/make_example_workbook"
if [ ! -x "$workbook_tool" ]; then
    cmake --build "$build" --target make_example_workbook >/dev/null 2>&1 || true
fi

work="${CAMPAIGN_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/quenfa-crash-XXXXXX")}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
umask 077
# Never the real user's journal, whatever a folder's settings say (each trial sets its own).
export XDG_DATA_HOME="$work/.datos-usuario"

# The throwaway PostgreSQL server of the tests, for the place switch; none when it cannot start.
pg_info=""
if [ "$places_on" != 0 ] && [ "${CAMPAIGN_PG:-1}" != 0 ]; then
    if "$src/scripts/pg_test_server.sh" start "$work/pg.info" >"$work/pg.log" 2>&1; then
        pg_info="$work/pg.info"
    else
        echo "no PostgreSQL server (see $work/pg.log): the places are carpeta and usuario" >&2
    fi
fi
# A new database of the trial on that server; prints its address.
pg_database() {
    (
        # shellcheck disable=SC1090
        . "$pg_info"
        local name="campana_$1"
        psql -X -q -h "$PGHOST" -p "$PGPORT" -U postgres -d postgres \
            -c "CREATE DATABASE $name OWNER emisor" >/dev/null || exit 1
        echo "postgresql://emisor@/$name?host=$PGHOST&port=$PGPORT"
    )
}

# A random whole number in [0, $1).
rand() { echo $(((RANDOM * 32768 + RANDOM) % $1)); }
# Seconds as text from milliseconds: 1234 -> 1.234.
seconds() { printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)); }

# The sheet: $invoices invoices, each one item taken from the first item of a sample invoice
# (in turn), with its own quantity so that no two invoices are the same document.
sheet_csv="$work/facturas.csv"
python3 - "$src/examples/facturas_ejemplo.csv" "$sheet_csv" "$invoices" <<'PY'
import csv, sys
source, target, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(source, encoding="utf-8") as f:
    rows = list(csv.DictReader(f, delimiter="|"))
    header = list(rows[0].keys())
firsts, seen = [], set()
for row in rows:
    if row["ID"] not in seen and row["Facturar"] == "si" and row["Bonificacion"] == "0,00":
        seen.add(row["ID"])
        firsts.append(row)
rates = {"3": 0.0, "4": 0.105, "5": 0.21, "6": 0.27, "8": 0.05, "9": 0.025}
def money(value):
    return f"{value:.2f}".replace(".", ",")
with open(target, "w", encoding="utf-8", newline="") as f:
    out = csv.DictWriter(f, fieldnames=header, delimiter="|", lineterminator="\n")
    out.writeheader()
    for n in range(1, count + 1):
        row = dict(firsts[(n - 1) % len(firsts)])
        price = float(row["Precio unitario"].replace(",", "."))
        net = round(n * price, 2)
        row.update({"ID": str(n), "Cantidad": str(n), "Neto": money(net),
                    "IVA": money(round(net * rates[row["Alicuota IVA"]] + 1e-9, 2))})
        out.writerow(row)
PY
sheet_xlsx=""
if [ -x "$workbook_tool" ] && "$workbook_tool" "$sheet_csv" "$work/facturas.xlsx" >/dev/null; then
    sheet_xlsx="$work/facturas.xlsx"
fi
"$sim" --generar-certificado "$work/certificado_ejemplo.pem" "$work/llave_ejemplo.key" >/dev/null ||
    exit 2

sim_pid=""
stop_sim() {
    if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
        kill -TERM "$sim_pid"
        wait "$sim_pid" 2>/dev/null
    fi
    sim_pid=""
}
stop_all() {
    stop_sim
    if [ -n "$pg_info" ]; then
        "$src/scripts/pg_test_server.sh" stop "$pg_info" >/dev/null 2>&1
    fi
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Starts the trial's simulator in $1 (its log, state and issued-invoices log there), with the
# latency $2 (default $latency); sets $sim_pid and $sim_url.
start_sim() {
    local dir="$1"
    "$sim" --port 0 --latency "${2:-$latency}" --estado "$dir/estado.json" \
        --registro-emitidas "$dir/emitidas.tsv" >"$dir/sim.log" 2>&1 &
    sim_pid=$!
    sim_url=""
    for _ in $(seq 1 100); do
        local first
        first="$(head -n 1 "$dir/sim.log" 2>/dev/null || true)"
        if [[ "$first" == "Escuchando en "* ]]; then
            sim_url="${first#Escuchando en }"
            return 0
        fi
        kill -0 "$sim_pid" 2>/dev/null || break
        sleep 0.05
    done
    echo "the simulator did not start:" >&2
    cat "$dir/sim.log" >&2
    exit 2
}

# Runs quenfa-cli in the current folder with a time limit, output appended to ../runs.log.
run_cli() {
    echo "\$ quenfa-cli $*" >>../runs.log
    timeout 300 "$cli" "$@" >>../runs.log 2>&1
    local code=$?
    echo "-> exit $code" >>../runs.log
    return $code
}

# Starts quenfa-cli in the background and kills it with SIGKILL after $1 ms (if still
# running); with $1 = "journal", within 3 ms of emisiones.sqlite appearing (the journal being
# made). Prints "killed" when the kill landed, "ended" when the run had already ended.
run_and_kill() {
    local delay_ms="$1"
    shift
    echo "\$ quenfa-cli $* (SIGKILL at ${delay_ms})" >>../runs.log
    "$cli" "$@" >>../runs.log 2>&1 &
    local pid=$!
    if [ "$delay_ms" = journal ]; then
        for _ in $(seq 1 3000); do
            [ -e emisiones.sqlite ] && break
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.001
        done
        sleep "$(seconds "$(rand 4)")"
    else
        sleep "$(seconds "$delay_ms")"
    fi
    if kill -9 "$pid" 2>/dev/null; then
        wait "$pid" 2>/dev/null
        echo "-> killed" >>../runs.log
        echo killed
    else
        wait "$pid" 2>/dev/null
        echo "-> exit $? before the kill" >>../runs.log
        echo ended
    fi
}

# A kill moment for a run expected to last about $1 ms: one in $2 within the first 40 ms.
kill_delay() {
    if [ "$(rand "$2")" -eq 0 ]; then
        rand 40
    else
        rand "$1"
    fi
}

checks=(duplicate lost_cae not_issued false_unknown half_file leftover journal emitidas settled_live)
unfinished=0
declare -A failed_trials
for check in "${checks[@]}"; do failed_trials[$check]=0; done
kills=0
caes=0 # invoices the simulators issued
declare -A violations # violation lines of each check, over all trials
for check in "${checks[@]}"; do violations[$check]=0; done
bad_trials=0
live_tries=0   # `emitidas --resolver` tried on an invoice a live run had "en curso"
live_refused=0 # of them, refused
settled=0      # unknown outcomes settled after the runs
removed=0      # user's records removed between runs
takeins=0      # folders taken in (emitidas --importar) after a run refused for another record
invoice_ms=$((invoices * (latency + 25) + 300))
pdf_ms=$((invoices * 30 + 300))

# The arguments of `quenfa-cli emitidas` that settle the first entry of the listing (CSV on
# standard input) whose state is $1, as the simulator's log $2 says now: "--resolver ID --cuit
# C --ambiente A" and "--emitida --numero N --cae CAE" when the service issued it (its receptor
# and total match a line of the log), else "--no-emitida". Nothing when no entry has that state;
# with $3 = all, one line for every such entry.
settlement_args() {
    python3 -c '
import csv, sys
state, log, every = sys.argv[1], sys.argv[2], len(sys.argv) > 3
issued = []
try:
    with open(log, encoding="utf-8") as f:
        issued = [l.rstrip("\n").split("\t") for l in f if l.count("\t") == 8]
except OSError:
    pass
rows = list(csv.reader(sys.stdin))
if not rows:
    sys.exit(0)
col = {name: i for i, name in enumerate(rows[0])}
for row in rows[1:]:
    if len(row) < len(rows[0]) or row[col["Estado"]] != state:
        continue
    args = ["--resolver", row[col["ID"]], "--cuit", row[col["CUIT"]]]
    if row[col["Ambiente"]]:
        args += ["--ambiente", row[col["Ambiente"]]]
    found = [f for f in issued if f[1] == row[col["CUIT"]] and f[6].strip("\"") ==
             row[col["Receptor"]] and f[7] == row[col["Total"]]]
    if found:
        args += ["--emitida", "--numero", found[-1][4], "--cae", found[-1][5]]
    else:
        args += ["--no-emitida"]
    print(" ".join(args))
    if not every:
        break
' "$1" "$2" ${3:+all}
}

# The places a run may use this trial: the folder's journal, the user's, the trial's database.
place_names=(carpeta)
# Writes .env from ../env.base with the record at $1.
use_place() {
    { cat ../env.base; echo "REGISTRO_EMISIONES=$1"; } >.env
}
# Picks the record of the next run (one of $places at random) and writes it; prints its
# one-letter name for the trial's story: c, u, p.
next_place() {
    local pick=carpeta
    if [ "$places_on" != 0 ]; then
        pick="${places[$(rand ${#places[@]})]}"
    fi
    use_place "$pick"
    echo "# REGISTRO_EMISIONES=$pick" >>../runs.log
    case "$pick" in carpeta) echo c ;; usuario) echo u ;; *) echo p ;; esac
}
# The size of runs.log now: where the output of the next command starts.
log_mark() { stat -c %s ../runs.log 2>/dev/null || echo 0; }
# What a careful user does when a run refused because the folder was last used with another
# record (the refusal ends with the `quenfa-cli emitidas --importar CARPETA` commands to type):
# when that record is the trial's shared one, goes back to it and settles its unknown outcomes
# as the service says; then types the commands. $1: log_mark before the run. Appends to $story.
follow_refusal() {
    local out now
    out="$(tail -c +$(($1 + 1)) ../runs.log)"
    grep -q "quenfa-cli emitidas --importar" <<<"$out" || return 0
    now="$(sed -n 's/^REGISTRO_EMISIONES=//p' .env)"
    if grep -q "registro de emisiones compartido" <<<"$out"; then
        local p
        for p in "${places[@]}"; do
            if [[ "$p" == postgresql:* ]]; then
                use_place "$p"
                settle_unknowns
                use_place "$now"
            fi
        done
    fi
    local folder
    while IFS= read -r folder; do
        run_cli emitidas --importar "$folder" && takeins=$((takeins + 1))
    done < <(sed -n "s/^ *quenfa-cli emitidas --importar '\(.*\)'\$/\1/p" <<<"$out" | sort -u)
    story+=" importar"
}
# Removes the user's record (and its series locks): what the damage advice leads to.
remove_user_record() {
    rm -rf "$XDG_DATA_HOME/quenfa/emisiones.sqlite" "$XDG_DATA_HOME/quenfa/emisiones.sqlite-"* \
        "$XDG_DATA_HOME/quenfa/series"
    echo "\$ rm user's record" >>../runs.log
}

# A run started and, while the listing shows one of its invoices "en curso", `emitidas
# --resolver` tried on it with what the simulator says at that moment; the run is then killed.
# Appends to $story; sets $live_problem when a settlement was accepted while
# the run lived.
live_resolve() {
    # The same simulator (its state and log) again, slower.
    local fast_url="$sim_url"
    stop_sim
    start_sim "$dir" "$live_latency"
    sed -i "s#$fast_url#$sim_url#g" ../env.base .env
    echo "\$ quenfa-cli facturar --yes --omitir-emitidas --paralelo $parallel $sheet (live)" \
        >>../runs.log
    "$cli" facturar --yes --omitir-emitidas --paralelo "$parallel" "$sheet" >>../runs.log 2>&1 &
    local pid=$! args="" listing
    for _ in $(seq 1 500); do
        kill -0 "$pid" 2>/dev/null || break
        listing="$("$cli" emitidas --csv 2>/dev/null)"
        args="$(printf '%s\n' "$listing" | settlement_args "en curso" "$dir/emitidas.tsv")"
        [ -n "$args" ] && break
        sleep 0.01
    done
    if [ -n "$args" ]; then
        live_tries=$((live_tries + 1))
        echo "\$ quenfa-cli emitidas $args (run $pid live)" >>../runs.log
        # shellcheck disable=SC2086
        "$cli" emitidas $args >"$dir/live-resolve.out" 2>&1
        local code=$?
        cat "$dir/live-resolve.out" >>../runs.log
        if [ "$code" -eq 0 ] && kill -0 "$pid" 2>/dev/null; then
            live_problem="settled_live: emitidas $args was accepted while its run lived: $(
                head -c 300 "$dir/live-resolve.out")"
            story+=" resolve-live:ACCEPTED"
        elif grep -q "está en curso" "$dir/live-resolve.out"; then
            live_refused=$((live_refused + 1))
            story+=" resolve-live:refused"
        else
            story+=" resolve-live:exit$code"
        fi
    else
        story+=" resolve-live:none-seen"
    fi
    if kill -9 "$pid" 2>/dev/null; then
        wait "$pid" 2>/dev/null
        echo "-> killed" >>../runs.log
        kills=$((kills + 1))
        story+=":killed"
    else
        wait "$pid" 2>/dev/null
        echo "-> exit $?" >>../runs.log
    fi
    local slow_url="$sim_url"
    stop_sim
    start_sim "$dir"
    sed -i "s#$slow_url#$sim_url#g" ../env.base .env
}

# Every unknown outcome of the current record settled as the simulator's log says, once the
# simulator has answered whatever it was still holding.
settle_unknowns() {
    sleep "$(seconds $((latency * 3 + 200)))"
    local line n=0
    while IFS= read -r line; do
        [ -z "$line" ] && continue
        echo "\$ quenfa-cli emitidas $line" >>../runs.log
        # shellcheck disable=SC2086
        if "$cli" emitidas $line >>../runs.log 2>&1; then
            n=$((n + 1))
        fi
    done < <("$cli" emitidas --csv 2>/dev/null |
        settlement_args "DESCONOCIDO (verificar)" "$dir/emitidas.tsv" all)
    settled=$((settled + n))
    [ "$n" -gt 0 ] && story+=" settled:$n"
}

echo "crash campaign: $trials trials, $invoices invoices, latency ${latency} ms, seed $seed"
echo "extensions: places=$places_on$([ -n "$pg_info" ] && echo "+postgresql") resolve=$resolve_on" \
    "remove_user=$remove_user_on"
echo "scratch folder: $work"
for trial in $(seq 1 "$trials"); do
    dir="$work/trial-$trial"
    mkdir -p "$dir/carpeta"
    export XDG_DATA_HOME="$dir/datos-usuario"
    places=(carpeta)
    if [ "$places_on" != 0 ]; then
        places+=(usuario)
        if [ -n "$pg_info" ]; then
            if conninfo="$(pg_database "t$trial")"; then
                places+=("$conninfo")
            else
                echo "trial $trial: no database on the PostgreSQL server" >&2
            fi
        fi
    fi
    start_sim "$dir"
    cd "$dir/carpeta" || exit 2
    cp "$src/examples/.env.example" "$src/examples/logo_ejemplo.png" "$sheet_csv" \
        "$work/certificado_ejemplo.pem" "$work/llave_ejemplo.key" .
    sed -e "s#http://127\.0\.0\.1:8787#$sim_url#g" -e "/^REGISTRO_EMISIONES=/d" \
        .env.example >../env.base
    subtotal=no
    if [ "$(rand 2)" -eq 0 ]; then
        subtotal=si
        echo "SUBTOTAL_INCLUIDO_IVA=si" >>../env.base
    fi
    use_place carpeta
    sheet=facturas.csv
    if [ -n "$sheet_xlsx" ] && [ "$(rand 2)" -eq 0 ]; then
        cp "$sheet_xlsx" .
        sheet=facturas.xlsx
    fi
    if ! run_cli token; then
        echo "trial $trial: quenfa-cli token failed, see $dir/runs.log" >&2
        exit 2
    fi

    story="$sheet subtotal=$subtotal:"
    live_problem=""
    runs_killed=$((1 + $(rand 3)))
    # Where, among the killed runs, the user's record is removed (none: -1).
    remove_at=-1
    if [ "$remove_user_on" != 0 ] && [ "$(rand 2)" -eq 0 ]; then
        remove_at=$((1 + $(rand runs_killed)))
    fi
    for kill in $(seq 1 "$runs_killed"); do
        if [ "$kill" -eq "$remove_at" ]; then
            remove_user_record
            removed=$((removed + 1))
            story+=" rm-usuario"
        fi
        # The first run of a trial makes the journal: a third of its kills land right when
        # the file appears, a third within its first 40 ms.
        if [ "$kill" -eq 1 ] && [ "$(rand 3)" -eq 0 ]; then
            delay=journal
        else
            delay=$(kill_delay "$invoice_ms" $([ "$kill" -eq 1 ] && echo 2 || echo 4))
        fi
        place=$(next_place)
        mark=$(log_mark)
        landed=$(run_and_kill "$delay" facturar --yes --omitir-emitidas --paralelo "$parallel" "$sheet")
        story+=" facturar[$place]@${delay}$([ "$delay" = journal ] || echo ms):$landed"
        [ "$landed" = killed ] && kills=$((kills + 1))
        follow_refusal "$mark"
    done
    if [ "$resolve_on" != 0 ]; then
        place=$(next_place)
        story+=" [$place]"
        live_resolve
    fi
    finished=no
    for attempt in 1 2 3 4; do
        place=$(next_place)
        story+=" [$place]"
        mark=$(log_mark)
        if run_cli facturar --yes --omitir-emitidas --paralelo "$parallel" "$sheet"; then
            finished=yes
            break
        fi
        follow_refusal "$mark"
    done
    story+=" +${attempt} runs"
    if [ "$resolve_on" != 0 ]; then
        settle_unknowns
        mark=$(log_mark)
        run_cli facturar --yes --omitir-emitidas --paralelo "$parallel" "$sheet" ||
            story+=" (run after settling: exit $?)"
        follow_refusal "$mark"
    fi
    if [ "$(rand 2)" -eq 0 ]; then
        delay=$(kill_delay "$pdf_ms" 4)
        landed=$(run_and_kill "$delay" pdfs)
        story+=" pdfs@${delay}ms:$landed"
        [ "$landed" = killed ] && kills=$((kills + 1))
    fi
    run_cli pdfs || story+=" (pdfs exit $?)"
    # Everything is issued or known: one more run must send nothing (on the user's record
    # when a second folder follows, so that the record holds this folder).
    if [ "$remove_user_on" != 0 ]; then
        use_place usuario
        place=u
    else
        place=$(next_place)
    fi
    story+=" last[$place]"
    mark=$(log_mark)
    if ! run_cli facturar --yes --omitir-emitidas --paralelo "$parallel" "$sheet"; then
        follow_refusal "$mark"
        run_cli facturar --yes --omitir-emitidas --paralelo "$parallel" "$sheet"
    fi
    second=""
    if [ "$remove_user_on" != 0 ]; then
        # The same sheet from a second folder on the user's record (removed first, half of
        # the time): all of it is issued or of unknown outcome already, from the first folder.
        if [ "$(rand 2)" -eq 0 ]; then
            remove_user_record
            removed=$((removed + 1))
            story+=" rm-usuario"
        fi
        second="$dir/otra"
        mkdir -p "$second"
        cp "$sheet" certificado_ejemplo.pem llave_ejemplo.key logo_ejemplo.png "$second/"
        { cat ../env.base; echo "REGISTRO_EMISIONES=usuario"; } >"$second/.env"
        (
            cd "$second" || exit 2
            run_cli token >/dev/null
            mark=$(log_mark)
            if ! run_cli facturar --yes --omitir-emitidas --paralelo "$parallel" "$sheet"; then
                follow_refusal "$mark"
                run_cli facturar --yes --omitir-emitidas --paralelo "$parallel" "$sheet"
            fi
        )
        story+=" otra-carpeta[u]"
    fi
    stop_sim

    journals=(--carpeta "$dir/carpeta")
    [ -f "$XDG_DATA_HOME/quenfa/emisiones.sqlite" ] &&
        journals+=(--usuario "$XDG_DATA_HOME/quenfa/emisiones.sqlite")
    for p in "${places[@]}"; do
        [[ "$p" == postgresql:* ]] && journals+=(--postgresql "$p")
    done
    [ -n "$second" ] && journals+=(--otra "$second")
    problems="$(python3 "$checker" . "$dir/emitidas.tsv" "$sheet_csv" "${journals[@]}" 2>&1)"
    caes=$((caes + $(wc -l <"$dir/emitidas.tsv" 2>/dev/null || echo 0)))
    [ -n "$live_problem" ] && problems+=$'\n'"$live_problem"
    if ! run_cli emitidas --csv; then
        problems+=$'\n'"emitidas: quenfa-cli emitidas --csv failed (see runs.log)"
    fi
    if [ "$finished" = no ]; then
        # Not a violation by itself: an invoice of unknown outcome is the user's to settle.
        unfinished=$((unfinished + 1))
        story+=" (no run ended with exit 0)"
    fi
    problems="$(printf '%s\n' "$problems" | sed '/^$/d')"
    cd "$work" || exit 2
    if [ -z "$problems" ]; then
        echo "trial $trial: ok ($story)"
        rm -rf "$dir"
        continue
    fi
    bad_trials=$((bad_trials + 1))
    echo "trial $trial: VIOLATIONS ($story) - kept in $dir"
    printf '%s\n' "$problems" | sed 's/^/    /'
    for check in "${checks[@]}"; do
        n=$(printf '%s\n' "$problems" | grep -c "^$check:")
        if [ "$n" -gt 0 ]; then
            failed_trials[$check]=$((failed_trials[$check] + 1))
            violations[$check]=$((violations[$check] + n))
        fi
    done
done

summary="SUMMARY trials=$trials kills=$kills caes=$caes trials_with_violations=$bad_trials"
summary+=" (trials whose runs never ended with exit 0: $unfinished)"
summary+=" resolve_live_tried=$live_tries refused=$live_refused settled_after=$settled"
summary+=" user_records_removed=$removed folders_taken_in_after_a_refusal=$takeins"
for check in "${checks[@]}"; do
    summary+=" $check=${failed_trials[$check]}"
done
summary+=" | violations:"
for check in "${checks[@]}"; do
    summary+=" $check=${violations[$check]}"
done
echo "$summary"
[ "$bad_trials" -eq 0 ]
