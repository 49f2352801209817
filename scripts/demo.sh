#!/usr/bin/env bash
# The project's main job: shows what the device offers.
set -euo pipefail
build=${1:-build}
"$build/examples/zelaudio-capabilities"
