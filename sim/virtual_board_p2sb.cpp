// The primary-to-sideband bridge (P2SB, 0:31.1): its hide control and the sideband mailbox
// through which PCH private registers are written; a completed write message is the only way
// the GPIO lock registers change.
#include "virtual_board_state.h"

namespace sim {

uint8_t VirtualBoard::Impl::ShowStatus() const {
  if (phase == MailboxPhase::Free) {
    return uint8_t(shownStatus << 1);
  }
  if (busyLeft == 0) { // the next status read ends the busy phase
    return uint8_t((phase == MailboxPhase::InFlight ? completionStatus : shownStatus) << 1);
  }
  return kStatusBusy;
}

void VirtualBoard::Impl::EndBusyPhase() {
  const bool completes = phase == MailboxPhase::InFlight;
  phase = MailboxPhase::Free;
  busyLeft = 0;
  if (!completes) {
    return; // someone else's message is done: the mailbox is free for the first time
  }
  SidebandMessage &m = messages.back();
  m.CompletionStatus = completionStatus;
  m.Completed = true;
  shownStatus = completionStatus;
  if (m.CompletionStatus == 0 && m.Opcode == kOpcodeWrite) {
    PrivateWrite(m.Port, m.Offset, m.Data, true);
  }
}

void VirtualBoard::Impl::StartMessage() {
  const uint32_t address = p2sb->Load(kSbAddress, 32);
  SidebandMessage m{};
  m.Port = uint8_t(address >> 24);
  m.Offset = (address & 0xFFFF) | uint64_t{p2sb->Load(kSbExtAddress, 32)} << 16;
  m.Data = p2sb->Load(kSbData, 32);
  m.Opcode = p2sb->Bytes[kSbStatus + 1];
  m.Routing = uint16_t(p2sb->Load(kSbRouting, 16));
  m.CompletionStatus = completionStatus;
  m.Completed = false;
  messages.push_back(m);
  phase = MailboxPhase::InFlight;
  busyLeft = busyAfterStart;
  if (busyLeft == 0) {
    EndBusyPhase(); // done before anyone looks
  }
}

uint32_t VirtualBoard::Impl::P2sbRead(uint32_t off, uint8_t width, bool sideEffects) {
  if (Hidden()) {
    return Ones(width); // a hidden bridge answers no configuration read, not even its hide byte
  }
  uint32_t v = p2sb->Load(off, width);
  if (off <= kSbStatus && kSbStatus < off + width / 8u) {
    const uint32_t shift = 8 * (kSbStatus - off);
    if (sideEffects) {
      ++slowPolls;
    }
    const uint8_t dynamic = sideEffects ? PollStatus() : ShowStatus();
    v = (v & ~(uint32_t{kStatusDynamicBits} << shift)) | uint32_t{dynamic} << shift;
  }
  return v;
}

void VirtualBoard::Impl::P2sbWrite(uint32_t off, uint8_t width, uint32_t value) {
  bool start = false;
  for (uint32_t i = 0; i < width / 8u; ++i) {
    const uint32_t at = off + i;
    const uint8_t byte = uint8_t(value >> (8 * i));
    if (at == kP2sbHide) {
      p2sb->Bytes[at] = byte; // writable hidden or not: the way back to a visible bridge
    } else if (Hidden() || at < 4 || at >= p2sb->Bytes.size()) {
      continue; // a hidden bridge ignores the write; the ids are read-only
    } else if (at == kSbStatus) {
      p2sb->Bytes[at] = byte & ~kStatusDynamicBits;
      start = (byte & kStatusBusy) != 0;
    } else {
      p2sb->Bytes[at] = byte;
    }
  }
  RefreshCopies();
  if (start) { // after the whole write: a 16-bit command carries its opcode along
    StartMessage();
  }
}

void VirtualBoard::SetP2sbHidden(bool hidden) {
  impl_->p2sb->Bytes[kP2sbHide] = hidden ? 1 : 0;
  impl_->RefreshCopies();
}

bool VirtualBoard::P2sbHidden() const {
  return impl_->Hidden();
}

void VirtualBoard::SetMailboxBusyBeforeMessage(uint32_t reads) {
  Impl &d = *impl_;
  if (d.phase == Impl::MailboxPhase::InFlight) {
    return;
  }
  d.phase = reads == 0 ? Impl::MailboxPhase::Free : Impl::MailboxPhase::BusyBefore;
  d.busyLeft = reads;
}

void VirtualBoard::SetMailboxBusyAfterStart(uint32_t reads) {
  impl_->busyAfterStart = reads;
}

void VirtualBoard::SetMailboxCompletionStatus(uint8_t status) {
  impl_->completionStatus = status & 3;
}

const std::vector<VirtualBoard::SidebandMessage> &VirtualBoard::SidebandMessages() const {
  return impl_->messages;
}

uint64_t VirtualBoard::MailboxStatusReads() const {
  return impl_->slowPolls + fastPolls_;
}

} // namespace sim
