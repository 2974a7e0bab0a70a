# Checks for the shell-driven tests: `expect WHAT ACTUAL EXPECTED` prints
# "FAILED: WHAT" and the difference when they differ, and sets failed=1; the
# script ends with `exit $failed`.
failed=0
expect() {
  if [ "$2" != "$3" ]; then
    echo "FAILED: $1"
    diff <(printf '%s\n' "$3") <(printf '%s\n' "$2") || true
    failed=1
  fi
}
