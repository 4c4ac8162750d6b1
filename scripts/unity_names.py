#!/usr/bin/env python3
"""Lists file-local names that two sources of one library target share.

A unity build compiles a library's sources as one translation unit, so the
names each file keeps to itself (in an anonymous namespace, or `static` at
namespace scope) meet.  Two definitions of one name with the same signature
fail to compile, but two overloads of one name (a file-local `Log(float)`
next to another file's `Log(double)`) compile and may quietly change which
function a call reaches.  This scan finds every such shared name, so each
can be given a name specific to its file.

    scripts/unity_names.py DIR...          # each DIR's library sources
    scripts/unity_names.py --tests DIR...  # each DIR's test files

Prints "name: file, file" per shared name and exits 1 when there is one.
"""
import collections
import os
import re
import sys

IDENT = re.compile(r"[A-Za-z_]\w*")
KEYWORDS = set("""
  alignas alignof and asm auto bool break case catch char class const
  constexpr const_cast continue decltype default delete do double
  dynamic_cast else enum explicit extern false float for friend goto if
  inline int long mutable namespace new noexcept not nullptr operator or
  private protected public register reinterpret_cast return short signed
  sizeof static static_assert static_cast struct switch template this
  throw true try typedef typeid typename union unsigned using virtual void
  volatile while int8_t int16_t int32_t int64_t uint8_t uint16_t uint32_t
  uint64_t size_t std const_iterator iterator""".split())


def strip_comments_and_strings(text):
  """Blanks comments, string and character literals, keeping line breaks."""
  out = []
  i, n = 0, len(text)
  while i < n:
    c = text[i]
    if text.startswith("//", i):
      j = text.find("\n", i)
      i = n if j < 0 else j
    elif text.startswith("/*", i):
      j = text.find("*/", i + 2)
      j = n if j < 0 else j + 2
      out.append("\n" * text.count("\n", i, j))
      i = j
    elif c == 'R' and text.startswith('R"', i):
      m = re.match(r'R"([^(]*)\(', text[i:])
      end = text.find(")" + m.group(1) + '"', i) if m else -1
      j = n if end < 0 else end + len(m.group(1)) + 2
      out.append('""' + "\n" * text.count("\n", i, j))
      i = j
    elif c in "\"'":
      j = i + 1
      while j < n and text[j] != c:
        j += 2 if text[j] == "\\" else 1
      out.append(c + c)
      i = j + 1
    else:
      out.append(c)
      i += 1
  return "".join(out)


def top_level_statements(body):
  """Yields the statements at brace depth 0 of `body`, each with the text of
  its braces cut out, plus the bodies of nested anonymous namespaces."""
  depth, start, i = 0, 0, 0
  while i < len(body):
    c = body[i]
    if c == "{":
      if depth == 0:
        head = body[start:i]
        block_start = i
      depth += 1
    elif c == "}":
      depth -= 1
      if depth == 0:
        yield head, body[block_start + 1:i]
        # A definition ends at its closing brace unless a declarator or
        # `;` follows (struct S {...} s;): those end at the `;`.
        start = i + 1
    elif c == ";" and depth == 0:
      yield body[start:i], None
      start = i + 1
    i += 1


def declared_name(head):
  """The name a top-level declaration or definition introduces."""
  head = re.sub(r"#.*", "", head).strip()
  if not head or head.startswith(("using", "friend", "extern \"C\"")):
    return None
  head = re.sub(r"template\s*<.*?>\s*", "", head, flags=re.S)
  m = re.match(r"(?:typedef\b.*\b)(\w+)\s*$", head, re.S)
  if m:
    return m.group(1)
  m = re.match(r"(?:\w+\s+)*(?:class|struct|enum(?:\s+class)?|union)\s+"
               r"(?:alignas\s*\(.*?\)\s*)?(\w+)", head, re.S)
  if m and "(" not in head.split(m.group(1))[0]:
    return m.group(1)
  if re.search(r"\boperator\b", head):
    return None  # operators overload by design; their types keep them apart
  m = re.search(r"(\w+)\s*\(", head)
  eq = head.find("=")
  if m and (eq < 0 or m.start() < eq):
    name = m.group(1)
    # Keywords, and macro invocations such as TEST(...) or BENCHMARK(...).
    if name in KEYWORDS or re.fullmatch(r"[A-Z0-9_]+", name):
      return None
    return name
  lhs = head if eq < 0 else head[:eq]
  lhs = re.sub(r"\[.*?\]", "", lhs)
  names = [w for w in IDENT.findall(lhs) if w not in KEYWORDS]
  return names[-1] if names else None


def file_local_names(path):
  text = strip_comments_and_strings(open(path, encoding="utf-8").read())
  text = re.sub(r"^\s*#.*$", "", text, flags=re.M)
  names = set()

  def walk(body, local):
    for head, block in top_level_statements(body):
      h = head.strip()
      m = re.match(r"(?:inline\s+)?namespace\s*([\w:]*)\s*$", h)
      if m and block is not None:
        walk(block, local or not m.group(1))
        continue
      if h.startswith("extern") and block is not None:
        walk(block, local)
        continue
      if local or re.match(r"(?:\w+\s+)*static\b", h):
        name = declared_name(h)
        if name:
          names.add(name)

  walk(text, False)
  return names


def main(args):
  tests = args[:1] == ["--tests"]
  dirs = args[1:] if tests else args
  found = False
  for d in dirs:
    owners = collections.defaultdict(list)
    for f in sorted(os.listdir(d)):
      if not f.endswith(".cc") or f.endswith(".pb.cc"):
        continue
      if f.endswith("_test.cc") == tests:
        for name in file_local_names(os.path.join(d, f)):
          owners[name].append(f)
    for name, files in sorted(owners.items()):
      if len(files) > 1:
        found = True
        print(f"{d}: {name}: {', '.join(files)}")
  return 1 if found else 0


if __name__ == "__main__":
  sys.exit(main(sys.argv[1:]))
