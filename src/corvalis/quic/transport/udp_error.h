#pragma once
// The error of the UDP layer: a kind, a detail, and the exact text.

#include <cstdint>
#include <exception>
#include <string>

namespace corvalis::quic {

class UDPError : public std::exception {
public:
    enum class Kind : std::uint8_t {
        bindFailed,
        sendFailed,
        invalidAddress,
        datagramTooLarge,
        multicastError,
        invalidConfiguration,
        notStarted,
        alreadyStarted,
        channelClosed,
        timeout,
    };

    /// "Failed to bind: " and the cause's text.
    static UDPError bindFailed(const std::string& underlying) { return {Kind::bindFailed, underlying}; }
    /// "Failed to send: " and the cause's text.
    static UDPError sendFailed(const std::string& underlying) { return {Kind::sendFailed, underlying}; }
    static UDPError invalidAddress(const std::string& address) { return {Kind::invalidAddress, address}; }
    static UDPError datagramTooLarge(std::int64_t size, std::int64_t max);
    static UDPError multicastError(const std::string& detail) { return {Kind::multicastError, detail}; }
    static UDPError invalidConfiguration(const std::string& detail) { return {Kind::invalidConfiguration, detail}; }
    static UDPError notStarted() { return {Kind::notStarted, {}}; }
    static UDPError alreadyStarted() { return {Kind::alreadyStarted, {}}; }
    static UDPError channelClosed() { return {Kind::channelClosed, {}}; }
    static UDPError timeout() { return {Kind::timeout, {}}; }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    /// The cause's text, the address, or the multicast or configuration detail.
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
    /// For datagramTooLarge: the payload size and the maximum.
    [[nodiscard]] std::int64_t size() const noexcept { return size_; }
    [[nodiscard]] std::int64_t max() const noexcept { return max_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

private:
    UDPError(Kind kind, std::string detail);

    Kind kind_;
    std::string detail_;
    std::int64_t size_ = 0;
    std::int64_t max_ = 0;
    std::string text_;
};

}  // namespace corvalis::quic
