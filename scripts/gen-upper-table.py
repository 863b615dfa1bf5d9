# Prints the run table of core/text.cpp: Unicode simple upper-case mappings of the Basic
# Multilingual Plane, from the Unicode version of the Python that runs it.
import unicodedata
m = []
for c in range(0x80, 0x10000):
    if 0xD800 <= c < 0xE000:
        continue
    u = chr(c).upper()
    if len(u) == 1 and u != chr(c):
        m.append((c, ord(u)))
runs = []
for c, u in m:
    d = u - c
    if runs:
        s, e, dd, st = runs[-1]
        if dd == d and ((st == 0 and c - e in (1, 2)) or c - e == st):
            runs[-1] = (s, c, dd, st or c - e)
            continue
    runs.append((c, c, d, 0))
print(unicodedata.unidata_version, len(runs))
items = ["{0x%04X, 0x%04X, %d, %d}" % (s, e, d, st or 1) for s, e, d, st in runs]
line = "   "
for it in items:
    if len(line) + len(it) + 2 > 110:
        print(line)
        line = "   "
    line += " " + it + ","
print(line)
