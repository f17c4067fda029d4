/*
 * Converts byte strings to and from the static Huffman code of HTTP header compression. Both
 * directions rest on one code table: encoding looks each byte up in it, and a compile-time step
 * turns the same table into a state machine that decoding follows one nibble at a time. Codes are
 * packed from the most significant bit down and read back in that order. The tables are constant,
 * so calls share no mutable state; what is carried from byte to byte lives in local variables.
 */
#include "corvalis/qpack/huffman_codec.h"

namespace corvalis::qpack {

namespace {

// RFC 7541 Appendix B, indexed by symbol: {code aligned to the LSB, length}.
constexpr std::array<HuffmanEntry, 257> kCodes = {{
    {0x1ff8, 13},     {0x7fffd8, 23},   {0xfffffe2, 28},  {0xfffffe3, 28},  {0xfffffe4, 28},
    {0xfffffe5, 28},  {0xfffffe6, 28},  {0xfffffe7, 28},  {0xfffffe8, 28},  {0xffffea, 24},
    {0x3ffffffc, 30}, {0xfffffe9, 28},  {0xfffffea, 28},  {0x3ffffffd, 30}, {0xfffffeb, 28},
    {0xfffffec, 28},  {0xfffffed, 28},  {0xfffffee, 28},  {0xfffffef, 28},  {0xffffff0, 28},
    {0xffffff1, 28},  {0xffffff2, 28},  {0x3ffffffe, 30}, {0xffffff3, 28},  {0xffffff4, 28},
    {0xffffff5, 28},  {0xffffff6, 28},  {0xffffff7, 28},  {0xffffff8, 28},  {0xffffff9, 28},
    {0xffffffa, 28},  {0xffffffb, 28},  {0x14, 6},        {0x3f8, 10},      {0x3f9, 10},
    {0xffa, 12},      {0x1ff9, 13},     {0x15, 6},        {0xf8, 8},        {0x7fa, 11},
    {0x3fa, 10},      {0x3fb, 10},      {0xf9, 8},        {0x7fb, 11},      {0xfa, 8},
    {0x16, 6},        {0x17, 6},        {0x18, 6},        {0x0, 5},         {0x1, 5},
    {0x2, 5},         {0x19, 6},        {0x1a, 6},        {0x1b, 6},        {0x1c, 6},
    {0x1d, 6},        {0x1e, 6},        {0x1f, 6},        {0x5c, 7},        {0xfb, 8},
    {0x7ffc, 15},     {0x20, 6},        {0xffb, 12},      {0x3fc, 10},      {0x1ffa, 13},
    {0x21, 6},        {0x5d, 7},        {0x5e, 7},        {0x5f, 7},        {0x60, 7},
    {0x61, 7},        {0x62, 7},        {0x63, 7},        {0x64, 7},        {0x65, 7},
    {0x66, 7},        {0x67, 7},        {0x68, 7},        {0x69, 7},        {0x6a, 7},
    {0x6b, 7},        {0x6c, 7},        {0x6d, 7},        {0x6e, 7},        {0x6f, 7},
    {0x70, 7},        {0x71, 7},        {0x72, 7},        {0xfc, 8},        {0x73, 7},
    {0xfd, 8},        {0x1ffb, 13},     {0x7fff0, 19},    {0x1ffc, 13},     {0x3ffc, 14},
    {0x22, 6},        {0x7ffd, 15},     {0x3, 5},         {0x23, 6},        {0x4, 5},
    {0x24, 6},        {0x5, 5},         {0x25, 6},        {0x26, 6},        {0x27, 6},
    {0x6, 5},         {0x74, 7},        {0x75, 7},        {0x28, 6},        {0x29, 6},
    {0x2a, 6},        {0x7, 5},         {0x2b, 6},        {0x76, 7},        {0x2c, 6},
    {0x8, 5},         {0x9, 5},         {0x2d, 6},        {0x77, 7},        {0x78, 7},
    {0x79, 7},        {0x7a, 7},        {0x7b, 7},        {0x7ffe, 15},     {0x7fc, 11},
    {0x3ffd, 14},     {0x1ffd, 13},     {0xffffffc, 28},  {0xfffe6, 20},    {0x3fffd2, 22},
    {0xfffe7, 20},    {0xfffe8, 20},    {0x3fffd3, 22},   {0x3fffd4, 22},   {0x3fffd5, 22},
    {0x7fffd9, 23},   {0x3fffd6, 22},   {0x7fffda, 23},   {0x7fffdb, 23},   {0x7fffdc, 23},
    {0x7fffdd, 23},   {0x7fffde, 23},   {0xffffeb, 24},   {0x7fffdf, 23},   {0xffffec, 24},
    {0xffffed, 24},   {0x3fffd7, 22},   {0x7fffe0, 23},   {0xffffee, 24},   {0x7fffe1, 23},
    {0x7fffe2, 23},   {0x7fffe3, 23},   {0x7fffe4, 23},   {0x1fffdc, 21},   {0x3fffd8, 22},
    {0x7fffe5, 23},   {0x3fffd9, 22},   {0x7fffe6, 23},   {0x7fffe7, 23},   {0xffffef, 24},
    {0x3fffda, 22},   {0x1fffdd, 21},   {0xfffe9, 20},    {0x3fffdb, 22},   {0x3fffdc, 22},
    {0x7fffe8, 23},   {0x7fffe9, 23},   {0x1fffde, 21},   {0x7fffea, 23},   {0x3fffdd, 22},
    {0x3fffde, 22},   {0xfffff0, 24},   {0x1fffdf, 21},   {0x3fffdf, 22},   {0x7fffeb, 23},
    {0x7fffec, 23},   {0x1fffe0, 21},   {0x1fffe1, 21},   {0x3fffe0, 22},   {0x1fffe2, 21},
    {0x7fffed, 23},   {0x3fffe1, 22},   {0x7fffee, 23},   {0x7fffef, 23},   {0xfffea, 20},
    {0x3fffe2, 22},   {0x3fffe3, 22},   {0x3fffe4, 22},   {0x7ffff0, 23},   {0x3fffe5, 22},
    {0x3fffe6, 22},   {0x7ffff1, 23},   {0x3ffffe0, 26},  {0x3ffffe1, 26},  {0xfffeb, 20},
    {0x7fff1, 19},    {0x3fffe7, 22},   {0x7ffff2, 23},   {0x3fffe8, 22},   {0x1ffffec, 25},
    {0x3ffffe2, 26},  {0x3ffffe3, 26},  {0x3ffffe4, 26},  {0x7ffffde, 27},  {0x7ffffdf, 27},
    {0x3ffffe5, 26},  {0xfffff1, 24},   {0x1ffffed, 25},  {0x7fff2, 19},    {0x1fffe3, 21},
    {0x3ffffe6, 26},  {0x7ffffe0, 27},  {0x7ffffe1, 27},  {0x3ffffe7, 26},  {0x7ffffe2, 27},
    {0xfffff2, 24},   {0x1fffe4, 21},   {0x1fffe5, 21},   {0x3ffffe8, 26},  {0x3ffffe9, 26},
    {0xffffffd, 28},  {0x7ffffe3, 27},  {0x7ffffe4, 27},  {0x7ffffe5, 27},  {0xfffec, 20},
    {0xfffff3, 24},   {0xfffed, 20},    {0x1fffe6, 21},   {0x3fffe9, 22},   {0x1fffe7, 21},
    {0x1fffe8, 21},   {0x7ffff3, 23},   {0x3fffea, 22},   {0x3fffeb, 22},   {0x1ffffee, 25},
    {0x1ffffef, 25},  {0xfffff4, 24},   {0xfffff5, 24},   {0x3ffffea, 26},  {0x7ffff4, 23},
    {0x3ffffeb, 26},  {0x7ffffe6, 27},  {0x3ffffec, 26},  {0x3ffffed, 26},  {0x7ffffe7, 27},
    {0x7ffffe8, 27},  {0x7ffffe9, 27},  {0x7ffffea, 27},  {0x7ffffeb, 27},  {0xffffffe, 28},
    {0x7ffffec, 27},  {0x7ffffed, 27},  {0x7ffffee, 27},  {0x7ffffef, 27},  {0x7fffff0, 27},
    {0x3ffffee, 26},  {0x3fffffff, 30},  // EOS
}};

// One past the largest byte value, so it never fits the 8-bit `symbol` of a transition and has to
// be signalled by a flag.
constexpr int kEOS = 256;

// Decoding walks the code tree four bits at a time. A state is an inner node
// of the tree (the root is state 0: the bits since the last symbol); each
// of the 256 states has 16 transitions, one per nibble. No code is shorter
// than 5 bits, so a nibble completes at most one symbol.
enum TransitionFlag : std::uint8_t {
    kEmit = 0x01,     // `symbol` was completed by this nibble
    kAccept = 0x02,   // input may end in the target state (valid padding)
    kEOSCode = 0x04,  // the EOS code was completed: a decoding error
};

struct Transition {
    // The inner node from which the next nibble starts. Ids run from 0 to 255, so a byte holds
    // them.
    std::uint8_t next;
    // Meaningful only when kEmit is set. It is 0 otherwise, which is also a real symbol, so test
    // the flag first.
    std::uint8_t symbol;
    std::uint8_t flags;
};

struct DecodeTable {
    // Row by state, column by nibble: state 2 with nibble 0xf is entry 2 * 16 + 15 = 47.
    std::array<Transition, 256 * 16> transitions{};
    // The answer for empty input, where no transition has been taken whose kAccept could be read.
    bool rootAccepts = true;
};

// Works in two passes: it first grows the code tree from kCodes, then walks four bits from every
// inner node and records where each walk ends and what it completed on the way.
constexpr DecodeTable buildDecodeTable() {
    // Tree nodes: children[n][bit] is an inner node id (>= 0) or a leaf,
    // stored as -(symbol + 1).
    constexpr int kNoChild = 0x7fff;
    // A binary tree with 257 leaves whose inner nodes all have two children has exactly 256 inner
    // nodes, which fixes the size of these arrays.
    std::array<std::array<int, 2>, 256> children{};
    std::array<int, 256> depth{};
    // True for nodes reached from the root by 1 bits alone. Together with depth this tells whether
    // the bits since the last symbol can be padding.
    std::array<bool, 256> allOnes{};
    for (auto& c : children) c = {kNoChild, kNoChild};
    int nodes = 1;
    depth[0] = 0;
    allOnes[0] = true;
    for (int symbol = 0; symbol < 257; ++symbol) {
        const HuffmanEntry e = kCodes[static_cast<std::size_t>(symbol)];
        int node = 0;
        // Follows the code from its top bit. Symbol 97 has code 0x3 with length 5, bits 00011:
        // four bits lead through inner nodes and the fifth stores the leaf as -98.
        for (int i = e.bitLength - 1; i >= 0; --i) {
            const int bit = static_cast<int>((e.code >> i) & 1u);
            auto& slot = children[static_cast<std::size_t>(node)][static_cast<std::size_t>(bit)];
            if (i == 0) {
                slot = -(symbol + 1);
            } else {
                // Codes with a common prefix share its nodes, so a node is created only the first
                // time its path is taken.
                if (slot == kNoChild) {
                    slot = nodes;
                    depth[static_cast<std::size_t>(nodes)] =
                        depth[static_cast<std::size_t>(node)] + 1;
                    allOnes[static_cast<std::size_t>(nodes)] =
                        allOnes[static_cast<std::size_t>(node)] && bit == 1;
                    ++nodes;
                }
                node = slot;
            }
        }
    }
    DecodeTable table;
    for (int state = 0; state < 256; ++state) {
        for (int nibble = 0; nibble < 16; ++nibble) {
            int node = state;
            std::uint8_t flags = 0;
            std::uint8_t symbol = 0;
            for (int i = 3; i >= 0; --i) {
                const int bit = (nibble >> i) & 1;
                const int child =
                    children[static_cast<std::size_t>(node)][static_cast<std::size_t>(bit)];
                // Leaves are the negative entries. No kNoChild is left at this point, because the
                // 257 codes fill the tree completely.
                if (child < 0) {
                    const int s = -child - 1;
                    if (s == kEOS) {
                        // Assigned, not or-ed, so that the error flag stands alone and neither
                        // kEmit nor kAccept can accompany it.
                        flags = kEOSCode;
                        node = 0;
                        break;
                    }
                    flags |= kEmit;
                    symbol = static_cast<std::uint8_t>(s);
                    // The remaining bits of the nibble already belong to the next code, so the
                    // walk goes on from the root.
                    node = 0;
                } else {
                    node = child;
                }
            }
            // Padding is at most seven 1 bits. The root counts too, with depth 0, for input that
            // ends exactly after a symbol; eight 1 bits reach depth 8 and are refused.
            if (!(flags & kEOSCode) && allOnes[static_cast<std::size_t>(node)] &&
                depth[static_cast<std::size_t>(node)] < 8) {
                flags |= kAccept;
            }
            table.transitions[static_cast<std::size_t>(state * 16 + nibble)] = {
                static_cast<std::uint8_t>(node), symbol, flags};
        }
    }
    return table;
}

// Being constexpr, the table is built by the compiler. A change to kCodes that led the walk to an
// index outside the arrays would stop the build.
constexpr DecodeTable kDecodeTable = buildDecodeTable();

}  // namespace

const std::array<HuffmanEntry, 257> huffmanTable = kCodes;

namespace HuffmanCodec {

// Keeps the bits not yet written at the low end of `pending` and writes a byte whenever eight are
// available. Byte 97 alone gives 00011, filled with three 1 bits to 0x1f.
void encode(ByteSpan bytes, Bytes& out) {
    std::uint64_t pending = 0;
    int pendingBits = 0;
    for (std::uint8_t b : bytes) {
        const HuffmanEntry e = kCodes[b];
        // At most 7 bits are left over from the previous byte and a code has at most 30, so 37 of
        // the 64 bits are enough.
        pending = (pending << e.bitLength) | e.code;
        pendingBits += e.bitLength;
        while (pendingBits >= 8) {
            pendingBits -= 8;
            out.push_back(static_cast<std::uint8_t>(pending >> pendingBits));
        }
        // Drops the bits already written, which would otherwise pile up above the leftover ones.
        pending &= (std::uint64_t{1} << pendingBits) - 1;
    }
    if (pendingBits > 0) {
        const int fill = 8 - pendingBits;
        // The fill is a prefix of the all-ones EOS code. It has 1 to 7 bits, too few to complete a
        // symbol.
        out.push_back(static_cast<std::uint8_t>((pending << fill) | ((1u << fill) - 1)));
    }
}

Bytes encode(ByteSpan bytes) {
    Bytes out;
    // A starting size, not a bound: common characters take 5 to 7 bits, but some byte values take
    // up to 30.
    out.reserve(bytes.size());
    encode(bytes, out);
    return out;
}

std::size_t encodedSize(ByteSpan bytes) noexcept {
    std::size_t bits = 0;
    for (std::uint8_t b : bytes) bits += static_cast<std::size_t>(kCodes[b].bitLength);
    // Rounds up for the filled last byte: two 5-bit codes make 10 bits, and (10 + 7) / 8 = 2.
    return (bits + 7) / 8;
}

// Takes one table step per nibble, high half first. For 0x1f, nibble 0001 completes nothing; the
// first bit of 1111 completes symbol 97, and the other three lead to an accepting state.
Result<void, HuffmanError> decode(ByteSpan coded, Bytes& out) {
    std::uint8_t state = 0;
    bool accepts = kDecodeTable.rootAccepts;
    for (std::uint8_t byte : coded) {
        for (int half = 0; half < 2; ++half) {
            const std::uint8_t nibble = half == 0 ? static_cast<std::uint8_t>(byte >> 4)
                                                  : static_cast<std::uint8_t>(byte & 0x0f);
            const Transition& t =
                kDecodeTable.transitions[static_cast<std::size_t>(state) * 16 + nibble];
            // Tested before anything is appended, so the faulty nibble adds nothing to `out`.
            if (t.flags & kEOSCode) return fail(HuffmanError::eosInMiddleOfString());
            if (t.flags & kEmit) out.push_back(t.symbol);
            state = t.next;
            // Overwritten at each step, because only the state after the last nibble decides
            // whether the ending is valid.
            accepts = (t.flags & kAccept) != 0;
        }
    }
    if (!accepts) return fail(HuffmanError::invalidPadding());
    return {};
}

Result<Bytes, HuffmanError> decode(ByteSpan coded) {
    Bytes out;
    if (coded.empty()) return out;
    // The shortest code has 5 bits, so a coded byte yields at most 8/5 symbols on average and
    // twice the input size is enough.
    out.reserve(coded.size() * 2);
    auto r = decode(coded, out);
    // The partly filled `out` is dropped here; callers of this overload get either the whole
    // result or the error.
    if (!r) return fail(std::move(r).error());
    return out;
}

}  // namespace HuffmanCodec

}  // namespace corvalis::qpack
