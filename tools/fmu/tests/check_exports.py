"""The FMU library exports exactly the functions its FMI header declares.

usage: check_exports.py LIBRARY HEADER [OBJDUMP]

An ELF library is read with nm -D; a Windows DLL with the MinGW objdump -p
given as OBJDUMP (its export name table).
"""
import re
import subprocess
import sys


def main() -> int:
    library, header = sys.argv[1:3]
    declared = set(re.findall(r"^\s*X\([^,]+,\s*(fmi[23]\w+),", open(header).read(), re.M))
    if len(sys.argv) > 3:
        out = subprocess.run([sys.argv[3], "-p", library], check=True, capture_output=True, text=True).stdout
        table = out.split("[Ordinal/Name Pointer] Table", 1)[1].split("\n\n", 1)[0]
        exported = set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", table, re.M))
    else:
        out = subprocess.run(["nm", "-D", "--defined-only", library], check=True, capture_output=True,
                             text=True).stdout
        exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
    missing, extra = sorted(declared - exported), sorted(exported - declared)
    if missing or extra or not declared:
        print(f"missing: {missing}\nextra: {extra}")
        return 1
    print(f"{library}: the {len(declared)} declared functions, nothing else")
    return 0


if __name__ == "__main__":
    sys.exit(main())
