#!/usr/bin/python3
"""Checks the export and import tables of the cross-built Windows binaries.

    check_pe_tables.py OBJDUMP exports DLL
    check_pe_tables.py OBJDUMP imports BINARY

Reads the tables with the MinGW objdump (-p). "exports": the DLL exports
exactly the thirteen entry points, DllCreatModel under its decorated name and
the other twelve plain, and nothing else. "imports": the binary imports only
the system DLLs below, so the runtimes of the compiler are linked in and the
DLL loads on a bare Windows installation.
"""
import subprocess
import sys

EXPECTED_EXPORTS = sorted([
    "?DllCreatModel@@YAXXZ",
    "DllInitPosAngState",
    "DllInitGpsPos",
    "DllGetInitInputs",
    "DllReInitModel",
    "DllInputPWMs",
    "DllInputTerrain",
    "DllInCopterData",
    "Dllstep",
    "DlloutputSensors",
    "DlloutputGPS",
    "DlloutModel3DInfo",
    "DllDestroyModel",
])

# MinGW-w64's default C runtime on Debian 12 is msvcrt.dll (not the UCRT
# api-ms-win-crt-* set); KERNEL32.dll supplies the rest.
EXPECTED_IMPORTS = ["KERNEL32.dll", "msvcrt.dll"]


def objdump(tool, path):
    return subprocess.run([tool, "-p", path], check=True, capture_output=True, text=True).stdout


def exported_names(dump):
    """Names of the [Ordinal/Name Pointer] Table, the DLL's export name list."""
    names, inside = [], False
    for line in dump.splitlines():
        if line.strip() == "[Ordinal/Name Pointer] Table":
            inside = True
            continue
        if inside:
            if not line.strip():
                break
            # "\t[   0] ?DllCreatModel@@YAXXZ"
            names.append(line.split("]", 1)[1].strip())
    return names


def imported_dlls(dump):
    """{DLL name: [imported function names]} of the import table."""
    dlls, current = {}, None
    for line in dump.splitlines():
        if "DLL Name:" in line:
            current = line.split("DLL Name:", 1)[1].strip()
            dlls[current] = []
        elif current is not None:
            fields = line.split()
            if not fields:
                current = None
            elif fields[0] != "vma:" and len(fields) >= 3:
                # "<vma> <hint> <name>"
                dlls[current].append(fields[2])
    return dlls


def main():
    if len(sys.argv) != 4 or sys.argv[2] not in ("exports", "imports"):
        print(__doc__, file=sys.stderr)
        return 2
    tool, what, path = sys.argv[1:]
    dump = objdump(tool, path)
    if "file format pei-x86-64" not in dump:
        print(f"{path} is not a PE32+ x86-64 image", file=sys.stderr)
        return 1
    if what == "exports":
        # Compared in table order: the loader's name lookup (GetProcAddress)
        # searches the name table by bisection, so it must be sorted.
        found, expected = exported_names(dump), EXPECTED_EXPORTS
    else:
        imports = imported_dlls(dump)
        found, expected = sorted(imports), EXPECTED_IMPORTS
    print(f"{what} of {path}:")
    for name in found:
        print(f"  {name}" + (f": {' '.join(imports[name])}" if what == "imports" else ""))
    if found != expected:
        missing = sorted(set(expected) - set(found))
        extra = sorted(set(found) - set(expected))
        print(f"expected exactly {expected}\n  missing: {missing}\n  unexpected: {extra}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
