#!/usr/bin/env bash
# How often a label set right after its source was put on a tile is drawn
# as the label the source had before, seen in the window's network output,
# on this build beside a reference build, in the same run.
#
# The build measured is the executable APP_BIN names (with
# panoptra_testsource and panoptra_grab beside it), or else the working
# tree built in Release (build-bench/, or BUILD_DIR); the reference is the
# executable REF_BIN names, or else commit REF (default 22cdbd0) built as
# bench/build_tree.sh's commit_tree builds it. Each run starts one of them
# afresh beside four 320x180 25 fps test sources ("Label source 1".."4");
# bench/label_race.py then sends PAIRS (12) pairs of a placement and a label
# and counts the pairs after which the tile draws another label than the
# one the program holds. The builds take turns, REPEAT (2) times each.
set -euo pipefail
cd "$(dirname "$0")/.."
SOURCE_PREFIX="Label source"

source bench/turns.sh
both_builds 22cdbd0
take_turns python3 bench/label_race.py

python3 - "$RESULTS" <<'PY'
import glob, json, os, sys
for side in ("ours", "reference"):
    runs = [json.load(open(p)) for p in sorted(glob.glob(os.path.join(sys.argv[1], side + ".*.json")))]
    print("%-9s stale labels: %s" % (side, ", ".join("%d of %d" % (len(r["stale"]), r["pairs"]) for r in runs) or "no run"))
PY
print_load
