#!/bin/bash
# Capacity of the typical script in the host's process, apart and bare, at buffers of 64 and
# 256 frames, on 1, 2, 4 and 8 cores one after another (taskset -c FIRST..FIRST+N-1), each
# with the three sides taking turns in one run of isolated_capacity_bench; prints each run's
# table. Extra arguments go to the bench (e.g. --helpers-fifo 60, or the seconds of a run).
# Usage: bench/capacity_cores.sh BUILD_DIR [FIRST_CORE] [BENCH ARGUMENTS...]
set -e
build="$1"
first="${2:-1}"
shift 2 || shift $#
for cores in 1 2 4 8; do
    last=$((first + cores - 1))
    echo "== cores $first-$last, load $(cut -d' ' -f1-3 /proc/loadavg)"
    taskset -c "$first-$last" "$build/bin/isolated_capacity_bench" "$@" |
        sed -n '/^capacity/,$p'
done
