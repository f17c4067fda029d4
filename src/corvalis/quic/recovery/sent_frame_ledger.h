// What each sent packet carried that must be repeated if the packet is lost.
//
// `SentPacket` stays small; this ledger keeps, per packet-number space and
// indexed by packet number, a compact record of the CRYPTO and STREAM ranges
// (with FIN) and the control frames of each packet. When a packet is
// acknowledged or declared lost its records are taken out and handed to
// their owners: acknowledged ranges are released, lost ones queued again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "corvalis/common/inline_vector.h"
#include "corvalis/quic/core/frame.h"

namespace corvalis::quic {

struct SentFrameRecord {
  enum class Kind : std::uint8_t {
    crypto,              // offset, length at `level`
    stream,              // streamID, offset, length, fin
    resetStream,         // streamID, value = error code, length = final size
    stopSending,         // streamID, value = error code
    maxData,             // value
    maxStreamData,       // streamID, value
    maxStreams,          // value, bidirectional
    dataBlocked,         // value
    streamDataBlocked,   // streamID, value
    streamsBlocked,      // value, bidirectional
    newConnectionID,     // value = sequence number
    retireConnectionID,  // value = sequence number
    handshakeDone,
    newToken,
    ping,
  };

  Kind kind = Kind::ping;
  EncryptionLevel level = EncryptionLevel::application;
  bool fin = false;
  bool bidirectional = false;
  std::uint64_t streamID = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t value = 0;

  // The record of a frame sent at `level`; none for frames that are never
  // repeated (PADDING, ACK, PATH_CHALLENGE/RESPONSE, CONNECTION_CLOSE,
  // DATAGRAM).
  static std::optional<SentFrameRecord> of(const Frame& frame, EncryptionLevel level);

  friend bool operator==(const SentFrameRecord&, const SentFrameRecord&) = default;
};

using SentFrameRecords = InlineVector<SentFrameRecord, 2>;

class SentFrameLedger {
 public:
  SentFrameLedger() = default;

  // Records what packet `packetNumber` of the level's space carried. A packet
  // with nothing to repeat (no records) is not recorded at all.
  void onPacketSent(EncryptionLevel level, std::uint64_t packetNumber, const SentFrameRecords& records);
  void onPacketSent(EncryptionLevel level, std::uint64_t packetNumber, std::span<const Frame> frames);

  // Removes and returns the records of a packet that was acknowledged or
  // declared lost, wherever it sits among the recorded ones; none for an
  // unknown or already taken packet.
  std::optional<SentFrameRecords> take(EncryptionLevel level, std::uint64_t packetNumber);
  // The records of a packet still outstanding (for a probe), without removing them.
  const SentFrameRecords* peek(EncryptionLevel level, std::uint64_t packetNumber) const;

  // Drops the records of a level's space; for `zeroRTT` only those of
  // packets sent at 0-RTT (the application space stays).
  void discardLevel(EncryptionLevel level);
  // Packets whose records are held.
  std::size_t trackedPacketCount() const;
  // Entries in storage: the tracked packets plus taken ones not yet compacted
  // away (never more than twice the tracked ones plus a small constant).
  std::size_t slotCount() const;

 private:
  struct Entry {
    std::uint64_t packetNumber = 0;
    bool live = false;
    EncryptionLevel level = EncryptionLevel::application;
    SentFrameRecords records;
  };
  // Entries are entries[head..] in ascending packet numbers. Taken ones at the
  // front are dropped by moving `head`; the vector is shifted down only once
  // the dropped prefix outgrows what follows it, so its storage is reused and
  // steady sending allocates nothing.
  struct Space {
    std::vector<Entry> entries;
    std::size_t head = 0;
    std::size_t live = 0;

    std::vector<Entry>::iterator begin() { return entries.begin() + static_cast<std::ptrdiff_t>(head); }
    std::vector<Entry>::iterator end() { return entries.end(); }
    bool empty() const { return head == entries.size(); }
    std::size_t size() const { return entries.size() - head; }
  };

  static std::size_t spaceIndex(EncryptionLevel level) noexcept {
    return level == EncryptionLevel::initial ? 0 : level == EncryptionLevel::handshake ? 1 : 2;
  }
  static std::vector<Entry>::iterator find(Space& s, std::uint64_t packetNumber);
  static void compact(Space& s);
  // A new last entry, the dropped prefix moved away first when storage is full.
  static Entry& appendEntry(Space& s);

  Space spaces_[3];
};

}  // namespace corvalis::quic
