// Field sections against nghttp3's QPACK encoder and decoder, with no
// dynamic table: ours decode in nghttp3 to the same fields and nghttp3's
// (Huffman-coded where that is shorter) decode in ours to the same fields.
#include <gtest/gtest.h>
#include <nghttp3/nghttp3.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/qpack/huffman_codec.h"
#include "corvalis/qpack/qpack_decoder.h"
#include "corvalis/qpack/qpack_encoder.h"
#include "corvalis/qpack/qpack_static_table.h"

namespace corvalis::qpack {
namespace {

/// nghttp3's encoder with a dynamic table of capacity 0.
class PeerEncoder {
  public:
    // Capacity 0 keeps nghttp3 from inserting entries, so each section stands alone. The check is
    // an EXPECT because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    PeerEncoder() { EXPECT_EQ(nghttp3_qpack_encoder_new(&encoder_, 0, nghttp3_mem_default()), 0); }
    ~PeerEncoder() { nghttp3_qpack_encoder_del(encoder_); }
    // The object owns the raw encoder; a copy would delete it a second time.
    PeerEncoder(const PeerEncoder&) = delete;
    PeerEncoder& operator=(const PeerEncoder&) = delete;

    // Returns one complete section, prefix first. Callers pass multiples of 4, the IDs of
    // client-initiated bidirectional streams.
    Bytes encode(const HeaderList& fields, std::int64_t streamID) {
        std::vector<nghttp3_nv> nva;
        nva.reserve(fields.size());
        for (const auto& [name, value] : fields) {
            // nghttp3_nv has non-const pointers, hence the casts. The entries only point into
            // fields, which must stay alive and unchanged during the encode call.
            nva.push_back(
                nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                           name.size(), value.size(), NGHTTP3_NV_FLAG_NONE});
        }
        nghttp3_buf pbuf;
        nghttp3_buf rbuf;
        nghttp3_buf ebuf;
        // The buffers start empty and nghttp3 allocates their memory, so they are freed below with
        // the same allocator the encoder was created with.
        nghttp3_buf_init(&pbuf);
        nghttp3_buf_init(&rbuf);
        nghttp3_buf_init(&ebuf);
        // pbuf receives the section prefix, rbuf the field lines and ebuf the instructions for the
        // encoder stream.
        const int rv = nghttp3_qpack_encoder_encode(encoder_, &pbuf, &rbuf, &ebuf, streamID,
                                                    nva.data(), nva.size());
        EXPECT_EQ(rv, 0);
        Bytes out(pbuf.pos, pbuf.last);
        out.insert(out.end(), rbuf.pos, rbuf.last);
        // An instruction here would mean that the section relies on dynamic entries, which our
        // decoder refuses.
        EXPECT_EQ(nghttp3_buf_len(&ebuf), 0u) << "the encoder stream must stay empty";
        nghttp3_buf_free(&pbuf, nghttp3_mem_default());
        nghttp3_buf_free(&rbuf, nghttp3_mem_default());
        nghttp3_buf_free(&ebuf, nghttp3_mem_default());
        return out;
    }

  private:
    nghttp3_qpack_encoder* encoder_ = nullptr;
};

/// nghttp3's decoder with a dynamic table of capacity 0; nothing on failure.
std::optional<HeaderList> peerDecode(ByteSpan section) {
    nghttp3_qpack_decoder* decoder = nullptr;
    nghttp3_qpack_stream_context* context = nullptr;
    if (nghttp3_qpack_decoder_new(&decoder, 0, 0, nghttp3_mem_default()) != 0) return std::nullopt;
    // The decoder already exists at this point and has to be deleted before leaving.
    if (nghttp3_qpack_stream_context_new(&context, 0, nghttp3_mem_default()) != 0) {
        nghttp3_qpack_decoder_del(decoder);
        return std::nullopt;
    }
    HeaderList fields;
    bool ok = false;
    const std::uint8_t* p = section.data();
    std::size_t left = section.size();
    // Each pass consumes some bytes and yields at most one field. The bound ends the loop even if
    // nghttp3 never reports an end; ok then stays false and the result is nothing.
    for (int guard = 0; guard < 100000; ++guard) {
        nghttp3_qpack_nv nv;
        std::uint8_t flags = 0;
        // The last argument, 1, says that no bytes follow the ones given, so a truncated section
        // is an error and not a wait for more. A negative result is an error code, otherwise it is
        // the number of bytes consumed.
        const nghttp3_ssize n =
            nghttp3_qpack_decoder_read_request(decoder, context, &nv, &flags, p, left, 1);
        if (n < 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
        // Name and value are reference-counted buffers handed to the caller. They are copied into
        // strings first and released after, since the release may free them; without it each field
        // would leak.
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
            const nghttp3_vec name = nghttp3_rcbuf_get_buf(nv.name);
            const nghttp3_vec value = nghttp3_rcbuf_get_buf(nv.value);
            fields.emplace_back(std::string(reinterpret_cast<const char*>(name.base), name.len),
                                std::string(reinterpret_cast<const char*>(value.base), value.len));
            nghttp3_rcbuf_decref(nv.name);
            nghttp3_rcbuf_decref(nv.value);
        }
        // The only way to success: fields gathered before an error or a stall are dropped with the
        // nullopt below.
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) {
            ok = true;
            break;
        }
        // Blocked means waiting for dynamic table inserts, and none can arrive here.
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) break;
        // No bytes consumed and no field emitted is no progress. A pass that emits a field without
        // consuming bytes may still be followed by more.
        if (n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) break;
    }
    nghttp3_qpack_stream_context_del(context);
    nghttp3_qpack_decoder_del(decoder);
    if (!ok) return std::nullopt;
    return fields;
}

// Gives the form in which our encoder sends a list: names folded, values untouched.
HeaderList lowercased(HeaderList fields) {
    for (auto& f : fields) f.first = lowercasedFieldName(f.first);
    return fields;
}

/// Seeded header lists: static-table names and values, names one short
/// of, at and above the 3-bit and 4-bit prefix boundaries, values with
/// multi-byte UTF-8, empty values, values longer than 127 bytes, and
/// upper-case letters in names.
class RandomHeaderLists {
  public:
    // std::mt19937_64 yields the same numbers for a seed on every platform, so a failing list can
    // be found again by its index.
    explicit RandomHeaderLists(std::uint64_t seed) : rng_(seed) {}

    // Makes 0 to 19 fields, so empty lists occur too. One field in five is an exact static entry,
    // one in five has a static name with a random value, and the rest have random names. Every
    // draw advances the shared generator, so adding or reordering draws changes all later lists of
    // a seed.
    HeaderList next(bool allowUpperCaseNames) {
        HeaderList fields;
        const std::size_t count = pick(20);
        for (std::size_t i = 0; i < count; ++i) {
            std::string name;
            std::string value;
            const auto& entry = QPACKStaticTable::entries[pick(QPACKStaticTable::count)];
            switch (pick(5)) {
                case 0:  // an exact static entry
                    name = entry.name;
                    value = entry.value;
                    break;
                case 1:  // a static name with another value
                    name = entry.name;
                    value = randomValue();
                    break;
                default:
                    name = randomName(allowUpperCaseNames);
                    value = randomValue();
                    break;
            }
            fields.emplace_back(std::move(name), std::move(value));
        }
        return fields;
    }

  private:
    // Gives 0 to n - 1; n must not be 0.
    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

    std::string randomName(bool allowUpperCase) {
        static const std::string lower = "abcdefghijklmnopqrstuvwxyz0123456789-_";
        // A literal name's length has a 3-bit prefix that is full at 7, and 6, 7 and 8 surround
        // that step; 14, 15 and 16 do the same for a 4-bit prefix. A third of the names take a
        // length from this list, the others have 1 to 24 bytes, so no name is empty.
        const std::size_t lengths[] = {1, 6, 7, 8, 14, 15, 16, 30, 60};
        const std::size_t n = pick(3) == 0 ? lengths[pick(std::size(lengths))] : 1 + pick(24);
        std::string name;
        for (std::size_t i = 0; i < n; ++i) {
            char c = lower[pick(lower.size())];
            // About one letter in four is raised; digits, '-' and '_' stay as they are.
            if (allowUpperCase && c >= 'a' && c <= 'z' && pick(4) == 0)
                c = static_cast<char>(c - 'a' + 'A');
            name.push_back(c);
        }
        return name;
    }

    std::string randomValue() {
        // A value's length has a 7-bit prefix that is full at 127, hence 126, 127 and 128.
        const std::size_t lengths[] = {0, 1, 126, 127, 128, 300};
        const std::size_t n = pick(4) == 0 ? lengths[pick(std::size(lengths))] : pick(40);
        std::string value;
        // n is a lower bound: characters are appended whole, so a three-byte one added at 125 of
        // 126 bytes ends at 128. Cutting it to fit would leave invalid UTF-8, which our decoder
        // refuses.
        while (value.size() < n) {
            switch (pick(8)) {
                case 0:
                    value += "\xc3\xa9";  // U+00E9
                    break;
                case 1:
                    value += "\xe2\x82\xac";  // U+20AC
                    break;
                default:
                    // Printable ASCII, 0x20 to 0x7e.
                    value.push_back(static_cast<char>(0x20 + pick(95)));
                    break;
            }
        }
        return value;
    }

    std::mt19937_64 rng_;
};

TEST(QPACKInteropNghttp3, EveryStaticEntryRoundTripsBothWays) {
    PeerEncoder peer;
    const QPACKDecoder decoder(256, 65536);
    for (std::size_t i = 0; i < QPACKStaticTable::count; ++i) {
        const auto& e = QPACKStaticTable::entries[i];
        const HeaderList fields = {{std::string(e.name), std::string(e.value)}};
        SCOPED_TRACE(e.description());
        const Bytes ours = QPACKEncoder().encode(fields);
        Bytes expected = {0x00, 0x00, 0xc0};
        // The index has a 6-bit prefix: 62 is the last to fit, as fe. From 63 on the prefix is
        // full and the remainder follows, so 63 is ff 00 and 98 is ff 23.
        if (i < 63) {
            expected[2] = static_cast<std::uint8_t>(0xc0 | i);
        } else {
            expected[2] = 0xff;
            expected.push_back(static_cast<std::uint8_t>(i - 63));
        }
        EXPECT_EQ(ours, expected);
        // Comparing the optional with the list also fails when nghttp3 refused the section.
        EXPECT_EQ(peerDecode(ours), fields);

        auto decoded = decoder.decode(peer.encode(fields, static_cast<std::int64_t>(i * 4)));
        ASSERT_TRUE(decoded) << decoded.error().what();
        EXPECT_EQ(*decoded, fields);
    }
}

TEST(QPACKInteropNghttp3, Nghttp3HuffmanCodesLiteralsThatOursDecode) {
    PeerEncoder peer;
    const HeaderList fields = {{":path", "/index.html"}};
    const Bytes section = peer.encode(fields, 0);
    // A literal with a static name reference (index 1) whose value has H
    // set and eight coded bytes, the same bytes our Huffman encoder writes.
    ASSERT_EQ(section.size(), 12u);
    // The 12 bytes are two of prefix, the line byte, the length byte and eight coded bytes. The
    // size is asserted first so that these indexes exist.
    EXPECT_EQ(section[2], 0x51);
    // 0x80 is the Huffman bit and 8 the coded length, for a value of 11 characters.
    EXPECT_EQ(section[3], 0x88);
    EXPECT_EQ(Bytes(section.begin() + 4, section.end()),
              HuffmanCodec::encode(asBytes("/index.html")));
    auto decoded = QPACKDecoder().decode(section);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, fields);
}

TEST(QPACKInteropNghttp3, TenThousandSeededHeaderListsDecodeToTheSameFieldsInNghttp3) {
    RandomHeaderLists lists(9204);
    const QPACKEncoder encoder;
    for (int i = 0; i < 10000; ++i) {
        // Upper-case names are allowed because our encoder folds them; the comparison below
        // therefore uses the folded list.
        const HeaderList fields = lists.next(true);
        const Bytes section = encoder.encode(fields);
        const auto peer = peerDecode(section);
        ASSERT_TRUE(peer) << "list " << i << ": nghttp3 refused " << hexString(section);
        ASSERT_EQ(*peer, lowercased(fields)) << "list " << i;
    }
}

TEST(QPACKInteropNghttp3, TenThousandSeededNghttp3SectionsDecodeToTheSameFieldsInOurs) {
    RandomHeaderLists lists(7541);
    // One encoder serves all lists; with capacity 0 no table entries carry over from one section
    // to the next.
    PeerEncoder peer;
    const QPACKEncoder ours;
    const QPACKDecoder decoder(256, 65536);
    std::size_t peerBytes = 0;
    std::size_t ourBytes = 0;
    for (int i = 0; i < 10000; ++i) {
        // Lower-case names only: the decoded fields are compared with the originals as they are,
        // without folding.
        const HeaderList fields = lists.next(false);
        const Bytes section = peer.encode(fields, static_cast<std::int64_t>(i) * 4);
        auto decoded = decoder.decode(section);
        ASSERT_TRUE(decoded) << "list " << i << ": " << decoded.error().what() << " in "
                             << hexString(section);
        ASSERT_EQ(*decoded, fields) << "list " << i;
        // Sizes are compared as totals because a single list need not shrink: an empty one or one
        // of indexed lines alone has nothing to Huffman-code.
        peerBytes += section.size();
        ourBytes += ours.encode(fields).size();
    }
    // nghttp3 Huffman-codes literals where that is shorter; ours never does.
    EXPECT_LT(peerBytes, ourBytes);
}

}  // namespace
}  // namespace corvalis::qpack
