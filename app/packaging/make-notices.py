#!/usr/bin/env python3
"""Writes THIRD-PARTY-NOTICES.txt: the copyright notices and licences of every
library the application and the core are linked with, read from the Debian
packages' copyright files (/usr/share/doc/<package>/copyright) and the common
licence texts of this machine. Run it again after a library changes:

    python3 app/packaging/make-notices.py > app/packaging/THIRD-PARTY-NOTICES.txt
"""
import os
import re
import subprocess
import sys

DOC = "/usr/share/doc"
COMMON = "/usr/share/common-licenses"

# name, Debian package, what it is used for, licence chosen (as the package
# names it), and the licence texts appended at the end.
COMPONENTS = [
    ("Qt 6 (Core, Gui, Widgets, Network, D-Bus, Qml, Quick, Quick Controls, Svg)", "libqt6core6",
     "the desktop application's windows and views", "LGPL-3 (Tandrelle uses Qt under the LGPL-3)", ["LGPL-3", "GPL-3"]),
    ("Qt Declarative (Qml, Quick, Quick Controls)", "libqt6qml6", "the application's views", "LGPL-3", ["LGPL-3", "GPL-3"]),
    ("Qt SVG", "libqt6svg6", "drawing the application's icons", "LGPL-3", ["LGPL-3", "GPL-3"]),
    ("GnuTLS", "libgnutls30", "TLS 1.3 for every link between computers", "LGPL-2.1+", ["LGPL-2.1"]),
    ("Nettle", "libnettle8", "Ed25519, SHA-256, SHA-1 and HMAC", "LGPL-3+ (Tandrelle uses Nettle under the LGPL-3)",
     ["LGPL-3", "GPL-3"]),
    ("ngtcp2", "libngtcp2-9", "QUIC links", "MIT", []),
    ("ngtcp2 crypto for GnuTLS", "libngtcp2-crypto-gnutls2", "QUIC's TLS handshake", "MIT", []),
    ("ICU", "libicu72", "Unicode case folding and collation", "MIT", []),
    ("Boost (Asio, Beast)", "libboost1.74-dev", "the WebSocket and loopback HTTP connections", "BSL-1.0", []),
    ("libcurl", "libcurl4", "HTTPS requests", "curl", []),
    ("OpenSSL", "libssl3", "TLS for the WebSocket connection", "Apache-2.0", ["Apache-2.0"]),
    ("Argon2 (libargon2)", "libargon2-1", "the password verifier", "CC0 or Apache-2.0 (Tandrelle uses it under the Apache-2.0)",
     ["Apache-2.0"]),
    ("MiniUPnPc", "libminiupnpc17", "port mapping on the router (UPnP)", "BSD-3-clause", []),
    ("libsecret", "libsecret-1-0", "keeping the device key in the desktop's key store", "LGPL-2.1+", ["LGPL-2.1"]),
    ("GLib", "libglib2.0-0", "the key store's calls (through libsecret)", "LGPL-2.1+", ["LGPL-2.1"]),
    ("JSON for Modern C++ (nlohmann-json)", "nlohmann-json3-dev", "reading and writing JSON", "Expat", []),
    ("{fmt}", "libfmt9", "formatting log lines", "Expat with embedded exception", []),
    ("libbacktrace (from GCC)", "libgcc-12-dev", "call stacks in crash and hang reports", "BSD-3-clause", []),
    ("GNU C++ library and GCC runtime", "libstdc++6", "the C++ runtime",
     "GPL-3 with the GCC Runtime Library Exception", ["GPL-3", "GCC-exception-3.1"]),
    ("FFmpeg (libavcodec, libavformat, libavutil, libswscale)", "libavcodec59",
     "recording the application's windows to a movie", "GPL-2+ (Debian builds FFmpeg with its GPL parts)", ["GPL-2"]),
    ("x264", "libx264-164", "H.264 video in recordings", "GPL-2+", ["GPL-2"]),
    ("Breeze icons (a few symbols, bundled)", "breeze-icon-theme",
     "the application's symbols where the desktop's icon theme has none", "LGPL-3+", ["LGPL-3", "GPL-3"]),
]

# Copyright files that are not in the machine-readable format.
# For these the notice is the file's own lines that match the pattern.
OLD_FORMAT = {
    "libgnutls30": r"^Copyright \(C\) .*$",
    "libgcc-12-dev": None,  # the libbacktrace paragraph below
    "libstdc++6": r"^GCC is Copyright \(C\)(?:.*\n)+?.*Foundation, Inc\.$",
}


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def version(pkg):
    try:
        return subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "?"


def paragraphs(text):
    return [p for p in re.split(r"\n\s*\n", text) if p.strip()]


def field(par, name):
    """The value of one field of a paragraph, continuation lines included."""
    lines = par.split("\n")
    out = None
    for line in lines:
        if out is None:
            if line.startswith(name + ":"):
                out = [line[len(name) + 1:].strip()]
        elif line.startswith((" ", "\t")):
            out.append(line.strip())
        else:
            break
    return out


def unfold(lines):
    return "\n".join("" if l == "." else l for l in lines)


def notice(pkg, licence):
    text = read(os.path.join(DOC, pkg, "copyright"))
    if pkg in OLD_FORMAT:
        if OLD_FORMAT[pkg] is not None:
            return "\n".join(re.findall(OLD_FORMAT[pkg], text, re.M)), None
        start = text.index("The libbacktrace library is licensed")
        block = text[start:].split("\n\n\n")[0]
        return "Copyright (C) 2012-2022 Free Software Foundation, Inc.\nWritten by Ian Lance Taylor, Google.", \
            block.split("\n", 2)[2].strip("\n")
    pars = paragraphs(text)
    head = next(p for p in pars if (field(p, "Files") or [""])[0] == "*")
    copyright_lines = [l for l in field(head, "Copyright") if l]
    lic_name = field(head, "License")[0]
    body = field(head, "License")[1:]
    if not body:
        for p in pars:
            lic = field(p, "License")
            if p.startswith("License:") and lic and lic[0] == lic_name and len(lic) > 1:
                body = lic[1:]
                break
    body_text = unfold(body) if body else None
    # A text that only points at the common licences is replaced by them below.
    if body_text and "/usr/share/common-licenses" in body_text:
        body_text = None
    return "\n".join("Copyright " + l if not l.lower().startswith("copyright") else l for l in copyright_lines), body_text


def gcc_exception():
    text = read(os.path.join(DOC, "libstdc++6", "copyright"))
    start = text.index("GCC RUNTIME LIBRARY EXCEPTION")
    return text[start:].rstrip() + "\n"


def main():
    out = sys.stdout
    out.write("Tandrelle: third-party notices\n")
    out.write("==============================\n\n")
    out.write("Tandrelle is built with the libraries below, each used under its own licence. The\n"
              "copyright notices and licences are those of the Debian 12 packages the program is\n"
              "linked with; the full texts of the longer licences follow at the end.\n\n")
    out.write("The application program tandrelle links FFmpeg and x264, which Debian builds under\n"
              "the GNU GPL, so that program as a whole is distributed under the GNU GPL version 3.\n"
              "The core library libtandrelle.so and tdxhost do not link them.\n\n")
    needed = []
    for name, pkg, use, licence, texts in COMPONENTS:
        holders, body = notice(pkg, licence)
        out.write("-" * 78 + "\n")
        out.write(f"{name}\n")
        out.write(f"Version {version(pkg)} (Debian package {pkg}); used for {use}.\n")
        out.write(f"Licence: {licence}\n\n")
        out.write(holders.strip() + "\n\n")
        if body:
            out.write(body.strip() + "\n\n")
        else:
            names = ", ".join(texts)
            out.write(f"The licence text is below, under {names}.\n\n")
        for t in texts:
            if t not in needed:
                needed.append(t)
    for t in needed:
        out.write("=" * 78 + "\n")
        out.write(f"{t}\n")
        out.write("=" * 78 + "\n\n")
        if t == "GCC-exception-3.1":
            out.write(gcc_exception())
        else:
            out.write(read(os.path.join(COMMON, t)).rstrip() + "\n")
        out.write("\n")


if __name__ == "__main__":
    main()
