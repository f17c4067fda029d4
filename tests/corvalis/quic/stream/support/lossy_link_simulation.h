// A deterministic two-endpoint simulation of the stream, CRYPTO-stream and
// recovery stacks over a lossy, reordering, duplicating path with virtual
// time. Packets are an encryption level and a packet number followed by
// frames encoded and decoded by the real frame codec; nothing else of a QUIC
// packet is modelled. The connection starts unconfirmed: handshake bytes
// travel in CRYPTO frames at the Initial, Handshake and application levels
// (a stand-in for TLS with the same flights and sizes), keys of a level are
// used and discarded as RFC 9001 section 4.9 says, the server confirms the
// handshake with HANDSHAKE_DONE, and every packet (ACK-only ones too) is
// recorded with recovery and the sent-frame ledger.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "corvalis/quic/recovery/instant.h"

namespace corvalis::quic::sim {

struct SimulationConfig {
  std::uint64_t seed = 1;
  double lossRate = 0.0;
  double duplicateRate = 0.01;
  Duration oneWayDelay = std::chrono::milliseconds(20);
  double reorderRate = 0.05;                        // packets held back by up to `jitter`
  Duration jitter = std::chrono::milliseconds(10);
  std::uint64_t bytesPerSecond = 12'500'000;       // 100 Mbit/s
  std::size_t streamCount = 8;
  std::uint64_t bytesPerStreamEachWay = 128 * 1024;
  std::uint64_t connectionWindow = 64 * 1024;
  std::uint64_t streamWindow = 16 * 1024;
  std::uint64_t maxConcurrentStreams = 3;  // what the server grants the client
  std::size_t maxDatagramSize = 1200;
  // Test-only: without it, lost frames are only accounted for, never sent again.
  bool retransmitLostData = true;
  Duration timeLimit = std::chrono::seconds(600);
};

struct SimulationResult {
  bool completed = false;   // every stream delivered both ways and closed
  bool byteExact = true;    // every byte read matched what was written
  std::string failure;      // first error seen, if any
  Duration elapsed{0};      // virtual time
  std::uint64_t steps = 0;  // iterations of the event loop
  std::uint64_t packetsSent = 0;
  std::uint64_t packetsDropped = 0;
  std::uint64_t packetsLostDeclared = 0;
  std::uint64_t ptoCount = 0;
  std::uint64_t bytesDelivered = 0;  // application bytes read, both ways
  std::uint64_t maxStreamsFramesSent = 0;
  std::uint64_t maxDataFramesSent = 0;
  std::uint64_t maxStreamDataFramesSent = 0;
  std::uint64_t packetsReceived = 0;      // opened and new (duplicates left out)
  std::uint64_t duplicatesDropped = 0;
  std::uint64_t ackOnlyPacketsSent = 0;   // no ack-eliciting frame
  std::uint64_t ackFramesSent = 0;
  std::uint64_t ackFramesOnProbes = 0;    // of those, riding probe packets after a probe timeout
  std::uint64_t ackFrameBytes = 0;
  std::uint64_t largestAckFrame = 0;      // bytes
  std::uint64_t cryptoBytesDelivered = 0; // handshake bytes read, both ways, every level
  std::uint64_t cryptoFramesResent = 0;   // CRYPTO frames sent again after a loss or for a probe
  std::uint64_t maxLedgerSlots = 0;       // most entries the sent-frame ledgers held at once
  bool handshakeConfirmed = false;        // both endpoints
  Duration handshakeConfirmedAt{0};       // virtual time of the client's confirmation
};

SimulationResult runLossyLinkSimulation(const SimulationConfig& config);

}  // namespace corvalis::quic::sim
