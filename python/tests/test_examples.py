"""The examples of examples/python run against the virtual reader."""
import csv
import io
import subprocess
import sys

from conftest import SOURCE

EXAMPLES = SOURCE / "examples" / "python"


def run(name, *arguments):
    return subprocess.run([sys.executable, str(EXAMPLES / name), *arguments], check=True,
                          capture_output=True, text=True, timeout=60)


def test_inventory_to_csv(field200):
    done = run("inventory_to_csv.py", field200.uris[0], "--duration", "0.3", "--tid")
    rows = list(csv.DictReader(io.StringIO(done.stdout)))
    assert len({row["epc"] for row in rows}) == 200 and all(row["tid"] for row in rows)
    assert "200 tags" in done.stderr


def test_tag_memory_round_trip(start_sim):
    done = run("tag_memory.py", start_sim().uri, "--data", "12345678", "--word", "2")
    assert done.stdout.strip().endswith("-> 12345678")
