// The tools' descriptor owner closes what it holds whenever it stops
// holding it, and never twice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "unique_fd.h"

namespace {

using zelaudio::tools::UniqueFd;

// Only EBADF means closed; another error would still count as open. Numbers of closed descriptors
// are reused, so ask before anything else is opened.
bool is_open(int fd) {
  return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Two descriptors of a pipe, each in an owner.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // From here the owners close both ends when the Pipe goes out of scope.
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  UniqueFd read_end, write_end;
};

TEST(UniqueFd, MoveAssignmentClosesWhatItHeld) {
  Pipe p;
  const int old = p.read_end.get();
  const int moved = p.write_end.get();
  p.read_end = std::move(p.write_end);
  EXPECT_FALSE(is_open(old));
  EXPECT_EQ(p.read_end.get(), moved);
  EXPECT_TRUE(is_open(moved));
  EXPECT_EQ(p.write_end.get(), -1);
}

TEST(UniqueFd, SelfMoveAssignmentKeepsTheDescriptor) {
  Pipe p;
  const int fd = p.read_end.get();
  UniqueFd &same = p.read_end;
  // The second name makes source and target one object, where closing the old descriptor first
  // would lose it.
  p.read_end = std::move(same);
  EXPECT_EQ(p.read_end.get(), fd);
  EXPECT_TRUE(is_open(fd));
}

TEST(UniqueFd, MoveConstructionTakesItOver) {
  Pipe p;
  const int fd = p.read_end.get();
  {
    // Destroyed at the end of this inner block, which is what closes the descriptor.
    const UniqueFd taken(std::move(p.read_end));
    EXPECT_EQ(taken.get(), fd);
    EXPECT_FALSE(p.read_end);
  }
  EXPECT_FALSE(is_open(fd));
}

TEST(UniqueFd, ResetClosesAndReleaseDoesNot) {
  Pipe p;
  const int read_fd = p.read_end.get();
  const int write_fd = p.write_end.release();
  p.read_end.reset();
  EXPECT_FALSE(is_open(read_fd));
  EXPECT_TRUE(is_open(write_fd));
  // After release() no owner is left, so the test closes it itself.
  close(write_fd);
}

}  // namespace
