#!/usr/bin/env bash
# Try Quenfa without an account: installs what is missing, builds, starts the local simulator
# of the three services (quenfa-sim) on a free port, prepares a fresh working folder from
# examples/ with every address pointing at it and the sample's dates moved to today, and
# starts the program there (and says how to try quenfa-cli in the same folder). The simulator
# stops when the window closes.
#
#   bash scripts/demo.sh [FOLDER]     # FOLDER: the working folder (a new temporary one if not given)
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$src/scripts/setup.sh"
# Only the programs the demo runs: on a fresh machine the tests and benchmarks would take
# longer to build than everything else together (scripts/build.sh builds them all).
cmake -S "$src" -B "$src/build" -G Ninja >/dev/null
cmake --build "$src/build" --target quenfa quenfa-cli quenfa-sim make_example_workbook
sim="$src/build/sim/quenfa-sim"
app="$src/build/app/quenfa"
cli="$src/build/cli/quenfa-cli"

folder="${1:-}"
if [ -z "$folder" ]; then
    folder="$(mktemp -d "${TMPDIR:-/tmp}/quenfa-demo-XXXXXX")"
elif [ -e "$folder" ] && [ -n "$(ls -A "$folder")" ]; then
    echo "La carpeta $folder no está vacía; elija una nueva." >&2
    exit 1
fi
mkdir -p "$folder"
folder="$(cd "$folder" && pwd)"
umask 077
# The demo's invoices go to a journal of its own (the user's journal would otherwise keep the
# sample invoices, and a second demo would find them issued).
export XDG_DATA_HOME="$folder/.datos-usuario"

# The sample folder, with a throwaway certificate and key made now (never a real one).
for name in .env.example logo_ejemplo.png; do
    cp "$src/examples/$name" "$folder/$name"
done

# The sample sheet with its dates moved to now, so the first preview has no date warnings:
# the invoice dates keep their order and end today, never more than 10 days back (older goods
# invoices get a warning); a service period becomes the previous month, due at the end of
# this one. The workbook is made again from the moved CSV.
recent=""
for days in $(seq 0 10); do
    recent="$recent $(date -d "-$days day" +%d/%m/%Y)"
done
month_start="$(date +%Y-%m-01)"
awk -F'|' -v OFS='|' -v recent="$recent" \
    -v period_from="$(date -d "$month_start -1 month" +%d/%m/%Y)" \
    -v period_to="$(date -d "$month_start -1 day" +%d/%m/%Y)" \
    -v due="$(date -d "$month_start +1 month -1 day" +%d/%m/%Y)" '
    # Days since a fixed origin of a DD/MM/YYYY text (0 when it is no such date).
    function serial(text, parts, y, m, d) {
        if (split(text, parts, "/") != 3) return 0
        d = parts[1] + 0; m = parts[2] + 0; y = parts[3] + 0
        if (m <= 2) { y -= 1; m += 12 }
        return int(365.25 * y) + int(30.6001 * (m + 1)) + d
    }
    BEGIN { split(recent, back, " ") }
    FNR == 1 {
        for (c = 1; c <= NF; c++) column[$c] = c
        if (NR == 1) next
        print; next
    }
    NR == FNR {
        s = serial($column["Fecha del comprobante"])
        if (s > last) last = s
        next
    }
    {
        c = column["Fecha del comprobante"]
        if ($c != "") {
            offset = last - serial($c)
            if (offset < 0) offset = 0
            if (offset > 10) offset = 10
            $c = back[offset + 1]
        }
        if ($column["Fecha Desde"] != "") $column["Fecha Desde"] = period_from
        if ($column["Fecha Hasta"] != "") $column["Fecha Hasta"] = period_to
        if ($column["Vencimiento"] != "") $column["Vencimiento"] = due
        print
    }' "$src/examples/facturas_ejemplo.csv" "$src/examples/facturas_ejemplo.csv" \
    >"$folder/facturas_ejemplo.csv"
"$src/build/sim/make_example_workbook" "$folder/facturas_ejemplo.csv" \
    "$folder/facturas_ejemplo.xlsx" >/dev/null
"$sim" --generar-certificado "$folder/certificado_ejemplo.pem" "$folder/llave_ejemplo.key" >/dev/null

# The simulator on a free port; its first line names the address.
log="$folder/quenfa-sim.log"
"$sim" --port 0 --estado "$folder/quenfa-sim-estado.json" >"$log" 2>&1 &
sim_pid=$!
stop_sim() {
    if kill -0 "$sim_pid" 2>/dev/null; then
        kill -TERM "$sim_pid"
        wait "$sim_pid" || true
    fi
}
trap stop_sim EXIT
trap 'exit 130' INT TERM

url=""
for _ in $(seq 1 100); do
    first="$(head -n 1 "$log" 2>/dev/null || true)"
    if [[ "$first" == "Escuchando en "* ]]; then
        url="${first#Escuchando en }"
        break
    fi
    if ! kill -0 "$sim_pid" 2>/dev/null; then
        break
    fi
    sleep 0.1
done
if [ -z "$url" ]; then
    echo "El simulador no arrancó:" >&2
    cat "$log" >&2
    exit 1
fi

# Every address of the sample settings points at this simulator; the program makes .env from
# this template on its first start.
sed -i "s#http://127\.0\.0\.1:8787#$url#g" "$folder/.env.example"

echo "Simulador: $url (registro en $log)"
echo "Carpeta de trabajo: $folder"
echo "Planillas de ejemplo: facturas_ejemplo.xlsx y facturas_ejemplo.csv (fechas de hoy)"
echo
echo "Para probar quenfa-cli con el mismo simulador, en otra terminal (mientras la ventana"
echo "siga abierta):"
echo "    cd $folder"
echo "    export XDG_DATA_HOME=$XDG_DATA_HOME   # el registro de emisiones de la demostración"
echo "    $cli validar facturas_ejemplo.csv"
echo "    $cli facturar --yes facturas_ejemplo.xlsx"
echo "    $cli pdfs"
echo "    $cli emitidas"
echo "    $cli --help"
echo
cd "$folder"
"$app"
