#!/usr/bin/env bash
# Builds the tree users run (scripts/run.sh starts it): the application and
# its tools, optimised, without the tests. CI builds the same configuration
# with warnings as errors: an optimised build warns about things the test
# build's does not. Usage: scripts/build-app.sh <dir> [more cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
exec bash scripts/build.sh "$dir" -DPANOPTRA_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
