#pragma once
// The live-audio datagram rules of the unicast and multicast receivers, apart
// from sockets and threads: which bytes of a datagram go into the FIFO and what
// happens to the receiver's last sequence number.
//
// Threads: the rule functions touch only their arguments; each receiver calls
// them from the one thread that delivers its datagrams. Nothing throws on the
// receivers' log-and-drop FIFO.
#include <cstddef>
#include <cstdint>
#include <string>

class ByteFifo;
class LogRateLimit;

// What one datagram does to the receiver's FIFO.
struct DatagramEffect {
  bool clearFirst = false;  // empty the FIFO before appending
  bool append = false;      // append data[offset, offset + size)
  size_t offset = 0;
  size_t size = 0;
  bool outOfOrder = false;  // log the out-of-order line for `seq`
  int32_t seq = 0;
};

// RTP-framed datagrams start with 0x80 and carry this many header bytes.
constexpr size_t UdpRtpHeaderSize = 12;
constexpr size_t MulticastRtpHeaderSize = 16;  // 12 + the 4-byte MPEG audio header
// Above this many held bytes the multicast receiver drops what it holds.
constexpr int32_t MulticastClearThreshold = 90000;

// Unicast receiver: lastSeq is updated in place.
DatagramEffect UdpDatagramRule(const uint8_t* data, size_t len, int32_t& lastSeq);
// Multicast receiver: a late number becomes lastSeq; a FIFO above 90000 bytes
// is cleared by every accepted RTP-framed datagram; fifoExists false once the
// receiver's clean-up has begun.
DatagramEffect MulticastDatagramRule(const uint8_t* data, size_t len, int32_t& lastSeq,
                                     bool fifoExists, int32_t fifoLength);

std::string OutOfOrderLine(int32_t seq);

// Carries the effect out on the FIFO and writes its log line, through `lines`
// when given (a sender must not be able to fill the log).
void ApplyDatagramEffect(const DatagramEffect& effect, const uint8_t* data, ByteFifo& fifo,
                         LogRateLimit* lines = nullptr);
