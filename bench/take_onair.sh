#!/usr/bin/env bash
# What the program output shows during takes and fader moves, beside what
# the API reads back as the program's source at the same moment, on this
# build beside a reference build, in the same run.
#
# The build measured is the executable APP_BIN names (with
# panoptra_testsource and panoptra_grab beside it), or else the working
# tree built in Release (build-bench/, or BUILD_DIR); the reference is the
# executable REF_BIN names, or else commit REF (default b2b4509) built as
# bench/build_tree.sh's commit_tree builds it. Each run starts one of them
# afresh beside four 320x180 25 fps test sources ("On air source 1".."4",
# flat colours of their own with a moving white bar). Then
# bench/take_onair.py, over the API: program "OnAir" with source 1 on
# preview and source 2 on program, labelled apart, started, both bus
# windows' network outputs on; faders at 0.0, 0.5 and 1.0 of each of the
# seven transitions, a timed take of 4 s sampled about every 0.3 s (with a
# second timed take and a source on a bus sent while it runs, and a timed
# take after it), a wipe at 0.5, and takes past what a take expects (a
# progress of 1e39 and "inf", a take of 2,147,484 s, a program stopped
# during a take of an hour and started again). After each step it grabs the bus
# windows' outputs and sorts what they show (the old source, the new, a
# blend, a split and its side, and the label drawn), and reads back the
# program bus's source, its tally and its tile's label.
#
# Each run prints one line a step: what the outputs show, what is read
# back, how the two relate and whether the step is as described (see
# bench/take_onair.py); at the end the counts of each build side by side,
# and the load average. A few of the program output's pictures (faders at
# 0.5, the timed take half way and at its end) are kept as PNG files in
# PICTURES (a new folder under /tmp unless set), a folder per run.
#
# Environment: APP_BIN, REF_BIN, REF (b2b4509), BUILD_DIR, JOBS (4), REPEAT
# (1), PICTURES, SETTLE (0.8 s from a fader move to its grab).
set -euo pipefail
cd "$(dirname "$0")/.."
SOURCE_PREFIX="On air source"
REPEAT=${REPEAT:-1}
export PICTURES=${PICTURES:-$(mktemp -d /tmp/take_onair.XXXXXX)}
echo "pictures: $PICTURES"

source bench/turns.sh
drive_in_turns b2b4509 bench/take_onair.py
