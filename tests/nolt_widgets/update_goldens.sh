#!/bin/sh
# Regenerates the golden pictures of the timer widgets from the current build.
# Look at every picture that changed and at `git diff --stat tests/nolt_widgets/golden` before committing.
set -eu
build_dir=${1:-build/default}
binary="$build_dir/tests/nolt_widgets/nolt_widgets_test"
[ -x "$binary" ] || { echo "no test binary at $binary (build first, or pass the build folder)" >&2; exit 1; }
mkdir -p "$(dirname "$0")/golden"
# Each picture runs in a process of its own (the storage service lives for a process).
for picture in $("$binary" --gtest_list_tests --gtest_filter='Screens/NoltWidgetGoldens.*' | sed -n 's/^  \([^ ]*\).*/\1/p'); do
    WIDGETS_UPDATE_GOLDENS=1 "$binary" --gtest_filter="Screens/NoltWidgetGoldens.$picture" >/dev/null
done
git -C "$(dirname "$0")" status --short -- golden
