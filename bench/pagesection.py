"""pagesection.py — puts one `## ` section into a markdown page: the section of that title is replaced (up to the
next `## ` heading), or added at the end when the page has none. The benchmarks that own a section of
docs/benchmarks.md write it through this."""
import os
import re


def write_section(path, title, body):
    old = open(path).read() if os.path.exists(path) else ""
    lines = old.split("\n")
    start = next((i for i, l in enumerate(lines) if l.strip() == title), None)
    if start is None:
        new = old.rstrip("\n") + "\n\n" + body
    else:
        end = next((i for i in range(start + 1, len(lines)) if re.match(r"## ", lines[i])), len(lines))
        before = "\n".join(lines[:start]).rstrip("\n")
        new = (before + "\n\n" if before else "") + body + ("\n" + "\n".join(lines[end:]) if end < len(lines) else "")
    with open(path, "w") as f:
        f.write(new.rstrip("\n") + "\n")
