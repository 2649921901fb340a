#!/usr/bin/env python3
"""Checks one trial of scripts/crash_campaign.sh after its runs ended.

    crash_campaign_check.py FOLDER ISSUED_LOG SHEET_CSV [--usuario FILE] [--postgresql URL]
                            [--otra FOLDER2] [--carpeta FOLDER]

FOLDER is the working folder the runs used, ISSUED_LOG the simulator's issued-invoices log
(quenfa-sim --registro-emitidas) and SHEET_CSV the pipe CSV the runs issued. The record is the
union of FOLDER's emisiones.sqlite, the user's record FILE and the shared one at URL (read with
psql), each for the entries of FOLDER and FOLDER2 (a second folder that ran the same sheet).
Prints one line per violation ("<check>: <what>") and exits 1 when there was any.

Checks:
  duplicate   no request document issued twice (same print in the simulator's log)
  lost_cae    every CAE the simulator issued is in a result file, or the journal names the
              invoice as of unknown outcome (neither issued nor refused)
              (a CAE a settlement wrote into an entry "emitida" counts as kept)
  not_issued  every invoice of the sheet marked "si" has a result file with a CAE, an entry
              settled "emitida" with a CAE, or an entry of unknown outcome in the record
  false_unknown  no entry of unknown outcome is left for an invoice whose result file (in the
              folder the entry was sent from) holds its CAE
  half_file   every result and request .json parses; every PDF is whole
  leftover    no temporary of the atomic writer (*.tmp-PID-TID, *.tmp-PID), no temp_from_excel-*.csv, no
              .escritura* probe
  journal     emisiones.sqlite (and the user's record) opens, passes "pragma integrity_check"
              and has its table; the shared record can be read
"""

import argparse
import csv
import json
import os
import re
import sqlite3
import subprocess
import sys

KNOWN_OUTCOMES = ("emitida", "rechazada", "fallida")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("issued_log")
    parser.add_argument("sheet")
    parser.add_argument("--carpeta")
    parser.add_argument("--usuario")
    parser.add_argument("--postgresql")
    parser.add_argument("--otra")
    options = parser.parse_args()
    folder, issued_log, sheet = options.folder, options.issued_log, options.sheet
    folders = [os.path.realpath(options.carpeta or folder)]
    if options.otra:
        folders.append(os.path.realpath(options.otra))
    violations = []

    def violation(check, text):
        violations.append(f"{check}: {text}")

    # What the simulator issued: date, cuit, pto_vta, tipo, numero, cae, doc_nro, total, print.
    issued = []
    if os.path.exists(issued_log):
        with open(issued_log, encoding="utf-8") as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                if len(fields) == 9:
                    issued.append(fields)
                else:
                    violation("duplicate", f"unreadable line of the simulator's log: {line!r}")

    seen = {}
    for fields in issued:
        seen.setdefault(fields[8], []).append(fields)
    for copies in seen.values():
        if len(copies) > 1:
            numbers = ", ".join(f"{c[2]}-{c[3]}-{c[4]} CAE {c[5]}" for c in copies)
            violation("duplicate", f"issued {len(copies)} times: receptor {copies[0][6]} "
                                   f"total {copies[0][7]} ({numbers})")

    # Final files of the folder (temporaries are the leftover check's business).
    results = {}  # path -> text
    for base in [os.path.join(f, b) for f in folders for b in ("resultado", "facturasRequest")]:
        for root, _dirs, files in os.walk(base):
            for name in files:
                path = os.path.join(root, name)
                if ".tmp-" in name or not name.endswith(".json") or os.path.islink(path):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                try:
                    json.loads(data.decode("utf-8"))
                except (UnicodeDecodeError, ValueError) as e:
                    violation("half_file", f"{os.path.relpath(path, folder)} does not parse ({e})")
                if os.path.basename(base) == "resultado":
                    results[path] = data.decode("utf-8", "replace")
    for root, _dirs, files in os.walk(os.path.join(folder, "salida-PDF")):
        for name in files:
            if not name.endswith(".pdf") or ".tmp-" in name:
                continue
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                data = f.read()
            if not data.startswith(b"%PDF-") or b"%%EOF" not in data[-1024:]:
                violation("half_file", f"{os.path.relpath(path, folder)} is not a whole PDF")

    for root, dirs, files in [w for f in folders for w in os.walk(f)]:
        for name in files + dirs:
            if re.search(r"\.tmp-[0-9]+(-[0-9]+)?$", name) or re.fullmatch(r"temp_from_excel-.*\.csv", name) \
                    or name.startswith(".escritura"):
                violation("leftover", os.path.relpath(os.path.join(root, name), folder))

    # The record: every place the runs used. Rows: cuit, id, receptor, total, cae, state,
    # folder (absolute; the folder's own journal keeps only its folder).
    rows = []

    def read_sqlite(journal, own_folder):
        try:
            db = sqlite3.connect(f"file:{journal}?mode=ro", uri=True)
            check = db.execute("pragma integrity_check").fetchall()
            if check != [("ok",)]:
                violation("journal", f"{journal}: integrity_check: {check}")
            tables = [r[0] for r in db.execute("select name from sqlite_master where type='table'")]
            if "emisiones" not in tables:
                violation("journal", f"{journal}: no table emisiones (tables: {tables}, "
                                     f"{os.path.getsize(journal)} bytes)")
            else:
                columns = [r[1] for r in db.execute("pragma table_info(emisiones)")]
                where = "carpeta" if "carpeta" in columns and not own_folder else "''"
                for r in db.execute("select cuit, id, receptor, total, cae, estado, "
                                    f"{where} from emisiones").fetchall():
                    entry_folder = own_folder or r[6]
                    if entry_folder in folders:
                        rows.append(tuple(r[:6]) + (entry_folder,))
            db.close()
        except sqlite3.Error as e:
            violation("journal", f"{journal} cannot be read ({e})")

    journal = os.path.join(folder, "emisiones.sqlite")
    if os.path.exists(journal):
        read_sqlite(journal, folders[0])
    if options.usuario and os.path.exists(options.usuario):
        read_sqlite(options.usuario, None)
    if options.postgresql:
        try:
            out = subprocess.run(
                ["psql", "-X", "-A", "-t", "-F", "\t", options.postgresql, "-c",
                 "select cuit, id, receptor, total, cae, estado, carpeta from emisiones"],
                capture_output=True, text=True, check=True).stdout
            for line in out.splitlines():
                r = line.split("\t")
                if len(r) == 7 and r[6] in folders:
                    rows.append(tuple(r))
        except (OSError, subprocess.CalledProcessError) as e:
            err = getattr(e, "stderr", "") or ""
            if "does not exist" not in err:  # a database no run used has no table
                violation("journal", f"the shared record cannot be read ({e}; {err.strip()})")

    def unknown(row):
        return not row[5].startswith(KNOWN_OUTCOMES)

    all_results = "\n".join(results.values())
    for fields in issued:
        cuit, cae, doc_nro, total = fields[1], fields[5], fields[6].strip('"'), fields[7]
        if cae in all_results or any(r[4] == cae and r[5] == "emitida" for r in rows):
            continue
        named = [r for r in rows if unknown(r) and r[0] == cuit and r[2] == doc_nro and
                 r[3] == total]
        if not named:
            recorded = [r for r in rows if r[4] == cae]
            violation("lost_cae", f"CAE {cae} ({fields[2]}-{fields[3]}-{fields[4]}, receptor "
                                  f"{doc_nro}, total {total}) is in no result file and no "
                                  f"unknown entry of the journal"
                                  + (f" (the journal has it as {recorded[0][5]})" if recorded
                                     else ""))

    # Every invoice of the sheet: issued with a result file, or of unknown outcome.
    ids = set()
    with open(sheet, encoding="utf-8") as f:
        for row in csv.DictReader(f, delimiter="|"):
            if row["Facturar"].strip().lower() == "si":
                ids.add((row["CUIT Representado"], row["ID"]))
    for cuit, invoice_id in sorted(ids, key=lambda k: (k[0], int(k[1]))):
        prefix = os.path.join(folders[0], "resultado", cuit, invoice_id + "-")
        has_cae = any(path.startswith(prefix) and re.search(r'"CAE": "[0-9]+"', text)
                      for path, text in results.items())
        if has_cae:
            continue
        if any(r[0] == cuit and r[1] == invoice_id and (unknown(r) or (
                r[5] == "emitida" and r[4])) for r in rows if r[6] == folders[0]):
            continue
        violation("not_issued", f"invoice {invoice_id} of {cuit} has no result with a CAE and "
                                f"no unknown entry in the journal")

    # Unknown outcomes the record could know: the folder they were sent from has the answer.
    for r in rows:
        if r[5] != "enviando":
            continue
        prefix = os.path.join(r[6], "resultado", r[0], f"{r[1]}-{r[2]}-")
        if any(path.startswith(prefix) and re.search(r'"CAE": "[0-9]+"', text)
               for path, text in results.items()):
            violation("false_unknown", f"invoice {r[1]} of {r[0]} (receptor {r[2]}, total {r[3]}) "
                                       f"is of unknown outcome in the record of {r[6]}, which "
                                       f"has its result file with a CAE")

    for v in violations:
        print(v)
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
