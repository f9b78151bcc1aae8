#include "liveaudio/LiveDatagram.h"

LiveDatagram ParseLiveDatagram(const uint8_t* data, size_t len, size_t rtpHeaderSize) {
  LiveDatagram d;
  d.payload = data;
  d.size = len;
  if (len <= rtpHeaderSize || data[0] != 0x80) return d;
  d.rtp = true;
  d.restart = data[1] > 0x80;
  d.seq = static_cast<uint16_t>((data[2] << 8) | data[3]);
  d.payload = data + rtpHeaderSize;
  d.size = len - rtpHeaderSize;
  return d;
}

int SequenceDistance(uint16_t from, uint16_t to) {
  const int d = (int(to) - int(from)) & 0xFFFF;
  return d <= 32767 ? d : d - 65536;
}

std::string OutOfOrderLine(int32_t seq) {
  return "Packet received out of order skipping packet: " + std::to_string(seq);
}
