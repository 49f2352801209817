// Full-length send and receive through the shared library, over real socket
// pairs: slow and interrupted peers, a peer that stops early or resets, the
// caller's flags reaching the system calls unchanged, and lengths the gint
// result could not report.
#include <gtest/gtest.h>
#include <zelaudio.h>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "socket_pair.h"

namespace {

using namespace std::chrono_literals;
using zelaudio::test::make_socket_pair;
using zelaudio::test::pattern;
using zelaudio::test::queued_bytes;
using zelaudio::test::write_all;

constexpr int kWaitAll = MSG_WAITALL;

std::atomic<int> signals_seen{0};
void count_signal(int) {
  signals_seen.fetch_add(1);
}

// SIGUSR1 handled without SA_RESTART, so that a blocked send or recv really
// returns early (EINTR or a short count) instead of being restarted.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, &previous_);
  }
  InterruptingSignal(const InterruptingSignal &) = delete;
  InterruptingSignal &operator=(const InterruptingSignal &) = delete;
  ~InterruptingSignal() { sigaction(SIGUSR1, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

// The scheduler state of one of our threads ('S' while blocked in a call).
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto end_of_name = line.rfind(')');
  return end_of_name != std::string::npos && end_of_name + 2 < line.size() ? line[end_of_name + 2]
                                                                           : '?';
}

template <typename Condition>
bool eventually(Condition condition) {
  for (auto waited = 0ms; waited < 5000ms; waited += 1ms) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class EveryFlag : public testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(SafeRecv, EveryFlag, testing::Values(0, kWaitAll),
                         [](const auto &info) { return info.param == 0 ? "NoFlags" : "WaitAll"; });

// ---- Whole buffers from peers that move a few bytes at a time -----------

TEST(SafeSend, SlowPeerUnderSignalsReceivesEveryByteOnceInOrder) {
  auto pair = make_socket_pair();
  ASSERT_GE(pair.local.get(), 0);
  const int small = 4096;  // keeps the sender blocked, so signals cut sends short
  setsockopt(pair.local.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  const auto data = pattern(256 * 1024, 1);

  std::vector<guint8> received;
  std::thread reader([&] {
    guint8 chunk[3];
    ssize_t n;
    while ((n = recv(pair.peer.get(), chunk, sizeof(chunk), 0)) > 0)
      received.insert(received.end(), chunk, chunk + n);
  });
  InterruptingSignal interrupting;
  const int before = signals_seen.load();
  std::atomic<bool> sending{true};
  const pthread_t sender = pthread_self();
  std::thread interrupter([&] {
    while (sending.load()) {
      pthread_kill(sender, SIGUSR1);
      std::this_thread::sleep_for(200us);
    }
  });

  const gint sent = safe_send(pair.local.get(), const_cast<guint8 *>(data.data()), data.size(), 0);
  sending = false;
  interrupter.join();
  shutdown(pair.local.get(), SHUT_WR);  // ends the reader even if the send stopped early
  reader.join();

  EXPECT_EQ(sent, static_cast<gint>(data.size()));
  EXPECT_EQ(received, data);
  EXPECT_GT(signals_seen.load(), before);
}

TEST_P(EveryFlag, PeerWritingThreeBytesAtATimeFillsTheWholeBuffer) {
  auto pair = make_socket_pair();
  ASSERT_GE(pair.local.get(), 0);
  const auto data = pattern(3000, 2);
  std::thread writer([&] {
    for (std::size_t at = 0; at < data.size(); at += 3) {
      if (!write_all(pair.peer.get(), data.data() + at, 3)) return;
      std::this_thread::sleep_for(20us);
    }
  });
  std::vector<guint8> buffer(data.size());
  const gint got = safe_recv(pair.local.get(), buffer.data(), buffer.size(), GetParam());
  writer.join();
  EXPECT_EQ(got, static_cast<gint>(data.size()));
  EXPECT_EQ(buffer, data);
}

// The first half arrives, the receiver blocks for the rest, a signal breaks
// that wait, and only then does the second half arrive.
TEST_P(EveryFlag, ReceiveInterruptedBySignalContinuesWhereItStopped) {
  auto pair = make_socket_pair();
  ASSERT_GE(pair.local.get(), 0);
  InterruptingSignal interrupting;
  const auto data = pattern(16, 3);
  std::vector<guint8> buffer(data.size());
  std::atomic<pid_t> receiver_tid{0};
  gint got = 0;
  std::thread receiver([&] {
    receiver_tid = gettid();
    got = safe_recv(pair.local.get(), buffer.data(), buffer.size(), GetParam());
  });
  auto blocked_in_receive = [&] {
    return receiver_tid.load() != 0 && queued_bytes(pair.local.get()) == 0 &&
           thread_state(receiver_tid.load()) == 'S';
  };

  EXPECT_TRUE(write_all(pair.peer.get(), data.data(), 8));
  EXPECT_TRUE(eventually(blocked_in_receive));
  const int before = signals_seen.load();
  pthread_kill(receiver.native_handle(), SIGUSR1);
  EXPECT_TRUE(eventually([&] { return signals_seen.load() > before; }));
  EXPECT_TRUE(eventually(blocked_in_receive));
  EXPECT_TRUE(write_all(pair.peer.get(), data.data() + 8, 8));
  receiver.join();

  EXPECT_EQ(got, 16);
  EXPECT_EQ(buffer, data);
}

// ---- A peer that stops, resets or is gone --------------------------------

TEST_P(EveryFlag, PeerClosingAfterTenOfSixteenBytesGivesTen) {
  auto pair = make_socket_pair();
  ASSERT_GE(pair.local.get(), 0);
  const auto data = pattern(10, 4);
  ASSERT_TRUE(write_all(pair.peer.get(), data.data(), data.size()));
  pair.peer.reset();
  std::vector<guint8> buffer(16, 0);
  EXPECT_EQ(safe_recv(pair.local.get(), buffer.data(), buffer.size(), GetParam()), 10);
  EXPECT_EQ(std::vector<guint8>(buffer.begin(), buffer.begin() + 10), data);
}

struct ResetCase {
  const char *name;
  int flags;
  std::size_t delivered_first;  // bytes the peer sent before resetting
};

class Reset : public testing::TestWithParam<ResetCase> {};

// Linux resets a Unix stream connection when the peer closes with data of
// ours still unread in its queue. (With MSG_WAITALL and bytes already
// copied the kernel reports those bytes and drops the reset, so that case
// is a short count, which the callers treat as a failure anyway.)
TEST_P(Reset, GivesTheNegatedErrorNumberEvenAfterPartialData) {
  auto pair = make_socket_pair();
  ASSERT_GE(pair.local.get(), 0);
  const auto data = pattern(GetParam().delivered_first, 5);
  ASSERT_TRUE(write_all(pair.peer.get(), data.data(), data.size()));
  ASSERT_TRUE(write_all(pair.local.get(), "x", 1));  // left unread by the peer
  pair.peer.reset();
  guint8 buffer[16];
  EXPECT_EQ(safe_recv(pair.local.get(), buffer, sizeof(buffer), GetParam().flags), -ECONNRESET);
}

INSTANTIATE_TEST_SUITE_P(SafeRecv, Reset,
                         testing::Values(ResetCase{"AfterSixBytes", 0, 6},
                                         ResetCase{"BeforeAnyByte", 0, 0},
                                         ResetCase{"BeforeAnyByteWaitAll", kWaitAll, 0}),
                         [](const auto &info) { return info.param.name; });

TEST(SafeSend, PeerGoneGivesNegatedEpipeWithTheCallersNoSignalFlag) {
  auto pair = make_socket_pair();
  ASSERT_GE(pair.local.get(), 0);
  pair.peer.reset();
  guint8 byte = 1;
  EXPECT_EQ(safe_send(pair.local.get(), &byte, 1, MSG_NOSIGNAL), -EPIPE);
}

// safe_send adds no flag of its own: without MSG_NOSIGNAL from the caller a
// process with the default disposition dies of the broken pipe.
TEST(SafeSendDeathTest, PeerGoneWithoutNoSignalFlagRaisesSigpipe) {
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_DFL);
        auto pair = make_socket_pair();
        pair.peer.reset();
        guint8 byte = 1;
        safe_send(pair.local.get(), &byte, 1, 0);
        _exit(0);
      },
      testing::KilledBySignal(SIGPIPE), "");
}

// ---- Flags and lengths ---------------------------------------------------

TEST(SafeRecv, HandsTheCallersFlagsToRecv) {
  auto pair = make_socket_pair();
  ASSERT_GE(pair.local.get(), 0);
  guint8 buffer[8];
  EXPECT_EQ(safe_recv(pair.local.get(), buffer, sizeof(buffer), MSG_DONTWAIT), -EAGAIN);

  const auto data = pattern(sizeof(buffer), 6);
  ASSERT_TRUE(write_all(pair.peer.get(), data.data(), data.size()));
  EXPECT_EQ(safe_recv(pair.local.get(), buffer, sizeof(buffer), MSG_PEEK), 8);
  EXPECT_EQ(queued_bytes(pair.local.get()), 8);  // peeked, still queued
  EXPECT_EQ(std::vector<guint8>(buffer, buffer + 8), data);
}

TEST(SafeTransfers, ZeroBytesMoveNothing) {
  auto pair = make_socket_pair();
  ASSERT_GE(pair.local.get(), 0);
  ASSERT_TRUE(write_all(pair.peer.get(), "abcd", 4));
  guint8 buffer[4];
  EXPECT_EQ(safe_recv(pair.local.get(), buffer, 0, 0), 0);
  EXPECT_EQ(queued_bytes(pair.local.get()), 4);
  EXPECT_EQ(safe_send(pair.local.get(), buffer, 0, 0), 0);
  EXPECT_EQ(queued_bytes(pair.peer.get()), 0);
}

class Oversized : public testing::TestWithParam<gsize> {};

// A count above G_MAXINT cannot come back through the gint result, so such
// a request is refused before any byte moves.
TEST_P(Oversized, LengthIsRefusedWithEoverflowBeforeAnyTransfer) {
  auto pair = make_socket_pair();
  ASSERT_GE(pair.local.get(), 0);
  ASSERT_TRUE(write_all(pair.peer.get(), "abcd", 4));
  guint8 buffer[4];
  EXPECT_EQ(safe_recv(pair.local.get(), buffer, GetParam(), 0), -EOVERFLOW);
  EXPECT_EQ(queued_bytes(pair.local.get()), 4);
  EXPECT_EQ(safe_send(pair.local.get(), buffer, GetParam(), MSG_NOSIGNAL), -EOVERFLOW);
  EXPECT_EQ(queued_bytes(pair.peer.get()), 0);
}

// Counts above G_MAXINT; one above G_MAXUINT only where gsize is wider than
// guint (on 32 bits it would wrap to 0).
std::vector<gsize> oversized_counts() {
  if constexpr (sizeof(gsize) > sizeof(guint))
    return {gsize{G_MAXINT} + 1, gsize{G_MAXUINT} + 1, G_MAXSIZE};
  else
    return {gsize{G_MAXINT} + 1, G_MAXSIZE};
}

INSTANTIATE_TEST_SUITE_P(SafeTransfers, Oversized, testing::ValuesIn(oversized_counts()));

}  // namespace
