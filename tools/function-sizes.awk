# Prints "path<TAB>line<TAB>name<TAB>lines" for every function body in the
# C++ sources it reads, counted from the first line of its head. Comments,
# strings and preprocessor lines are skipped; a body is a brace block at
# namespace or class level whose head ends like a function's (a parameter
# list and its qualifiers, a constructor's initialisers, or a lambda). Blocks
# inside a body belong to it.
function trim(s) { sub(/^[ \t\n]+/, "", s); sub(/[ \t\n]+$/, "", s); return s }
function isfunc(h,   t, prev) {
  t = trim(h)
  if (t ~ /\)[ \t\n]*->/) return 1
  do {
    prev = t
    sub(/[ \t\n]*(const|noexcept|override|final|mutable|volatile|&&|&)$/, "", t)
    sub(/[ \t\n]*noexcept[ \t\n]*\([^()]*\)$/, "", t)
    t = trim(t)
  } while (t != prev)
  if (t ~ /\)$/ || t ~ /\]$/) return 1
  if (t ~ /\)[ \t\n]*:/ && t ~ /[\)\}]$/) return 1
  return 0
}
function fname(h,   t, i, n) {
  t = h
  gsub(/\n/, " ", t)
  i = index(t, "(")
  if (i == 0) return "lambda"
  t = trim(substr(t, 1, i - 1))
  if (t ~ /\]$/ || t == "") return "lambda"
  n = split(t, parts, /[ \t*&]+/)
  return parts[n]
}
FNR == 1 {
  sp = 0; nf = 0; head = ""; hline = 0; parens = 0; mode = ""; cont = 0
}
{
  line = $0
  if (mode == "" && !cont && line ~ /^[ \t]*#/) { cont = (line ~ /\\$/); next }
  if (cont) { cont = (line ~ /\\$/); next }
  n = length(line)
  for (i = 1; i <= n; i++) {
    c = substr(line, i, 1)
    if (mode == "block") { if (c == "*" && substr(line, i + 1, 1) == "/") { mode = ""; i++ } continue }
    if (mode == "str") { if (c == "\\") i++; else if (c == "\"") mode = ""; continue }
    if (mode == "chr") { if (c == "\\") i++; else if (c == "'") mode = ""; continue }
    if (mode == "raw") {
      j = index(substr(line, i), rawend)
      if (j == 0) { i = n; continue }
      i += j + length(rawend) - 2; mode = ""; continue
    }
    if (c == "/" && substr(line, i + 1, 1) == "/") break
    if (c == "/" && substr(line, i + 1, 1) == "*") { mode = "block"; i++; continue }
    if (c == "R" && substr(line, i + 1, 1) == "\"" && (i == 1 || substr(line, i - 1, 1) !~ /[A-Za-z0-9_]/)) {
      rest = substr(line, i + 2); k = index(rest, "(")
      rawend = ")" substr(rest, 1, k - 1) "\""; mode = "raw"; i += k + 1; c = "\""
      if (nf == 0) head = head c
      continue
    }
    if (c == "\"") { mode = "str"; if (nf == 0) head = head c; continue }
    if (c == "'" && (i == 1 || substr(line, i - 1, 1) !~ /[0-9A-Fa-f]/)) { mode = "chr"; continue }
    if (c == "{") {
      if (nf > 0) kind = "I"
      else if (parens > 0 || (trim(head) ~ /\)[ \t\n]*:/ && trim(head) ~ /[A-Za-z0-9_>]$/)) kind = "B"
      else if (isfunc(head)) kind = "F"
      else kind = "S"
      sp++; kinds[sp] = kind
      if (kind == "F") { nf++; starts[sp] = (hline ? hline : FNR); names[sp] = fname(head) }
      if (kind != "B") { head = ""; hline = 0; parens = 0 }
      continue
    }
    if (c == "}") {
      if (sp == 0) continue
      kind = kinds[sp]
      if (kind == "F") { nf--; printf "%s\t%d\t%s\t%d\n", FILENAME, starts[sp], names[sp], FNR - starts[sp] + 1 }
      sp--
      if (kind == "B") head = head "{}"
      else if (nf == 0) { head = ""; hline = 0; parens = 0 }
      continue
    }
    if (nf > 0) continue
    if (c == ";") { head = ""; hline = 0; parens = 0; continue }
    if (c == "(") parens++
    if (c == ")" && parens > 0) parens--
    if (hline == 0 && c !~ /[ \t]/) hline = FNR
    head = head c
  }
  if (nf == 0 && mode != "block" && head != "") head = head "\n"
}
