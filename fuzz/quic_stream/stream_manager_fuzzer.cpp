// Random sequences of peer frames and local calls against a stream manager
// with small limits: nothing may crash, every rejection must carry a
// transport error code, and accepted data never exceeds what was advertised.
#include <algorithm>
#include <cstddef>
#include <span>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "corvalis/quic/stream/stream_manager.h"
#include "../quic_transport/fuzz_input.h"

using namespace corvalis::quic;

namespace {

struct Input : corvalis::quic::fuzzing::FuzzInput {
  // Two input bytes make a value from 0 to 65535, and zeros once the input has run out.
  std::uint64_t small() { return byte() | (static_cast<std::uint64_t>(byte()) << 8); }
};

[[noreturn]] void violated() { std::abort(); }

void checkCode(std::uint64_t code) {
  // FLOW_CONTROL_ERROR, STREAM_LIMIT_ERROR, STREAM_STATE_ERROR, FINAL_SIZE_ERROR.
  if (code < 0x03 || code > 0x06) violated();
}

}  // namespace

extern "C" int streamManagerSequence(const std::uint8_t* data, std::size_t size) {
  Input in{{data, size}};
  // The lowest bit of the first byte picks the endpoint's role, so one corpus exercises both
  // sides.
  const bool isClient = (in.byte() & 1) != 0;
  StreamManager::Limits l;
  l.initialMaxData = 4096;
  l.initialMaxStreamDataBidiLocal = 1024;
  l.initialMaxStreamDataBidiRemote = 1024;
  l.initialMaxStreamDataUni = 1024;
  l.initialMaxStreamsBidi = 4;
  l.initialMaxStreamsUni = 2;
  l.peerInitialMaxData = 4096;
  l.peerInitialMaxStreamDataBidiLocal = 1024;
  l.peerInitialMaxStreamDataBidiRemote = 1024;
  l.peerInitialMaxStreamDataUni = 1024;
  l.peerInitialMaxStreamsBidi = 4;
  l.peerInitialMaxStreamsUni = 2;
  l.maxBufferSize = 2048;
  StreamManager m(isClient, l);
  // Shared by received frames (at most 1499 bytes) and local writes (at most 2047), so each slice
  // below stays inside it.
  std::vector<std::uint8_t> payload(2048, 0x5a);

  // Each round consumes at least one byte, so the loop ends; a round cut short by the end of input
  // finishes on zeros.
  while (in.n > 0) {
    const std::uint8_t op = in.byte();
    // QUIC keeps the stream type in the low two bits, so 48 ids give 12 of each type, well past
    // the limits of 4 and 2.
    const std::uint64_t id = in.byte() % 48;
    try {
      switch (op % 12) {
        case 0:
        case 1:
        case 2: {
          // Offsets up to 5999 pass both the 1024-byte stream window and the 4096-byte connection
          // window, so rejections are reached as well as accepted data.
          const std::uint64_t offset = in.small() % 6000;
          const std::size_t len = in.small() % 1500;
          // One byte picks the operation and carries its flags: op 24 gives 24 % 12 = 0, a
          // receive, and has bit 0x10 set, so the frame ends the stream.
          m.receive(StreamFrame{id, offset, corvalis::ByteView(payload.data(), len), (op & 0x10) != 0, true});
          break;
        }
        case 3: m.handleResetStream(ResetStreamFrame{id, in.byte(), in.small() % 6000}); break;
        case 4: m.handleStopSending(StopSendingFrame{id, in.byte()}); break;
        case 5: m.handleMaxData(MaxDataFrame{in.small() * 4}); break;
        case 6: m.handleMaxStreamData(MaxStreamDataFrame{id, in.small()}); break;
        case 7: m.handleMaxStreams(MaxStreamsFrame{static_cast<std::uint64_t>(in.byte() % 16), (op & 0x10) != 0}); break;
        case 8: (void)m.read(id); break;
        case 9:
          if (m.canOpenStream((op & 0x10) != 0)) {
            const auto s = m.openStream((op & 0x10) != 0);
            m.write(s, std::span<const std::uint8_t>(payload.data(), in.small() % 2048));
          }
          break;
        case 10: {
          // Bit 0x20 settles the fate of the whole batch: op 46 is 46 % 12 = 10 with that bit set,
          // so each frame is reported lost.
          for (const auto& f : m.generateStreamFrames(static_cast<std::int64_t>(in.small() % 1500))) {
            if ((op & 0x20) != 0) {
              m.onStreamFrameLost(f.streamID, f.offset, f.data.size(), f.fin);
            } else {
              m.onStreamFrameAcked(f.streamID, f.offset, f.data.size(), f.fin);
            }
          }
          (void)m.generateFlowControlFrames();
          break;
        }
        case 11: m.closeStream(id); break;
      }
    } catch (const StreamManagerError& e) {
      checkCode(e.transportErrorCode());
    } catch (const StreamError& e) {
      checkCode(e.transportErrorCode());
    }
    // Taken after rejected steps too, so an operation that throws must still leave the counters
    // within their limits.
    const FlowController fc = m.flowControllerSnapshot();
    if (fc.connectionBytesReceived() > fc.connectionRecvLimit()) violated();
    // The min keeps the unsigned subtraction from wrapping: 100 received and 120 consumed gives 0,
    // not a huge number.
    if (fc.connectionBytesReceived() - std::min(fc.connectionBytesReceived(), fc.connectionBytesConsumed()) >
        fc.connectionRecvLimit()) {
      violated();
    }
    if (fc.openRemoteBidiStreams() > fc.maxLocalBidiStreams() || fc.openRemoteUniStreams() > fc.maxLocalUniStreams()) {
      violated();
    }
    if (m.outOfOrderMemory() > m.outOfOrderLimit()) violated();
  }
  // A connection that closes drops what its streams held past their gaps;
  // streams that go give back everything.
  m.dropDataPastGaps();
  if (m.outOfOrderMemory() != 0) violated();
  for (const std::uint64_t id : m.activeStreamIDs()) m.closeStream(id);
  // Checked again because closing streams after the drop must not give the same bytes back twice.
  if (m.outOfOrderMemory() != 0) violated();
  return 0;
}

#ifndef MARROWDALE_FUZZ_HARNESS_ONLY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return streamManagerSequence(data, size); }
#endif
