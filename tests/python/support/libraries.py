# SPDX-License-Identifier: Apache-2.0
"""What the dynamic loader reads of a shared library: the symbols it exports, its SONAME and the
libraries it needs."""

import re
import subprocess


def exported_symbols(library):
    """The names, demangled, of the symbols `library` defines for other objects to use."""
    listing = subprocess.run(["nm", "--dynamic", "--defined-only", "--demangle", str(library)],
                             capture_output=True, text=True, check=True, timeout=60).stdout
    # "<address> <type> <name>", the name holding spaces of its own.
    return {line.split(" ", 2)[2] for line in listing.splitlines() if line}


def dynamic_entries(library, tag):
    """The values of the `tag` entries (NEEDED, SONAME, ...) of `library`'s dynamic section."""
    dynamic = subprocess.run(["readelf", "--dynamic", str(library)],
                             capture_output=True, text=True, check=True, timeout=60).stdout
    return re.findall(rf"\({tag}\)\s+[^:]+: \[([^\]]+)\]", dynamic)


def soname(library):
    names = dynamic_entries(library, "SONAME")
    return names[0] if names else None
