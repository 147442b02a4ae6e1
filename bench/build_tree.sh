# Sourced by the scripts under bench/ from the repository root.
# build_tree <target>...: builds those targets in BUILD_DIR (default
# build-bench, a Release tree configured here), JOBS jobs at a time (default 4).
build_tree() {
  BUILD_DIR=${BUILD_DIR:-build-bench}
  if [ "$BUILD_DIR" = build-bench ]; then
    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPANOPTRA_TESTS=OFF >/dev/null
  fi
  cmake --build "$BUILD_DIR" --target "$@" -j "${JOBS:-4}" >/dev/null
}

# commit_tree <commit> <target>...: the sources of that commit, taken from
# the history (no checkout: the working tree and its branch stay as they
# are), in build-commit-<hash>/, and those targets built there as build_tree
# builds them; sets COMMIT_DIR to that folder (its tree is build-bench/ in it).
# The tree lies where the working tree's does, relative to its sources, so
# the compiler cache serves what both have alike.
commit_tree() {
  local hash
  hash=$(git rev-parse --short=12 "$1^{commit}")
  COMMIT_DIR=build-commit-$hash
  if [ ! -f "$COMMIT_DIR/CMakeLists.txt" ]; then
    rm -rf "$COMMIT_DIR" "$COMMIT_DIR.part"
    mkdir "$COMMIT_DIR.part"
    git archive "$hash" | tar -x -C "$COMMIT_DIR.part"
    mv "$COMMIT_DIR.part" "$COMMIT_DIR"
  fi
  (cd "$COMMIT_DIR" && BUILD_DIR= build_tree "${@:2}")
}

# build_sides: the application built on the two sides of a comparison, in
# SIDES ("<side>|<executable>|<what it is>"): "before", the commit BEFORE
# names (none when it is empty), and "after", the commit AFTER names, or
# when it is empty the executable APP_BIN names, or else the working tree
# built as build_tree builds it.
build_sides() {
  local tree
  SIDES=()
  if [ -n "$BEFORE" ]; then
    commit_tree "$BEFORE" Panoptra_Pro panoptra_res
    SIDES+=("before|$PWD/$COMMIT_DIR/build-bench/bin/Panoptra_Pro|commit $(git rev-parse --short "$BEFORE^{commit}")")
  fi
  if [ -n "$AFTER" ]; then
    commit_tree "$AFTER" Panoptra_Pro panoptra_res
    SIDES+=("after|$PWD/$COMMIT_DIR/build-bench/bin/Panoptra_Pro|commit $(git rev-parse --short "$AFTER^{commit}")")
  elif [ -n "${APP_BIN:-}" ]; then
    SIDES+=("after|$(realpath "$APP_BIN")|$APP_BIN")
  else
    build_tree Panoptra_Pro panoptra_res
    tree="the working tree ($(git rev-parse --short HEAD)$(git diff --quiet HEAD -- . || echo ' and changes'))"
    SIDES+=("after|$PWD/$BUILD_DIR/bin/Panoptra_Pro|$tree")
  fi
}
