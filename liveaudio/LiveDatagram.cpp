#include "liveaudio/LiveDatagram.h"

#include "common/LogRateLimit.h"
#include "common/ServiceLog.h"
#include "liveaudio/ByteFifo.h"

namespace {

bool RtpFramed(const uint8_t* data, size_t len, size_t headerSize) {
  return len > headerSize && data[0] == 0x80;
}

int32_t SequenceOf(const uint8_t* data) {
  return (int32_t(data[2]) << 8) | data[3];
}

// A restart is the marker bit together with a payload type other than 0.
bool MarksRestart(const uint8_t* data) {
  return data[1] > 0x80;
}

DatagramEffect Whole(size_t len) {
  DatagramEffect e;
  e.append = len > 0;
  e.size = len;
  return e;
}

DatagramEffect Payload(size_t offset, size_t len) {
  DatagramEffect e;
  e.append = true;
  e.offset = offset;
  e.size = len - offset;
  return e;
}

}  // namespace

DatagramEffect UdpDatagramRule(const uint8_t* data, size_t len, int32_t& lastSeq) {
  if (!RtpFramed(data, len, UdpRtpHeaderSize)) return Whole(len);
  const int32_t seq = SequenceOf(data);
  if (lastSeq == 0 || MarksRestart(data)) {
    lastSeq = seq;
    return {};
  }
  if (seq < lastSeq) {
    // The higher number stays: the sequence does not wrap.
    DatagramEffect e;
    e.outOfOrder = true;
    e.seq = seq;
    return e;
  }
  // Next in line, a gap, or a repeat of the last one: all are played.
  lastSeq = seq;
  return Payload(UdpRtpHeaderSize, len);
}

DatagramEffect MulticastDatagramRule(const uint8_t* data, size_t len, int32_t& lastSeq,
                                     bool fifoExists, int32_t fifoLength) {
  if (!RtpFramed(data, len, MulticastRtpHeaderSize)) return Whole(len);
  const int32_t seq = SequenceOf(data);
  if (lastSeq == 0 || MarksRestart(data)) {
    lastSeq = seq;
    return {};
  }
  if (!fifoExists) return {};
  DatagramEffect e;
  e.clearFirst = fifoLength > MulticastClearThreshold;
  if (seq < lastSeq) {
    // Unlike the unicast receiver, the late number is taken, so a sender that
    // restarts lower without a marker costs two datagrams, not the stream.
    lastSeq = seq;
    e.outOfOrder = true;
    e.seq = seq;
    return e;
  }
  lastSeq = seq;
  e.append = true;
  e.offset = MulticastRtpHeaderSize;
  e.size = len - MulticastRtpHeaderSize;
  return e;
}

std::string OutOfOrderLine(int32_t seq) {
  return "Packet received out of order skipping packet: " + std::to_string(seq);
}

void ApplyDatagramEffect(const DatagramEffect& effect, const uint8_t* data, ByteFifo& fifo,
                         LogRateLimit* lines) {
  if (effect.clearFirst) fifo.Clear();
  if (effect.outOfOrder) {
    if (lines)
      lines->Line(OutOfOrderLine(effect.seq));
    else
      LogLine(OutOfOrderLine(effect.seq));
  }
  if (effect.append) fifo.WriteBuffer(data + effect.offset, static_cast<int32_t>(effect.size));
}
