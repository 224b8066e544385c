#!/usr/bin/python3
"""Writes to stdout (or the file given second) the seccomp program of the camera unit's system-call rules, for bwrap --seccomp:
SystemCallFilter= (allow lists and ~deny lists, by systemd's own groups), SystemCallErrorNumber=,
RestrictAddressFamilies= and MemoryDenyWriteExecute=, read from the unit file given."""
import errno
import socket
import subprocess
import sys

import seccomp


def expand(name, seen=None):
    """The system calls of `name`, a call or a systemd group such as @system-service."""
    seen = set() if seen is None else seen
    if not name.startswith("@"):
        return {name}
    if name in seen:
        return set()
    seen.add(name)
    listing = subprocess.run(["systemd-analyze", "syscall-filter", name], check=True, capture_output=True,
                             text=True).stdout
    calls = set()
    for line in listing.splitlines()[1:]:
        entry = line.strip()
        if entry and not entry.startswith("#"):
            calls |= expand(entry, seen)
    return calls


def directives(path):
    values = {}
    with open(path) as unit:
        for line in unit:
            line = line.strip()
            if "=" in line and not line.startswith(("#", ";", "[")):
                key, value = line.split("=", 1)
                values.setdefault(key, []).append(value)
    return values


def main():
    rules = directives(sys.argv[1])
    allowed = set()
    for value in rules.get("SystemCallFilter", []):
        if value.startswith("~"):
            for name in value[1:].split():
                allowed -= expand(name)
        else:
            for name in value.split():
                allowed |= expand(name)
    code = getattr(errno, rules.get("SystemCallErrorNumber", ["EPERM"])[-1])
    f = seccomp.SyscallFilter(defaction=seccomp.ERRNO(code))
    # Calls allowed only with some arguments; the rest of each is refused with the unit's error.
    conditional = {}
    families = [value for value in rules.get("RestrictAddressFamilies", [])]
    if families:
        conditional["socket"] = [[seccomp.Arg(0, seccomp.EQ, getattr(socket, name))]
                                 for value in families for name in value.split()]
    if rules.get("MemoryDenyWriteExecute", ["no"])[-1] == "yes":
        write, execute = 0x2, 0x4  # PROT_WRITE, PROT_EXEC
        conditional["mmap"] = [[seccomp.Arg(2, seccomp.MASKED_EQ, write | execute, prot)] for prot in (0, write, execute)]
        for call in ("mprotect", "pkey_mprotect"):
            conditional[call] = [[seccomp.Arg(2, seccomp.MASKED_EQ, execute, 0)]]
    for call in sorted(allowed):
        try:
            for arguments in conditional.get(call, [[]]):
                f.add_rule(seccomp.ALLOW, call, *arguments)
        except (RuntimeError, ValueError):
            pass  # not a call of this architecture
    if len(sys.argv) > 2:
        with open(sys.argv[2], "wb") as out:
            f.export_bpf(out)
    else:
        sys.stdout.flush()
        f.export_bpf(sys.stdout)


main()
