// The daemon's fixed socket path exists for a test only inside a private
// mount namespace, which the test binary's main() enters before any thread
// starts. Without one the tests fail, so that no run skips them silently;
// with ZELAUDIO_REQUIRE_NAMESPACE=0 they skip instead.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "device.h"

namespace zelaudio::test {

using ::zelaudio::tools::kDaemonSocketPath;

// Enters the private namespace and creates the socket's folder in it; call
// first in main(). Remembers why it failed, if it did.
void enter_test_namespace();

// Empty inside the namespace; otherwise why it could not be made.
const std::string &test_namespace_failure();

// False only when ZELAUDIO_REQUIRE_NAMESPACE=0.
bool test_namespace_required();

// For a fixture's SetUp: fails the test without a namespace, or skips it
// when one is not required.
void require_test_namespace();

// Descriptors open in this process.
int open_descriptors();

// Whether a connection to the fixed socket path is accepted right now.
bool daemon_socket_answers();

// Empty unless this process runs under a user-mode emulator such as
// qemu-user, whose programs start with a thread of the emulator's; then why
// a program it runs cannot get a user namespace, which the kernel refuses
// to a multithreaded process.
const std::string &emulator_refuses_user_namespaces();

}  // namespace zelaudio::test

// require_test_namespace() for a test body, which it also leaves.
#define ZELAUDIO_NEED_NAMESPACE()                                                                 \
  do {                                                                                            \
    if (const std::string &why = ::zelaudio::test::test_namespace_failure(); !why.empty()) {      \
      if (::zelaudio::test::test_namespace_required()) FAIL() << "no private namespace: " << why; \
      GTEST_SKIP() << "no private namespace: " << why;                                            \
    }                                                                                             \
  } while (0)

// For a test whose programs need a user namespace (running as a user other
// than root): skips it under a user-mode emulator, saying why.
#define ZELAUDIO_NEED_USER_NAMESPACES()                                                \
  do {                                                                                 \
    if (const std::string &why = ::zelaudio::test::emulator_refuses_user_namespaces(); \
        !why.empty())                                                                  \
      GTEST_SKIP() << why;                                                             \
  } while (0)
