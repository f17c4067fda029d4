/*
 * Converts a stream's urgency and incremental flag to and from header text such as "u=1, i", and
 * packs that text behind a variable-length integer ID as a binary payload. Decoding reads the ID,
 * checks that the remaining bytes are UTF-8 and hands them to the same parser that serves headers;
 * encoding runs the serializer in the other direction. Priority text that can't be understood is
 * skipped and raises no error, whereas a payload that is empty or ends inside its ID is rejected
 * with an exception. Nothing is remembered between calls.
 */
#include "corvalis/quic/stream/stream_priority.h"

#include <algorithm>

namespace corvalis::quic {

std::string StreamPriority::description() const {
  return "StreamPriority(u=" + std::to_string(urgency) + ", i=" + (incremental ? "true" : "false") + ")";
}

StreamPriority StreamPriority::fromHeader(const std::optional<std::string>& text) {
  return PriorityHeaderParser::parse(text);
}

std::string StreamPriority::toHeader() const { return PriorityHeaderParser::serialize(*this); }

namespace {

// White space trimmed from the ends of a member: the space, the tab and the
// other Unicode space separators (not line breaks).
std::size_t spaceLengthAt(std::string_view s, std::size_t i) {
  // Where char is signed, bytes from 0x80 up would be negative and never equal constants such as
  // 0xC2, hence the cast.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == 0x20 || c == 0x09) return 1;
  // Reads past the end yield 0, which no pattern below accepts, so a sequence cut short counts as
  // no space.
  auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  if (c == 0xC2 && at(i + 1) == 0xA0) return 2;                  // U+00A0
  if (c == 0xE1 && at(i + 1) == 0x9A && at(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(i + 1) == 0x80 && at(i + 2) >= 0x80 && at(i + 2) <= 0x8A) return 3;  // U+2000-200A
  if (c == 0xE2 && at(i + 1) == 0x80 && at(i + 2) == 0xAF) return 3;  // U+202F
  if (c == 0xE2 && at(i + 1) == 0x81 && at(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(i + 1) == 0x80 && at(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

std::size_t trailingSpaceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto last = static_cast<unsigned char>(s.back());
  if (last == 0x20 || last == 0x09) return 1;
  // The match must be exactly n bytes long so that it ends where the text ends. For E2 80 83,
  // width 2 sees 80 83 and fails, then width 3 matches.
  for (std::size_t n : {std::size_t{2}, std::size_t{3}}) {
    if (s.size() >= n && spaceLengthAt(s, s.size() - n) == n) return n;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = spaceLengthAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const std::size_t n = trailingSpaceLength(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

// An unsigned 8-bit decimal with an optional '+', or '-' followed by zeros only.
std::optional<unsigned> parseUrgency(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checking the range after each digit keeps value at 255 or less before the next
    // multiplication, so long input can't overflow. Leading zeros pass: "007" gives 7.
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

// The top two bits of the first byte select a length of 1, 2, 4 or 8 bytes, big-endian. For
// example, 300 (0x12C) becomes 41 2C. Values above 62 bits are clamped to the maximum.
void writeVarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  if (v > 0x3FFFFFFFFFFFFFFFull) v = 0x3FFFFFFFFFFFFFFFull;
  if (v < 64) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 16384) {
    out.push_back(static_cast<std::uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < (1ull << 30)) {
    out.push_back(static_cast<std::uint8_t>(0x80 | (v >> 24)));
    for (int s = 16; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  } else {
    out.push_back(static_cast<std::uint8_t>(0xC0 | (v >> 56)));
    for (int s = 48; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  }
}

bool isValidUtf8(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= b.size() || (b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past U+10FFFF. C0 80, for instance, has valid
    // bit patterns but decodes to 0, which needs only one byte.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

namespace PriorityHeaderParser {

// Later members override earlier ones, and an invalid urgency leaves the previous value: "u=1, i,
// u=9" gives urgency 1, incremental.
StreamPriority parse(const std::optional<std::string>& text) {
  StreamPriority result;
  if (!text || text->empty()) return result;
  std::uint8_t urgency = 3;
  bool incremental = false;
  std::string_view rest(*text);
  while (true) {
    const std::size_t comma = rest.find(',');
    // Without a comma, substr takes everything left, so the last member is still handled before
    // the loop ends.
    const std::string_view raw = rest.substr(0, comma);
    const std::string_view piece = trim(raw);
    if (!piece.empty()) {
      if (piece.substr(0, 2) == "u=") {
        if (auto u = parseUrgency(piece.substr(2)); u && *u <= 7) urgency = static_cast<std::uint8_t>(*u);
      } else if (piece == "i" || piece == "i=?1") {
        incremental = true;
      } else if (piece == "i=?0") {
        incremental = false;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return StreamPriority(urgency, incremental);
}

// Urgency 3 is omitted unless the result would be empty: (3, false) gives "u=3", (3, true) gives
// "i", (1, true) gives "u=1, i".
std::string serialize(StreamPriority priority) {
  std::string out;
  if (priority.urgency != 3) out = "u=" + std::to_string(priority.urgency);
  if (priority.incremental) out += out.empty() ? "i" : ", i";
  return out.empty() ? "u=3" : out;
}

}  // namespace PriorityHeaderParser

std::vector<std::uint8_t> PriorityUpdate::encodePayload() const {
  std::vector<std::uint8_t> out;
  writeVarint(out, elementID);
  const std::string field = PriorityHeaderParser::serialize(priority);
  // The text carries no length of its own; it runs to the end of the payload.
  out.insert(out.end(), field.begin(), field.end());
  return out;
}

PriorityUpdate PriorityUpdate::decode(std::span<const std::uint8_t> payload, bool isRequestStream) {
  if (payload.empty()) throw PriorityUpdateError(PriorityUpdateError::Kind::emptyPayload);
  const std::size_t len = std::size_t{1} << (payload[0] >> 6);
  if (payload.size() < len) throw PriorityUpdateError(PriorityUpdateError::Kind::insufficientData);
  std::uint64_t id = payload[0] & 0x3F;
  // Continues from the six value bits of the first byte: 41 2C starts at 1 and becomes 1 * 256 +
  // 44 = 300.
  for (std::size_t i = 1; i < len; ++i) id = (id << 8) | payload[i];
  const auto rest = payload.subspan(len);
  std::optional<std::string> text;
  // Invalid UTF-8 leaves the text unset, so the update still succeeds with its ID and the default
  // priority.
  if (isValidUtf8(rest)) text = std::string(rest.begin(), rest.end());
  PriorityUpdate update;
  update.elementID = id;
  update.priority = PriorityHeaderParser::parse(text);
  update.isRequestStream = isRequestStream;
  return update;
}

std::optional<PriorityUpdateClassification> PriorityUpdate::classify(std::uint64_t frameType) noexcept {
  if (frameType == requestStreamFrameType) return PriorityUpdateClassification{true};
  if (frameType == pushStreamFrameType) return PriorityUpdateClassification{false};
  return std::nullopt;
}

}  // namespace corvalis::quic
