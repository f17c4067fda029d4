// Huffman decoding: any input either fails cleanly or decodes to bytes
// whose encoding decodes back to them; and every input, as plain bytes,
// survives an encode and decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvalis/qpack/huffman_codec.h"

using namespace corvalis;
using namespace corvalis::qpack;

extern "C" int qpackHuffmanInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan input(data, size);
    auto decoded = HuffmanCodec::decode(input);
    if (decoded) {
        auto again = HuffmanCodec::decode(HuffmanCodec::encode(*decoded));
        if (!again || *again != *decoded) std::abort();
    } else {
        (void)decoded.error().what();
    }
    const Bytes coded = HuffmanCodec::encode(input);
    if (coded.size() != HuffmanCodec::encodedSize(input)) std::abort();
    auto plain = HuffmanCodec::decode(coded);
    if (!plain || !bytesEqual(*plain, input)) std::abort();
    return 0;
}

#ifndef MARROWDALE_FUZZ_HARNESS_ONLY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return qpackHuffmanInput(data, size);
}
#endif
