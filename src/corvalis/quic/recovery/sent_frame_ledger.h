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
  // The same, handing the records to `use` in place (it may move them away)
  // rather than returning them; false for an unknown or already taken packet.
  // `use` must not record or take packets itself.
  template <class Use>
  bool take(EncryptionLevel level, std::uint64_t packetNumber, Use&& use) {
    Space& s = spaces_[spaceIndex(level)];
    // Acknowledgements come mostly in sending order: the oldest recorded packet first.
    const bool oldest = s.count > 0 && s.at(0).packetNumber == packetNumber;
    Entry* e = oldest ? &s.at(0) : find(s, packetNumber);
    if (!e || !e->live) return false;
    e->live = false;
    --s.live;
    use(e->records);
    e->records.clear();
    if (oldest) {
      // The newest entry is live (taken ones at the ends never stay), so only the front moves.
      do {
        s.head = (s.head + 1) & (s.ring.size() - 1);
      } while (--s.count > 0 && !s.ring[s.head].live);
    } else {
      release(s);
    }
    return true;
  }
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
  // Entries in ascending packet numbers, in a ring: entry i sits at
  // ring[(head + i) % ring.size()], the size a power of two. Taken entries at
  // either end leave at once by moving `head` or `count`, so settling the
  // oldest packet moves no other entry; the ring doubles only when every slot
  // holds an entry, and slots keep their record storage for reuse, so steady
  // sending allocates nothing.
  struct Space {
    std::vector<Entry> ring;
    std::size_t head = 0;
    std::size_t count = 0;  // entries held, taken ones among them
    std::size_t live = 0;

    Entry& at(std::size_t i) noexcept { return ring[(head + i) & (ring.size() - 1)]; }
    const Entry& at(std::size_t i) const noexcept { return ring[(head + i) & (ring.size() - 1)]; }
  };

  static std::size_t spaceIndex(EncryptionLevel level) noexcept {
    return level == EncryptionLevel::initial ? 0 : level == EncryptionLevel::handshake ? 1 : 2;
  }
  // The entry of a packet, or null (a taken one may be returned).
  static Entry* find(Space& s, std::uint64_t packetNumber) noexcept;
  // The index of the first entry whose packet number is not below `packetNumber`.
  static std::size_t lowerBound(const Space& s, std::uint64_t packetNumber) noexcept;
  // Drops taken entries at both ends, and those in the middle once they outnumber the live ones.
  static void release(Space& s);
  // Doubles the ring, for when every slot holds an entry.
  static void grow(Space& s);
  // Makes `e` the live entry of `packetNumber`, counting it unless it was live already.
  static void occupy(Space& s, Entry& e, std::uint64_t packetNumber, EncryptionLevel level, bool wasLive) noexcept {
    if (!wasLive) ++s.live;
    e.packetNumber = packetNumber;
    e.live = true;
    e.level = level;
  }

  Space spaces_[3];
};

}  // namespace corvalis::quic
