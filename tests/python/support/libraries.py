# SPDX-License-Identifier: Apache-2.0
"""What the dynamic loader reads of a shared library: the symbols it exports and its SONAME."""

import re
import subprocess


def exported_symbols(library):
    """The names, demangled, of the symbols `library` defines for other objects to use."""
    listing = subprocess.run(["nm", "--dynamic", "--defined-only", "--demangle", str(library)],
                             capture_output=True, text=True, check=True).stdout
    # "<address> <type> <name>", the name holding spaces of its own.
    return {line.split(" ", 2)[2] for line in listing.splitlines() if line}


def soname(library):
    dynamic = subprocess.run(["readelf", "--dynamic", str(library)],
                             capture_output=True, text=True, check=True).stdout
    found = re.search(r"\(SONAME\)\s+Library soname: \[([^\]]+)\]", dynamic)
    return found and found.group(1)
