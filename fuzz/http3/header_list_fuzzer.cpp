// Header lists to requests and response heads: the input is split into
// fields at 0x00 bytes and into name and value at the first 0x01 byte.
// Whatever is accepted must convert back into a list that gives the same
// value again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "corvalis/http3/http3_message.h"

using namespace corvalis::http3;

extern "C" int http3HeaderListInput(const std::uint8_t* data, std::size_t size) {
    HeaderList fields;
    std::string current;
    auto flush = [&] {
        const std::size_t sep = current.find('\x01');
        if (sep == std::string::npos) {
            fields.emplace_back(current, "");
        } else {
            fields.emplace_back(current.substr(0, sep), current.substr(sep + 1));
        }
        current.clear();
    };
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0x00) {
            flush();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (!current.empty()) flush();

    if (auto request = HTTP3Request::fromHeaderList(fields)) {
        (void)request->description();
        auto again = HTTP3Request::fromHeaderList(request->toHeaderList());
        if (!again || !(*again == *request)) std::abort();
    } else {
        (void)request.error().what();
    }
    if (auto head = HTTP3ResponseHead::fromHeaderList(fields)) {
        if (head->status < 100 || head->status > 599) std::abort();
        (void)head->statusText();
        auto again = HTTP3ResponseHead::fromHeaderList(head->toHeaderList());
        if (!again || !(*again == *head)) std::abort();
    }
    if (auto trailers = validateTrailers(fields)) {
        if (*trailers != fields) std::abort();
    }
    return 0;
}

#ifndef MARROWDALE_FUZZ_HARNESS_ONLY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return http3HeaderListInput(data, size);
}
#endif
