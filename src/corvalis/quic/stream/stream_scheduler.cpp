#include "corvalis/quic/stream/stream_scheduler.h"

#include <algorithm>
#include <array>

namespace corvalis::quic {

namespace {
std::int64_t positiveModulo(std::int64_t a, std::int64_t n) {
  const std::int64_t r = a % n;
  return r < 0 ? r + n : r;
}
}  // namespace

std::vector<ScheduledStream> StreamScheduler::scheduleStreams(const StreamTable& streams) {
  struct Entry {
    ScheduledStream s;
    bool incremental;
  };
  std::array<std::vector<Entry>, 8> groups;
  for (const auto& [id, stream] : streams) {
    const StreamPriority p = stream->priority();
    groups[p.urgency].push_back(Entry{ScheduledStream{id, stream}, p.incremental});
  }
  std::vector<ScheduledStream> out;
  out.reserve(streams.size());
  for (std::uint8_t u = 0; u < 8; ++u) {
    auto& g = groups[u];
    if (g.empty()) continue;
    std::stable_sort(g.begin(), g.end(), [](const Entry& a, const Entry& b) { return a.s.streamID < b.s.streamID; });
    if (useIncrementalScheduling) {
      std::vector<const Entry*> n;
      std::vector<const Entry*> inc;
      for (const Entry& e : g) (e.incremental ? inc : n).push_back(&e);
      const auto emitIncremental = [&](std::int64_t start) {
        const auto m = static_cast<std::int64_t>(inc.size());
        for (std::int64_t k = 0; k < m; ++k) out.push_back(inc[static_cast<std::size_t>(positiveModulo(start + k, m))]->s);
      };
      if (!n.empty()) {
        const auto count = static_cast<std::int64_t>(n.size());
        const std::int64_t s = positiveModulo(cursor(u), count);
        out.push_back(n[static_cast<std::size_t>(s)]->s);
        if (!inc.empty()) emitIncremental(cursor(static_cast<std::uint8_t>(u + 128)));
        for (std::int64_t k = 1; k < count; ++k) out.push_back(n[static_cast<std::size_t>((s + k) % count)]->s);
      } else {
        emitIncremental(cursor(u));
      }
    } else {
      const auto c = static_cast<std::int64_t>(g.size());
      const std::int64_t s = positiveModulo(cursor(u), c);
      for (std::int64_t k = 0; k < c; ++k) out.push_back(g[static_cast<std::size_t>((s + k) % c)].s);
      cursors_[u] = s;
    }
  }
  return out;
}

void StreamScheduler::advanceCursor(std::uint8_t urgency, std::int64_t groupSize) {
  if (groupSize <= 0) return;
  cursors_[urgency] = positiveModulo(cursor(urgency) + 1, groupSize);
}

void StreamScheduler::advanceIncrementalCursor(std::uint8_t urgency, std::int64_t groupSize) {
  if (groupSize <= 0) return;
  const auto key = static_cast<std::uint8_t>(urgency + 128);
  cursors_[key] = positiveModulo(cursor(key) + 1, groupSize);
}

void StreamScheduler::removeCursor(std::uint8_t urgency) {
  cursors_.erase(urgency);
  cursors_.erase(static_cast<std::uint8_t>(urgency + 128));
}

bool StreamScheduler::applyPriorityUpdate(const PriorityUpdate& update, const StreamTable& streams) {
  auto it = streams.find(update.elementID);
  if (it == streams.end()) return false;
  it->second->setPriority(update.priority);
  return true;
}

}  // namespace corvalis::quic
