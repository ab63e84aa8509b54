#!/bin/sh
# Regenerates the golden pictures of the graphics layer's render tests from the current build.
# Review the pictures and `git diff --stat tests/gfx/golden` before committing them.
set -eu
build_dir=${1:-build/default}
binary="$build_dir/tests/gfx/gfx_test"
[ -x "$binary" ] || { echo "no test binary at $binary (build first, or pass the build folder)" >&2; exit 1; }
GFX_UPDATE_GOLDENS=1 "$binary" --gtest_filter='GfxRender.*'
git -C "$(dirname "$0")" status --short -- golden
