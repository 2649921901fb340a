#!/usr/bin/env python3
"""Checks one trial of scripts/crash_campaign.sh after its runs ended.

    crash_campaign_check.py FOLDER ISSUED_LOG SHEET_CSV

FOLDER is the working folder the runs used, ISSUED_LOG the simulator's issued-invoices log
(quenfa-sim --registro-emitidas) and SHEET_CSV the pipe CSV the runs issued. Prints one line
per violation ("<check>: <what>") and exits 1 when there was any.

Checks:
  duplicate   no request document issued twice (same print in the simulator's log)
  lost_cae    every CAE the simulator issued is in a result file, or the journal names the
              invoice as of unknown outcome (neither issued nor refused)
  not_issued  every invoice of the sheet marked "si" has a result file with a CAE or an entry
              of unknown outcome in the journal
  half_file   every result and request .json parses; every PDF is whole
  leftover    no temporary of the atomic writer (*.tmp-PID-TID, *.tmp-PID), no temp_from_excel-*.csv, no
              .escritura* probe
  journal     emisiones.sqlite opens, passes "pragma integrity_check" and has its table
"""

import csv
import json
import os
import re
import sqlite3
import sys

KNOWN_OUTCOMES = ("emitida", "rechazada", "fallida")


def main():
    folder, issued_log, sheet = sys.argv[1:4]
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
    for base in ("resultado", "facturasRequest"):
        for root, _dirs, files in os.walk(os.path.join(folder, base)):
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
                if base == "resultado":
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

    for root, dirs, files in os.walk(folder):
        for name in files + dirs:
            if re.search(r"\.tmp-[0-9]+(-[0-9]+)?$", name) or re.fullmatch(r"temp_from_excel-.*\.csv", name) \
                    or name.startswith(".escritura"):
                violation("leftover", os.path.relpath(os.path.join(root, name), folder))

    # The journal.
    rows = []
    journal = os.path.join(folder, "emisiones.sqlite")
    if os.path.exists(journal):
        try:
            db = sqlite3.connect(f"file:{journal}?mode=ro", uri=True)
            check = db.execute("pragma integrity_check").fetchall()
            if check != [("ok",)]:
                violation("journal", f"integrity_check: {check}")
            tables = [r[0] for r in db.execute("select name from sqlite_master where type='table'")]
            if "emisiones" not in tables:
                violation("journal", f"no table emisiones (tables: {tables}, "
                                     f"{os.path.getsize(journal)} bytes)")
            else:
                rows = db.execute("select cuit, id, receptor, total, cae, estado from emisiones"
                                  ).fetchall()
            db.close()
        except sqlite3.Error as e:
            violation("journal", f"cannot be read ({e})")

    def unknown(row):
        return not row[5].startswith(KNOWN_OUTCOMES)

    all_results = "\n".join(results.values())
    for fields in issued:
        cuit, cae, doc_nro, total = fields[1], fields[5], fields[6].strip('"'), fields[7]
        if cae in all_results:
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
        prefix = os.path.join(folder, "resultado", cuit, invoice_id + "-")
        has_cae = any(path.startswith(prefix) and re.search(r'"CAE": "[0-9]+"', text)
                      for path, text in results.items())
        if has_cae:
            continue
        if any(unknown(r) and r[0] == cuit and r[1] == invoice_id for r in rows):
            continue
        violation("not_issued", f"invoice {invoice_id} of {cuit} has no result with a CAE and "
                                f"no unknown entry in the journal")

    for v in violations:
        print(v)
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
