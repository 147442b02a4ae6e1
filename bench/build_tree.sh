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
