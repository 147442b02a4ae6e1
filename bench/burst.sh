#!/usr/bin/env bash
# What a burst of changes to one program's window does to another
# program's outputs and to the application's GUI thread, on this build
# beside a reference build, in the same run.
#
# The build measured is the executable APP_BIN names (with
# panoptra_testsource and panoptra_grab beside it), or else the working
# tree built in Release (build-bench/, or BUILD_DIR); the reference is the
# executable REF_BIN names, or else commit REF (default fa5068d) built as
# bench/build_tree.sh's commit_tree builds it. Each run starts one of them
# afresh (a temporary HOME, a virtual X server, loopback with high ports)
# beside four 320x180 25 fps test sources ("Burst source 1".."4", another
# process, a private registry; small, so that the machine's load is the
# burst's, not decoding). Then bench/burst.py, over the API: program
# "Steady" (four windows of four, nine, four and nine tiles, its buses,
# network outputs on, started) and program "Busy" (two windows of sixteen
# tiles, its buses, outputs on, started); from PRE seconds before the burst
# to AFTER seconds after it Steady's outputs are grabbed a second at a time
# (panoptra_grab --rate, other processes) and the GUI thread's CPU time
# (the main thread's, /proc/PID/task/PID/stat) is sampled. The burst: one
# client on one kept HTTPS connection sends Busy's Main /layout/modify.json
# (2x2, 3x3 or 4x4 cells) followed by four /window/set_source.json with
# sources chosen at random (the same choices on both builds), back to back,
# for BURST seconds (or MAX_CHANGES layout changes). At the end Busy's Main
# is read back and compared with the last layout and sources sent.
#
# The builds take turns, REPEAT times each (this build first in odd
# rounds, the reference first in even ones). Each run prints the burst's
# requests and answer times, whether the read-back matched, Steady's rate
# second by second and the GUI thread's load after the burst; at the end
# the mean of every figure on each build and their ratio (this build /
# reference), and the load average.
#
# Environment: APP_BIN, REF_BIN, REF (fa5068d), BUILD_DIR, JOBS (4), REPEAT
# (2), BURST (15), MAX_CHANGES (20000), PRE (5), AFTER (30), SEED (1).
set -euo pipefail
cd "$(dirname "$0")/.."
SOURCE_PREFIX="Burst source"

source bench/turns.sh
drive_in_turns fa5068d bench/burst.py
