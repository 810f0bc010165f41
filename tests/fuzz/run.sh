#!/bin/sh
# Runs every fuzz target built in BUILD/fuzz for SECONDS each, starting from
# its seed corpus in tests/fuzz/corpus/NAME. What a run finds new goes to
# BUILD/corpus/NAME, never into the repository; a finding leaves its input
# in BUILD/findings and fails.
set -u
build=${1:?usage: run.sh BUILD SECONDS}
seconds=${2:?usage: run.sh BUILD SECONDS}
here=$(dirname "$0")
status=0
found=0
for target in "$build"/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  found=1
  name=$(basename "$target" _fuzz)
  seeds="$here/corpus/$name"
  # The target's temporary trees (kept for its whole process) go below the
  # build directory and are removed after it, not left in /tmp.
  scratch="$(cd "$build" && pwd)/tmp/$name"
  rm -rf "$scratch"
  mkdir -p "$build/corpus/$name" "$build/findings" "$seeds" "$scratch"
  echo "fuzz: $name for ${seconds}s"
  if ! TMPDIR="$scratch" ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
       "$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
         -artifact_prefix="$build/findings/$name-" -print_final_stats=1 \
         "$build/corpus/$name" "$seeds" > "$build/fuzz-$name.log" 2>&1; then
    echo "fuzz: $name FOUND A FAULT (see $build/fuzz-$name.log and $build/findings)"
    tail -40 "$build/fuzz-$name.log"
    status=1
  else
    grep -E '^stat::number_of_executed_units' "$build/fuzz-$name.log" | sed "s/^/fuzz: $name /"
  fi
  rm -rf "$scratch"
done
[ "$found" = 1 ] || { echo "fuzz: no targets in $build/fuzz"; exit 1; }
exit $status
