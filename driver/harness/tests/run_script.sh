#!/usr/bin/env bash
# Runs a script through ubeth-harness and compares its output with the
# expected lines: run_script.sh HARNESS SCRIPT EXPECTED
set -euo pipefail
harness=$1 script=$2 expected=$3
actual=$(mktemp)
trap 'rm -f "$actual"' EXIT
status=0
"$harness" < "$script" > "$actual" || status=$?
if [ "$status" -ne 0 ]; then
  echo "ubeth-harness exited with $status" >&2
  exit 1
fi
diff -u "$expected" "$actual"
