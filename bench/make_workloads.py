#!/usr/bin/env python3
"""Writes the benchmark workloads, each as a Vexal scenario and its node equivalent doing the
same work, into the folder given as the only argument (its parent receives Vexal's log)."""
import os
import sys

out = sys.argv[1]
os.makedirs(os.path.join(out, "inc"), exist_ok=True)

def write(name, text):
    with open(os.path.join(out, name), "w", encoding="utf-8") as f:
        f.write(text)

# Start-up: nothing to run.
write("empty.js", "")

# _Log: 100,000 lines of about 40 characters; stdout goes to a file.
LINE = "log line with about forty characters #"
write("log.vexal.js", f"for (var i = 0; i < 100000; i++) _Log('{LINE}' + i);\n")
write("log.node.js", f"for (var i = 0; i < 100000; i++) console.log('{LINE}' + i);\n")

# Include: 1,000 small files, each defining a function and a variable, in one global scope.
for i in range(1000):
    write(f"inc/f{i}.js", f"var value{i} = {i};\nfunction get{i}() {{ return value{i} * 2; }}\n")
write("include.vexal.js",
      "for (var i = 0; i < 1000; i++) Include('inc/f' + i + '.js');\n"
      "var sum = 0; for (var i = 0; i < 1000; i++) sum += this['get' + i]();\n")
write("include.node.js",
      "const fs = require('fs'), vm = require('vm'), path = require('path');\n"
      "for (var i = 0; i < 1000; i++) {\n"
      "  const file = path.join(process.cwd(), 'inc/f' + i + '.js');\n"
      "  vm.runInThisContext(fs.readFileSync(file, 'utf8'), { filename: file });\n"
      "}\n"
      "var sum = 0; for (var i = 0; i < 1000; i++) sum += globalThis['get' + i]();\n")

# Big scenarios of small functions, each called once: 1,600 of them (507 KB), and as many as
# make 360 KB and 900 KB (the uncached rows against node).
def function_text(i):
    body = " ".join(f"t = (t * 31 + {k}) % 1000003;" for k in range(8))
    return (f"function work{i}(x) {{\n  var t = x + {i};\n  // {'padding ' * 1}\n"
            f"  {body}\n  return t;\n}}\nacc += work{i}(acc);\n")


def big_scenario(count=None, size=None):
    parts, length, i = ["var acc = 1;\n"], len("var acc = 1;\n"), 0
    while (count is not None and i < count) or (size is not None and length < size):
        parts.append(function_text(i))
        length += len(parts[-1])
        i += 1
    return "".join(parts)


for name, text in (("big.js", big_scenario(count=1600)), ("big360.js", big_scenario(size=360000)),
                   ("big900.js", big_scenario(size=900000))):
    write(name, text)
    print(f"{name}: {len(text.encode())} bytes")
