#!/usr/bin/env bash
# Try Quenfa without an account: installs what is missing, builds, starts the local simulator
# of the three services (quenfa-sim) on a free port, prepares a fresh working folder from
# examples/ with every address pointing at it, and starts the program there. The simulator
# stops when the window closes.
#
#   bash scripts/demo.sh [FOLDER]     # FOLDER: the working folder (a new temporary one if not given)
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$src/scripts/setup.sh"
# Only the two programs the demo runs: on a fresh machine the tests and benchmarks would
# take longer to build than everything else together (scripts/build.sh builds them all).
cmake -S "$src" -B "$src/build" -G Ninja >/dev/null
cmake --build "$src/build" --target quenfa quenfa-sim
sim="$src/build/sim/quenfa-sim"
app="$src/build/app/quenfa"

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

# The sample folder, with a throwaway certificate and key made now (never a real one).
for name in .env.example facturas_ejemplo.csv facturas_ejemplo.xlsx logo_ejemplo.png; do
    cp "$src/examples/$name" "$folder/$name"
done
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

# Every address of the sample settings points at this simulator. .env is written here too:
# the program reads the PDF service's address before it creates .env from .env.example, so
# on a first start without .env "Generar PDFs" would go to the built-in address.
sed -i "s#http://127\.0\.0\.1:8787#$url#g" "$folder/.env.example"
cp "$folder/.env.example" "$folder/.env"

echo "Simulador: $url (registro en $log)"
echo "Carpeta de trabajo: $folder"
echo "Planillas de ejemplo: facturas_ejemplo.xlsx y facturas_ejemplo.csv"
cd "$folder"
"$app"
