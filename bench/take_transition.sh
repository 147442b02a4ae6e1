#!/usr/bin/env bash
# What a run of timed transitions costs the program bus window of a
# program with live tiles, per picture it sends out, beside the same window
# at rest, on this build beside a reference build, in the same run.
#
# The build measured is the executable APP_BIN names (with
# panoptra_testsource and panoptra_grab beside it), or else the working
# tree built in Release (build-bench/, or BUILD_DIR); the reference is the
# executable REF_BIN names, or else commit REF (default b2b4509) built as
# bench/build_tree.sh's commit_tree builds it. Each run starts one of them
# afresh beside four 320x180 25 fps test sources ("Take source 1".."4").
# Then bench/take_transition.py, over the API: program "Takes" (Main of
# nine tiles with the test sources, source 1 on preview, source 2 on
# program, started, the outputs of both buses and Main on). For
# SECONDS_MEASURED at rest, then as long during a run of timed takes (2 s
# each, transitions 1 to 7 in turn, each sent once the one before has
# ended, and 2 s after it was taken at the soonest), it counts the pictures the program bus window's output delivers
# (panoptra_grab --rate) and the CPU time of that window's render thread and
# of the whole application.
#
# The builds take turns, REPEAT times each (this build first in odd
# rounds, the reference first in even ones). Each run prints the output's
# rate, the CPU time a picture of the render thread and of the application
# (and their cores), at rest and during the takes, and how many takes were
# accepted; at the end the mean of every figure on each build and their
# ratio (this build / reference), and the load average.
#
# Environment: APP_BIN, REF_BIN, REF (b2b4509), BUILD_DIR, JOBS (4), REPEAT
# (2), SECONDS_MEASURED (30).
set -euo pipefail
cd "$(dirname "$0")/.."
SOURCE_PREFIX="Take source"

source bench/turns.sh
drive_in_turns b2b4509 bench/take_transition.py
