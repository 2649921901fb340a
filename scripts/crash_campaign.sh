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
# Each trial: a fresh copy of examples/ with the generated sheet (a pipe CSV, or the same as
# a workbook when make_example_workbook is available), its own simulator and issued-invoices
# log; one to three invoice runs killed (a third of the first kills right when emisiones.sqlite
# appears, a third of them and a quarter of the others within the first 40 ms), runs with --omitir-emitidas until one ends with exit 0 (at most
# four), a PDF run killed half of the time, a PDF run to the end, and a last invoice run that
# must issue nothing. Then scripts/crash_campaign_check.py and `quenfa-cli emitidas --csv`.
#
# Output: one line per trial, then "SUMMARY ..." with the count of trials with each kind of
# violation. Exit 0 when there was none, 1 otherwise, 2 when the campaign itself could not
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
# Never the real user's journal, whatever a folder's settings say.
export XDG_DATA_HOME="$work/.datos-usuario"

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
trap stop_sim EXIT
trap 'exit 130' INT TERM

# Starts the trial's simulator in $1 (its log, state and issued-invoices log there); sets
# $sim_pid and $sim_url.
start_sim() {
    local dir="$1"
    "$sim" --port 0 --latency "$latency" --estado "$dir/estado.json" \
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

checks=(duplicate lost_cae not_issued half_file leftover journal emitidas)
unfinished=0
declare -A failed_trials
for check in "${checks[@]}"; do failed_trials[$check]=0; done
kills=0
bad_trials=0
invoice_ms=$((invoices * (latency + 25) + 300))
pdf_ms=$((invoices * 30 + 300))

echo "crash campaign: $trials trials, $invoices invoices, latency ${latency} ms, seed $seed"
echo "scratch folder: $work"
for trial in $(seq 1 "$trials"); do
    dir="$work/trial-$trial"
    mkdir -p "$dir/carpeta"
    start_sim "$dir"
    cd "$dir/carpeta" || exit 2
    cp "$src/examples/.env.example" "$src/examples/logo_ejemplo.png" "$sheet_csv" \
        "$work/certificado_ejemplo.pem" "$work/llave_ejemplo.key" .
    # The campaign checks the folder's own journal (emisiones.sqlite).
    sed -e "s#http://127\.0\.0\.1:8787#$sim_url#g" \
        -e "s#^REGISTRO_EMISIONES=.*#REGISTRO_EMISIONES=carpeta#" .env.example >.env
    subtotal=no
    if [ "$(rand 2)" -eq 0 ]; then
        subtotal=si
        echo "SUBTOTAL_INCLUIDO_IVA=si" >>.env
    fi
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
    for kill in $(seq 1 $((1 + $(rand 3)))); do
        # The first run of a trial makes the journal: a third of its kills land right when
        # the file appears, a third within its first 40 ms.
        if [ "$kill" -eq 1 ] && [ "$(rand 3)" -eq 0 ]; then
            delay=journal
        else
            delay=$(kill_delay "$invoice_ms" $([ "$kill" -eq 1 ] && echo 2 || echo 4))
        fi
        landed=$(run_and_kill "$delay" facturar --yes --omitir-emitidas --paralelo "$parallel" "$sheet")
        story+=" facturar@${delay}$([ "$delay" = journal ] || echo ms):$landed"
        [ "$landed" = killed ] && kills=$((kills + 1))
    done
    finished=no
    for attempt in 1 2 3 4; do
        if run_cli facturar --yes --omitir-emitidas --paralelo "$parallel" "$sheet"; then
            finished=yes
            break
        fi
    done
    story+=" +${attempt} runs"
    if [ "$(rand 2)" -eq 0 ]; then
        delay=$(kill_delay "$pdf_ms" 4)
        landed=$(run_and_kill "$delay" pdfs)
        story+=" pdfs@${delay}ms:$landed"
        [ "$landed" = killed ] && kills=$((kills + 1))
    fi
    run_cli pdfs || story+=" (pdfs exit $?)"
    # Everything is issued or known: one more run must send nothing.
    run_cli facturar --yes --omitir-emitidas --paralelo "$parallel" "$sheet"
    stop_sim

    problems="$(python3 "$checker" . "$dir/emitidas.tsv" "$sheet_csv" 2>&1)"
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
        if printf '%s\n' "$problems" | grep -q "^$check:"; then
            failed_trials[$check]=$((failed_trials[$check] + 1))
        fi
    done
done

summary="SUMMARY trials=$trials kills=$kills trials_with_violations=$bad_trials"
summary+=" (trials whose runs never ended with exit 0: $unfinished)"
for check in "${checks[@]}"; do
    summary+=" $check=${failed_trials[$check]}"
done
echo "$summary"
[ "$bad_trials" -eq 0 ]
