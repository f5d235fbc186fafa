# Prints the whole output of each failed case of a gtest log: from its "[ RUN      ]" line to its
# "[  FAILED  ]" line, so the failure's message (a storm's replay line too) is shown with it; and,
# for a log that ends inside a case (a sanitizer's report ends the process, or a bound ended it),
# that case's output to the end. A case's output is cut after `limit` lines (default 1000).
# Usage: awk -f failed_cases.awk [-v limit=N] LOG
BEGIN { if (!limit) limit = 1000 }
function keep(line) {
  if (lines < limit) block = block line "\n"
  else if (lines == limit) block = block "... (the rest of this case's output is in its log)\n"
  lines++
}
/^\[ RUN      \] / { block = ""; lines = 0; in_case = 1; keep($0); next }
in_case { keep($0) }
in_case && /^\[       OK \] / { in_case = 0 }
in_case && /^\[  SKIPPED \] / { in_case = 0 }
in_case && /^\[  FAILED  \] .* \([0-9]+ ms\)$/ { printf "%s", block; in_case = 0 }
END { if (in_case) printf "%s", block }
