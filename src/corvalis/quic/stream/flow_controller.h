// Flow-control bookkeeping of one connection (RFC 9000 section 4): connection
// limits in both directions, the receive limit of each stream and the stream
// counts.
//
// Received amounts are the highest offsets received, so data that arrives out
// of order is counted in full. Credit is renewed as the application consumes
// data, so what the peer may send never exceeds what we are ready to buffer,
// and stream counts are renewed as the peer's streams close.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "corvalis/quic/core/frame.h"

namespace corvalis::quic {

class FlowController {
 public:
  struct Config {
    bool isClient = true;
    std::uint64_t initialMaxData = 1048576;
    std::uint64_t initialMaxStreamDataBidiLocal = 262144;
    std::uint64_t initialMaxStreamDataBidiRemote = 262144;
    std::uint64_t initialMaxStreamDataUni = 262144;
    std::uint64_t initialMaxStreamsBidi = 100;
    std::uint64_t initialMaxStreamsUni = 100;
    std::uint64_t peerMaxData = 0;
    std::uint64_t peerMaxStreamsBidi = 0;
    std::uint64_t peerMaxStreamsUni = 0;
    double autoUpdateThreshold = 0.5;
  };

  explicit FlowController(bool isClient) : FlowController(Config{isClient}) {}
  explicit FlowController(const Config& config);

  bool isClient() const noexcept { return isClient_; }

  // Connection, receive side.
  bool canReceive(std::uint64_t bytes) const;
  void recordBytesReceived(std::uint64_t bytes);
  // The application consumed (read, or a reset released) this many bytes.
  void recordBytesConsumed(std::uint64_t bytes);
  // MAX_DATA when fewer than threshold x initial window of credit remain
  // beyond what was consumed; the limit grows by the initial window.
  std::optional<MaxDataFrame> generateMaxData();
  // Whether generateMaxData would raise the limit now.
  bool maxDataDue() const;

  // Connection, send side.
  bool canSend(std::uint64_t bytes) const;
  void recordBytesSent(std::uint64_t bytes);
  std::uint64_t connectionSendWindow() const;
  void updateConnectionSendLimit(std::uint64_t limit);
  // Replaces the peer's limits, also with smaller ones: a client whose 0-RTT was refused
  // drops the remembered limits for the server's new ones (RFC 9000 section 7.4.1).
  void resetConnectionSendLimit(std::uint64_t limit);
  void resetRemoteStreamLimit(std::uint64_t limit, bool bidirectional);
  std::optional<DataBlockedFrame> generateDataBlocked() const;

  // Per stream, receive side.
  std::uint64_t initialRecvLimit(std::uint64_t streamID) const;
  void initializeStream(std::uint64_t streamID);
  bool canReceiveOnStream(std::uint64_t streamID, std::uint64_t endOffset) const;
  std::uint64_t streamBytesReceived(std::uint64_t streamID) const;
  // Growth of the stream's highest offset (0 when not above it).
  std::uint64_t recordStreamBytesReceived(std::uint64_t streamID, std::uint64_t endOffset);
  void recordStreamBytesConsumed(std::uint64_t streamID, std::uint64_t bytes);
  std::uint64_t streamBytesConsumed(std::uint64_t streamID) const;
  std::optional<std::uint64_t> streamRecvLimit(std::uint64_t streamID) const;
  void updateStreamRecvLimit(std::uint64_t streamID, std::uint64_t maxData);
  std::optional<MaxStreamDataFrame> generateMaxStreamData(std::uint64_t streamID);
  // The most credit a stream is ever granted past what its application consumed: its initial
  // window, plus the threshold below which the window is renewed (by one initial window).
  std::uint64_t maxStreamWindow(std::uint64_t streamID) const;
  void removeStream(std::uint64_t streamID);
  std::vector<std::uint64_t> trackedStreamIDs() const;

  // Stream counts. Limits are cumulative (RFC 9000 section 4.6): a limit of N
  // allows stream indices 0 to N-1 of a type.
  bool canOpenStream(bool bidirectional) const;
  void recordLocalStreamOpened(bool bidirectional);
  bool canAcceptRemoteStream(bool bidirectional) const;
  // Whether the peer may use stream index `index` of that type.
  bool canAcceptRemoteStreamIndex(std::uint64_t index, bool bidirectional) const;
  void recordRemoteStreamOpened(bool bidirectional);
  // The peer's streams of a type up to index `index` now exist.
  void recordRemoteStreamsOpenedThrough(std::uint64_t index, bool bidirectional);
  void recordRemoteStreamClosed(bool bidirectional);
  void updateRemoteStreamLimit(std::uint64_t limit, bool bidirectional);
  // MAX_STREAMS keeping the peer's allowance of concurrently open streams at
  // the initial limit, as its streams close.
  std::optional<MaxStreamsFrame> generateMaxStreams(bool bidirectional);
  // Whether generateMaxStreams would raise the limit now.
  bool maxStreamsDue(bool bidirectional) const;
  std::optional<StreamsBlockedFrame> generateStreamsBlocked(bool bidirectional) const;

  // Field access.
  std::uint64_t connectionBytesReceived() const noexcept { return connectionBytesReceived_; }
  std::uint64_t connectionBytesConsumed() const noexcept { return connectionBytesConsumed_; }
  std::uint64_t connectionRecvLimit() const noexcept { return connectionRecvLimit_; }
  std::uint64_t initialConnectionRecvLimit() const noexcept { return initialConnectionRecvLimit_; }
  double autoUpdateThreshold() const noexcept { return autoUpdateThreshold_; }
  std::uint64_t connectionBytesSent() const noexcept { return connectionBytesSent_; }
  std::uint64_t connectionSendLimit() const noexcept { return connectionSendLimit_; }
  bool connectionBlocked() const noexcept { return connectionBlocked_; }
  std::uint64_t maxLocalBidiStreams() const noexcept { return maxLocalBidiStreams_; }
  std::uint64_t maxLocalUniStreams() const noexcept { return maxLocalUniStreams_; }
  std::uint64_t maxRemoteBidiStreams() const noexcept { return maxRemoteBidiStreams_; }
  std::uint64_t maxRemoteUniStreams() const noexcept { return maxRemoteUniStreams_; }
  std::uint64_t openLocalBidiStreams() const noexcept { return openLocalBidiStreams_; }
  std::uint64_t openLocalUniStreams() const noexcept { return openLocalUniStreams_; }
  std::uint64_t openRemoteBidiStreams() const noexcept { return openRemoteBidiStreams_; }
  std::uint64_t openRemoteUniStreams() const noexcept { return openRemoteUniStreams_; }
  std::uint64_t closedRemoteBidiStreams() const noexcept { return closedRemoteBidiStreams_; }
  std::uint64_t closedRemoteUniStreams() const noexcept { return closedRemoteUniStreams_; }
  std::uint64_t initialMaxStreamDataBidiLocal() const noexcept { return initialMaxStreamDataBidiLocal_; }
  std::uint64_t initialMaxStreamDataBidiRemote() const noexcept { return initialMaxStreamDataBidiRemote_; }
  std::uint64_t initialMaxStreamDataUni() const noexcept { return initialMaxStreamDataUni_; }

  // Used by the stream manager, which checks the connection limit itself.
  void setConnectionBytesSent(std::uint64_t value, bool blocked) {
    connectionBytesSent_ = value;
    connectionBlocked_ = blocked;
  }

 private:
  std::uint64_t threshold(std::uint64_t window) const;
  // The peer's new stream limit of a type when one is due.
  std::optional<std::uint64_t> dueStreamLimit(bool bidirectional) const;

  bool isClient_;
  std::uint64_t connectionBytesReceived_ = 0;
  std::uint64_t connectionBytesConsumed_ = 0;
  std::uint64_t connectionRecvLimit_;
  std::uint64_t initialConnectionRecvLimit_;
  double autoUpdateThreshold_;
  std::uint64_t connectionBytesSent_ = 0;
  std::uint64_t connectionSendLimit_;
  bool connectionBlocked_ = false;
  std::uint64_t maxLocalBidiStreams_;
  std::uint64_t maxLocalUniStreams_;
  std::uint64_t maxRemoteBidiStreams_;
  std::uint64_t maxRemoteUniStreams_;
  std::uint64_t openLocalBidiStreams_ = 0;
  std::uint64_t openLocalUniStreams_ = 0;
  std::uint64_t openRemoteBidiStreams_ = 0;
  std::uint64_t openRemoteUniStreams_ = 0;
  std::uint64_t closedRemoteBidiStreams_ = 0;
  std::uint64_t closedRemoteUniStreams_ = 0;
  std::uint64_t initialMaxStreamsBidi_;
  std::uint64_t initialMaxStreamsUni_;
  std::uint64_t initialMaxStreamDataBidiLocal_;
  std::uint64_t initialMaxStreamDataBidiRemote_;
  std::uint64_t initialMaxStreamDataUni_;
  struct StreamEntry {
    std::uint64_t limit = 0;
    std::uint64_t received = 0;
    std::uint64_t consumed = 0;
  };
  std::unordered_map<std::uint64_t, StreamEntry> streams_;
};

}  // namespace corvalis::quic
