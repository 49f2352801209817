// The faults a test asks the daemon for, as answers at the named points of
// a connection. Pure code: every answer follows from the options and the
// counts it is given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "options.h"

namespace zelaudio::mediad {

class FaultPlan {
 public:
  explicit FaultPlan(const Faults &faults) : faults_(faults) {}

  // Before the acknowledgement: answer, refuse every open, never answer,
  // or reset the connection with the OPEN line unread.
  enum class BeforeAck { answer, refuse, stall, reset };
  BeforeAck before_ack() const;

  // How many of the acknowledgement's `full` bytes are sent; fewer ends the
  // connection.
  std::size_t ack_length(std::size_t full) const;

  // On PULL number `pull` (from 1): serve a frame, send a zero-size frame in
  // its place, or never answer.
  enum class OnPull { serve, empty, stall };
  OnPull on_pull(std::uint64_t pull) const;

  // Whether frame `index` goes out with half of its payload, and the
  // connection ends there.
  bool cuts_payload(std::uint64_t index) const;

  // Whether the connection ends once `frames` frames were sent (0: right
  // after the acknowledgement).
  bool closes_after(std::uint64_t frames) const;

  // Bytes a write may carry; 0 for all at once.
  std::size_t write_piece() const;

 private:
  const Faults &faults_;
};

}  // namespace zelaudio::mediad
