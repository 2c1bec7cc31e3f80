#!/usr/bin/env python3
"""The '+' schemes' tables in src/identity/epc_plus_tables.inc are what
scripts/generate_tds_plus_tables.py writes from the shared copy of TDT's tables
(../shared/identity/tds-plus-tables.json beside the project). Skipped (exit 77) where that copy
is not there."""
import pathlib
import subprocess
import sys

root = pathlib.Path(__file__).resolve().parents[1]
tables = root.parent / "shared" / "identity" / "tds-plus-tables.json"
if not tables.is_file():
    print(f"skipped: {tables} is not here, so the generated tables have nothing to be checked against")
    sys.exit(77)
sys.exit(subprocess.call([sys.executable, str(root / "scripts" / "generate_tds_plus_tables.py"), "--check",
                          str(tables), str(root / "src" / "identity" / "epc_plus_tables.inc")]))
