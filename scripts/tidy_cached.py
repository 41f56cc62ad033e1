#!/usr/bin/env python3
"""clang-tidy over the given sources, skipping those already found clean.

A source is skipped when a stamp exists for the hash of everything its
result depends on: the clang-tidy version and configuration, its compile
command (with the checkout's path taken out, so any clone hits), its own text
and the text of every project header it reaches through #include "...".
System headers are covered by the tool and compiler versions. Only clean
results are remembered; a source with findings is checked again every run.

usage: tidy_cached.py BUILD_DIR FILE...   (prints findings, exit 1 if any)
"""
import concurrent.futures
import hashlib
import json
import os
import re
import subprocess
import sys

INCLUDE = re.compile(rb'^\s*#\s*include\s*"([^"]+)"', re.M)


def tool_versions():
    out = b""
    for cmd in (["clang-tidy", "--version"], ["c++", "--version"]):
        out += subprocess.run(cmd, capture_output=True, check=False).stdout
    return out


def main():
    build, files = sys.argv[1], sys.argv[2:]
    root = os.getcwd()
    cache = os.environ.get("ZV_TIDY_CACHE", os.path.join(os.path.expanduser("~"), ".cache", "zerinfp-tidy"))
    os.makedirs(cache, exist_ok=True)

    headers = subprocess.run(["git", "ls-files", "*.h"], capture_output=True, check=True, text=True).stdout.split()
    by_name = {}
    for h in headers:
        by_name.setdefault(os.path.basename(h), []).append(h)
    texts = {}

    def text(path):
        if path not in texts:
            with open(path, "rb") as f:
                texts[path] = f.read()
        return texts[path]

    def reached(path):
        """Every project header path reaches, by name (all candidates when a
        name is ambiguous, so the key can only be too wide)."""
        seen, todo = set(), [path]
        while todo:
            for name in INCLUDE.findall(text(todo.pop())):
                for h in by_name.get(os.path.basename(name.decode()), []):
                    if h.endswith(name.decode()) and h not in seen:
                        seen.add(h)
                        todo.append(h)
        return sorted(seen)

    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = {os.path.relpath(e["file"], root): e.get("command", " ".join(e.get("arguments", []))) for e in json.load(f)}
    with open(".clang-tidy", "rb") as f:
        common = hashlib.sha256(tool_versions() + f.read()).digest()

    def key(src):
        h = hashlib.sha256(common)
        h.update(commands.get(src, "").replace(root, ".").encode())
        for p in [src] + reached(src):
            h.update(p.encode() + b"\0" + text(p) + b"\0")
        return h.hexdigest()

    def check(src):
        stamp = os.path.join(cache, key(src))
        if os.path.exists(stamp):
            return ""
        r = subprocess.run(["clang-tidy", "-p", build, "--quiet", src], capture_output=True, text=True, check=False)
        findings = "\n".join(l for l in r.stdout.splitlines() if "warning:" in l or "error:" in l)
        if not findings and r.returncode == 0:
            open(stamp, "w").close()
        return findings or ("" if r.returncode == 0 else f"{src}: clang-tidy failed ({r.returncode})")

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        found = [r for r in pool.map(check, files) if r]
    for f in found:
        print(f)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
