// The daemon's socket path exists only inside a private mount namespace,
// entered by the test binary's main() before any thread starts.
#pragma once

namespace zelaudio::test {

// Skips the calling test (GTEST_SKIP) when the namespace could not be made,
// or fails it when ZELAUDIO_REQUIRE_NAMESPACE=1 says it must exist. Call it
// first in a fixture's SetUp.
void require_private_daemon_path();

}  // namespace zelaudio::test
