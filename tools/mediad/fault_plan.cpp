/*
 * Maps the fault options to the answers a connection asks for; a negative short_ack, cut_payload
 * or close_after switches that fault off, because 0 is a usable value.
 */
#include "fault_plan.h"

namespace zelaudio::mediad {

FaultPlan::BeforeAck FaultPlan::before_ack() const {
  // With several faults set, reset wins over stall, and stall over refuse.
  if (faults_.reset_ack) return BeforeAck::reset;
  if (faults_.stall == StallPoint::open) return BeforeAck::stall;
  if (faults_.refuse) return BeforeAck::refuse;
  return BeforeAck::answer;
}

std::size_t FaultPlan::ack_length(std::size_t full) const {
  return faults_.short_ack >= 0 ? static_cast<std::size_t>(faults_.short_ack) : full;
}

FaultPlan::OnPull FaultPlan::on_pull(std::uint64_t pull) const {
  if (faults_.stall == StallPoint::pull) return OnPull::stall;
  // With empty_every at 3, pulls 3, 6 and 9 are empty; the test against 0 comes first to avoid a
  // modulo by zero.
  if (faults_.empty_every > 0 && pull % static_cast<std::uint64_t>(faults_.empty_every) == 0)
    return OnPull::empty;
  return OnPull::serve;
}

bool FaultPlan::cuts_payload(std::uint64_t index) const {
  return faults_.cut_payload >= 0 && index == static_cast<std::uint64_t>(faults_.cut_payload);
}

bool FaultPlan::closes_after(std::uint64_t frames) const {
  return faults_.close_after >= 0 && frames == static_cast<std::uint64_t>(faults_.close_after);
}

std::size_t FaultPlan::write_piece() const {
  return static_cast<std::size_t>(faults_.trickle);
}

}  // namespace zelaudio::mediad
