#!/usr/bin/env bash
# Peak memory of `quenfa-cli pdfs` against a loopback PDF service that answers every upload
# with a large error body (HTTP 500). Prints the peak resident memory of the CLI process
# (from /usr/bin/time -v; the service runs in its own process and is not counted), the
# run's wall time and the size of errores_generacion_pdf.txt.
#
#   bash bench/pdf_error_body_memory.sh [CLI] [FILES] [BODY_MB] [RUNS] [STATUS]
#
# CLI: the quenfa-cli to measure (default build/cli/quenfa-cli); FILES: result files in one
# CUIT folder (default 40, so ten workers take four each); BODY_MB: the error body in MB
# (default 50); RUNS: how many runs (default 3; every run's figure is printed, then the
# largest); STATUS: the answer's status (default 500; 200 measures how a PDF of BODY_MB is
# held: the run then writes FILES such PDFs under the temporary folder).
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cli="$(realpath "${1:-$src/build/cli/quenfa-cli}")"
files="${2:-40}"
body_mb="${3:-50}"
runs="${4:-3}"
status="${5:-500}"

work="$(mktemp -d "${TMPDIR:-/tmp}/quenfa-pdf-mem-XXXXXX")"
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The service: every POST is read whole, then answered with BODY_MB MB of UTF-8 text, sent in
# 64 KiB writes as a real service would stream it.
cat >"$work/server.py" <<'EOF'
import http.server, socketserver, sys
body_bytes = int(sys.argv[1]) * 1000 * 1000
status = int(sys.argv[2])
chunk = ("Error del servicio para Lucía: " + "x" * 90 + "\n").encode("utf-8")
block = (chunk * (65536 // len(chunk) + 1))[:65536]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(body_bytes))
        self.end_headers()
        left = body_bytes
        try:
            while left > 0:
                n = min(left, len(block))
                self.wfile.write(block[:n])
                left -= n
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
    def log_message(self, *args):
        pass
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
EOF
python3 "$work/server.py" "$body_mb" "$status" >"$work/port" &
server_pid=$!
for _ in $(seq 50); do
    [ -s "$work/port" ] && break
    sleep 0.1
done
port="$(cat "$work/port")"

mkdir -p "$work/run/resultado/20111111112"
for i in $(seq "$files"); do
    printf '{"CAE": "7412345678901%d", "Request": {}}\n' "$((i % 10))" \
        >"$work/run/resultado/20111111112/1-$i.json"
done

echo "quenfa-cli: $cli"
echo "$files result files, a $body_mb MB body with status $status per upload, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
peak=0
for run in $(seq "$runs"); do
    rm -rf "$work/run/errores_generacion_pdf.txt" "$work/run/salida-PDF"
    started=$(date +%s.%N)
    (cd "$work/run" && env PDF_API_URL="http://127.0.0.1:$port" PDF_API_ENDPOINT=/pdf/ \
        TESTING=false /usr/bin/time -v -o "$work/time.txt" "$cli" pdfs --no-testing \
        >"$work/out.txt" 2>&1) || true
    ended=$(date +%s.%N)
    kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    list=$(stat -c %s "$work/run/errores_generacion_pdf.txt" 2>/dev/null || echo 0)
    printf 'run %d: peak %d MiB (%d KiB), %.1f s, errores_generacion_pdf.txt %d bytes\n' \
        "$run" "$((kb / 1024))" "$kb" "$(echo "$ended - $started" | bc)" "$list"
    [ "$kb" -gt "$peak" ] && peak=$kb
done
echo "largest peak: $((peak / 1024)) MiB"
