// Packet protection of 1200-byte 1-RTT packets: seal + header protection, and header-protection
// removal + open, with AES-128-GCM and ChaCha20-Poly1305. Every heap allocation is counted and
// reported per packet - C++ allocations through a replaced operator new, OpenSSL's own through its
// memory hooks - and the goal is zero of both in steady state.
// For comparison, the same seal with a cipher context set up per packet.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/crypto.h>

#include "corvalis/quic/crypto/key_material.h"
#include "support/allocation_counter.h"

namespace {
std::atomic<std::uint64_t> opensslAllocations{0};

void* countingMalloc(std::size_t n, const char*, int) {
    opensslAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n);
}
void* countingRealloc(void* p, std::size_t n, const char*, int) {
    opensslAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::realloc(p, n);
}
void countingFree(void* p, const char*, int) { std::free(p); }
}  // namespace

using namespace corvalis;
using namespace corvalis::quic;

namespace {

constexpr std::size_t kPacketSize = 1200;
constexpr std::size_t kDcidLength = 8;
constexpr std::size_t kPnOffset = 1 + kDcidLength;
constexpr std::size_t kPnLength = 2;

/// A 1-RTT packet: first byte (2-byte packet number), 8-byte DCID, packet number, payload, tag room.
void writeHeader(Bytes& packet, std::uint64_t pn) {
    packet[0] = 0x41;
    for (std::size_t i = 0; i < kDcidLength; ++i) packet[1 + i] = static_cast<std::uint8_t>(0xa0 + i);
    packet[kPnOffset] = static_cast<std::uint8_t>(pn >> 8);
    packet[kPnOffset + 1] = static_cast<std::uint8_t>(pn);
}

PacketProtectionPair keysFor(QUICCipherSuite suite) {
    const Bytes secret(32, 0x42);
    return KeyMaterial::derive(secret, suite).createCrypto();
}

struct AllocationCount {
    std::uint64_t cxx = test_support::allocationCount();
    std::uint64_t openssl = opensslAllocations.load();
};

void reportAllocations(benchmark::State& state, AllocationCount before) {
    const auto n = static_cast<double>(state.iterations());
    state.counters["allocs_per_packet"] = static_cast<double>(test_support::allocationCount() - before.cxx) / n;
    state.counters["openssl_allocs_per_packet"] = static_cast<double>(opensslAllocations.load() - before.openssl) / n;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
}

void BM_SealProtect(benchmark::State& state, QUICCipherSuite suite) {
    const auto keys = keysFor(suite);
    Bytes packet(kPacketSize, 0x5a);
    std::uint64_t pn = 0;
    writeHeader(packet, pn);
    if (!protectPacket(*keys.sealer, packet, kPnOffset, pn)) state.SkipWithError("seal failed");
    const AllocationCount before;
    for (auto _ : state) {
        ++pn;
        writeHeader(packet, pn);
        if (!protectPacket(*keys.sealer, packet, kPnOffset, pn)) state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(packet.data());
    }
    reportAllocations(state, before);
}

void BM_UnprotectOpen(benchmark::State& state, QUICCipherSuite suite) {
    const auto keys = keysFor(suite);
    Bytes sealed(kPacketSize, 0x5a);
    const std::uint64_t pn = 1000;
    writeHeader(sealed, pn);
    if (!protectPacket(*keys.sealer, sealed, kPnOffset, pn)) state.SkipWithError("seal failed");
    Bytes work(kPacketSize);
    const AllocationCount before;
    for (auto _ : state) {
        // Opening works in place, so each round starts from a fresh copy of the protected packet.
        std::memcpy(work.data(), sealed.data(), kPacketSize);
        const auto h = removePacketHeaderProtection(keys.opener->headerProtection(), work, kPnOffset, pn - 1);
        if (!h || h->packetNumberLength != kPnLength || !openPacketPayload(*keys.opener, work, kPnOffset, *h)) {
            state.SkipWithError("open failed");
        }
        benchmark::DoNotOptimize(work.data());
    }
    reportAllocations(state, before);
}

void BM_CopyOnly(benchmark::State& state) {
    Bytes sealed(kPacketSize, 0x5a);
    Bytes work(kPacketSize);
    for (auto _ : state) {
        std::memcpy(work.data(), sealed.data(), kPacketSize);
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
}

/// The same packet sealed with sealer objects built per packet (cipher contexts set up each time).
void BM_SealProtectFreshKeys(benchmark::State& state, QUICCipherSuite suite) {
    const KeyMaterial material = KeyMaterial::derive(Bytes(32, 0x42), suite);
    Bytes packet(kPacketSize, 0x5a);
    std::uint64_t pn = 0;
    const AllocationCount before;
    for (auto _ : state) {
        ++pn;
        writeHeader(packet, pn);
        const auto keys = material.createCrypto();
        if (!protectPacket(*keys.sealer, packet, kPnOffset, pn)) state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(packet.data());
    }
    reportAllocations(state, before);
}

}  // namespace

BENCHMARK_CAPTURE(BM_SealProtect, aes128gcm, QUICCipherSuite::aes128GcmSha256);
BENCHMARK_CAPTURE(BM_SealProtect, chacha20poly1305, QUICCipherSuite::chacha20Poly1305Sha256);
BENCHMARK_CAPTURE(BM_UnprotectOpen, aes128gcm, QUICCipherSuite::aes128GcmSha256);
BENCHMARK_CAPTURE(BM_UnprotectOpen, chacha20poly1305, QUICCipherSuite::chacha20Poly1305Sha256);
BENCHMARK(BM_CopyOnly);
BENCHMARK_CAPTURE(BM_SealProtectFreshKeys, aes128gcm, QUICCipherSuite::aes128GcmSha256);
BENCHMARK_CAPTURE(BM_SealProtectFreshKeys, chacha20poly1305, QUICCipherSuite::chacha20Poly1305Sha256);

int main(int argc, char** argv) {
    // Before OpenSSL allocates anything.
    if (CRYPTO_set_mem_functions(countingMalloc, countingRealloc, countingFree) != 1) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
