// The sending side of one CRYPTO stream under arbitrary fates of its frames:
// bytes written in pieces, frames cut to arbitrary room, each frame later
// acknowledged, lost, or never heard of, probes in between. Invariants: a
// frame carries exactly the written bytes at its offset and fits its room; no
// frame carries a byte already acknowledged; once every frame sent has been
// acknowledged or lost and everything was sent again, the receiver model
// holds every written byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "corvalis/quic/core/frame_size.h"
#include "corvalis/quic/crypto/crypto_stream.h"

using namespace corvalis;
using namespace corvalis::quic;

namespace {

[[noreturn]] void violated() { std::abort(); }

std::uint8_t truth(std::uint64_t offset) { return static_cast<std::uint8_t>(offset * 131 + (offset >> 7)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CryptoSendStream stream;
  struct Sent {
    std::uint64_t offset;
    std::uint64_t length;
  };
  std::vector<Sent> unsettled;
  std::vector<bool> acked;
  std::vector<bool> delivered;
  std::uint64_t written = 0;
  std::size_t i = 0;
  const auto next = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
  const auto send = [&](std::size_t room) {
    auto f = stream.nextFrame(room);
    if (!f) return false;
    if (FrameSize::cryptoFrameOverhead(f->offset, f->data.size()) + f->data.size() > room) violated();
    if (f->data.empty() || f->offset + f->data.size() > written) violated();
    for (std::size_t k = 0; k < f->data.size(); ++k) {
      if (f->data[k] != truth(f->offset + k)) violated();
      if (acked[f->offset + k]) violated();  // acknowledged bytes never go again
    }
    unsettled.push_back({f->offset, f->data.size()});
    return true;
  };
  while (i < size) {
    const std::uint8_t op = next();
    switch (op % 6) {
      case 0: {  // write
        const std::size_t n = next() * 4u + 1;
        Bytes bytes(n);
        for (std::size_t k = 0; k < n; ++k) bytes[k] = truth(written + k);
        stream.write(bytes);
        written += n;
        acked.resize(written, false);
        delivered.resize(written, false);
        break;
      }
      case 1:
        send(next() * 8u);
        break;
      case 2:
      case 3: {  // a sent frame is acknowledged (delivered) or lost
        if (unsettled.empty()) break;
        const std::size_t k = next() % unsettled.size();
        const Sent s = unsettled[k];
        unsettled.erase(unsettled.begin() + static_cast<std::ptrdiff_t>(k));
        if (op % 6 == 2) {
          for (std::uint64_t b = s.offset; b < s.offset + s.length; ++b) acked[b] = delivered[b] = true;
          stream.onAcked(s.offset, s.length);
        } else {
          stream.onLost(s.offset, s.length);
        }
        break;
      }
      case 4:
        stream.requeueUnacknowledged();
        break;
      default:  // hostile ranges from a confused caller: outside what was sent
        stream.onLost(next() * 1000u, next() * 1000u);
        stream.onAcked(written + next(), next());
        break;
    }
  }
  // Settle everything as lost, then send and acknowledge until done.
  for (const Sent& s : unsettled) stream.onLost(s.offset, s.length);
  unsettled.clear();
  for (int guard = 0; guard < 100000 && send(1200); ++guard) {
    const Sent s = unsettled.back();
    unsettled.pop_back();
    for (std::uint64_t b = s.offset; b < s.offset + s.length; ++b) acked[b] = delivered[b] = true;
    stream.onAcked(s.offset, s.length);
  }
  for (std::uint64_t b = 0; b < written; ++b) {
    if (!delivered[b]) violated();
  }
  if (!stream.isFullyAcknowledged() || stream.hasDataToSend()) violated();
  return 0;
}
