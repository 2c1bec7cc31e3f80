#!/usr/bin/env python3
"""Builds Varnel.VERSION.nupkg offline: a zip in the NuGet layout (nuspec, OPC parts), with the
managed assembly, its XML documentation and mono dllmap, the native library per runtime
identifier and the README.

    python3 bindings/dotnet/tools/pack.py --assembly-dir DIR --out DIR --version 1.0.0 \
        --native linux-x64=build/libvarnel.so.1 --native win-x64=build-win/Varnel.dll ...
    python3 bindings/dotnet/tools/pack.py --list PACKAGE.nupkg     # its entries

No registry is reached: nothing is downloaded, the nuget client is not needed.
"""
from __future__ import annotations

import argparse
import pathlib
import sys
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
DOTNET = HERE.parent
ROOT = DOTNET.parents[1]
# The framework folder of the assembly: mono's mcs builds against the .NET Framework 4.6.1
# profile (it cannot target the netstandard reference assembly, which no Debian package ships);
# .NET Core 2.0+ and .NET 5+ load it through their compatibility shims.
FRAMEWORK = "net461"
NATIVE_NAMES = {"win-x64": "Varnel.dll", "linux-x64": "libvarnel.so.1", "linux-arm64": "libvarnel.so.1"}


def nuspec(version: str) -> str:
    return f"""<?xml version="1.0" encoding="utf-8"?>
<package xmlns="http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd">
  <metadata>
    <id>Varnel</id>
    <version>{version}</version>
    <title>Varnel</title>
    <authors>Varnel</authors>
    <license type="expression">Apache-2.0</license>
    <requireLicenseAcceptance>false</requireLicenseAcceptance>
    <readme>README.md</readme>
    <description>The .NET binding of Varnel, the host library of a family of UHF RFID readers: every export as a Cdecl P/Invoke (Varnel.Native) and the Reader layer (inventories, live tags as an event and a Task, tag memory, settings, link statistics, trace and capture), with the native library for win-x64, linux-x64 and linux-arm64.</description>
    <tags>rfid uhf gen2 epc reader native</tags>
    <dependencies>
      <group targetFramework=".NETFramework4.6.1" />
    </dependencies>
  </metadata>
</package>
"""


CONTENT_TYPES = """<?xml version="1.0" encoding="utf-8"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml" />
  <Default Extension="nuspec" ContentType="application/octet" />
  <Default Extension="dll" ContentType="application/octet" />
  <Default Extension="xml" ContentType="application/octet" />
  <Default Extension="config" ContentType="application/octet" />
  <Default Extension="1" ContentType="application/octet" />
  <Default Extension="md" ContentType="application/octet" />
  <Default Extension="txt" ContentType="application/octet" />
  <Default Extension="targets" ContentType="application/octet" />
</Types>
"""

RELS = """<?xml version="1.0" encoding="utf-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Type="http://schemas.microsoft.com/packaging/2010/07/manifest" Target="/Varnel.nuspec" Id="R1" />
</Relationships>
"""


def pack(assembly_dir: pathlib.Path, out: pathlib.Path, version: str, natives: dict[str, pathlib.Path]) -> pathlib.Path:
    out.mkdir(parents=True, exist_ok=True)
    package = out / f"Varnel.{version}.nupkg"
    entries: list[tuple[str, bytes]] = [
        ("_rels/.rels", RELS.encode()),
        ("[Content_Types].xml", CONTENT_TYPES.encode()),
        ("Varnel.nuspec", nuspec(version).encode()),
        ("README.md", (DOTNET / "README.md").read_bytes()),
        ("LICENSE.txt", (ROOT / "LICENSE").read_bytes()),
    ]
    for name in ("Varnel.dll", "Varnel.xml", "Varnel.dll.config"):
        entries.append((f"lib/{FRAMEWORK}/{name}", (assembly_dir / name).read_bytes()))
    # .NET Framework projects do not take runtimes/: the targets copy Varnel.dll beside them.
    entries.append((f"build/{FRAMEWORK}/Varnel.targets", (DOTNET / "src" / "Varnel.targets").read_bytes()))
    for rid, path in sorted(natives.items()):
        entries.append((f"runtimes/{rid}/native/{NATIVE_NAMES[rid]}", path.read_bytes()))
    with zipfile.ZipFile(package, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2027, 1, 1, 0, 0, 0))  # reproducible
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, data)
    return package


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--assembly-dir", type=pathlib.Path)
    parser.add_argument("--out", type=pathlib.Path)
    parser.add_argument("--version", default="1.0.0")
    parser.add_argument("--native", action="append", default=[], help="RID=PATH")
    parser.add_argument("--list", type=pathlib.Path, help="print a package's entries")
    options = parser.parse_args()
    if options.list:
        with zipfile.ZipFile(options.list) as archive:
            print("\n".join(archive.namelist()))
        return 0
    natives = {}
    for item in options.native:
        rid, _, path = item.partition("=")
        if rid not in NATIVE_NAMES:
            parser.error(f"unknown runtime identifier {rid!r}: {', '.join(NATIVE_NAMES)}")
        natives[rid] = pathlib.Path(path)
    print(pack(options.assembly_dir, options.out, options.version, natives))
    return 0


if __name__ == "__main__":
    sys.exit(main())
