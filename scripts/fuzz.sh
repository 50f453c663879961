#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each on its seed corpus for a bounded time; a crash,
# leak, time-out or broken property in any of them fails the run and leaves the input that
# caused it in build/fuzz/findings/.
# Usage: scripts/fuzz.sh [seconds-per-target] [target...]   (default: 6 seconds, every target)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-6}"
shift || true
mkdir -p build
if ! scripts/setup.sh fuzz >build/fuzz-setup.log 2>&1; then
  tail -n 40 build/fuzz-setup.log
  echo "fuzz: the targets did not build (the whole log: build/fuzz-setup.log)"
  exit 1
fi
rm -f build/fuzz-setup.log

bin=build/fuzz/fuzz
targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in "$bin"/fuzz_*; do targets+=("${f##*/fuzz_}"); done
fi
mkdir -p build/fuzz/findings
passed=0
failed=0
for name in "${targets[@]}"; do
  # New inputs go to the first folder, in the build tree; the seeds in the repository stay as
  # they are.
  grown="build/fuzz/corpus/$name"
  mkdir -p "$grown"
  log="build/fuzz/findings/$name.log"
  if "$bin/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="build/fuzz/findings/$name-" \
    "$grown" "fuzz/corpus/$name" >"$log" 2>&1; then
    passed=$((passed + 1))
    result=ok
  else
    failed=$((failed + 1))
    result=FAILED
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)
  printf '%-14s %-6s %10s runs  %s\n' "$name" "$result" "${runs:-?}" "${cov:-cov: ?}"
  if [ "$result" = FAILED ]; then
    grep -E '^(property broken|==[0-9]+==ERROR|SUMMARY)' "$log" | head -n 5 || true
    echo "  log: $log"
  fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
