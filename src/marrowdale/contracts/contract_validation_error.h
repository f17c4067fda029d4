#pragma once
// The one validation error of the contracts: a single case carrying a message.

#include <stdexcept>
#include <string>

namespace marrowdale::contracts {

/// Thrown by every contract check. what() is the message itself, nothing added.
class ContractValidationError : public std::runtime_error {
public:
    enum class Kind { invalid };

    explicit ContractValidationError(const std::string& message)
        : std::runtime_error(message), kind_(Kind::invalid) {}

    static ContractValidationError invalid(const std::string& message) {
        return ContractValidationError(message);
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string message() const { return what(); }

    friend bool operator==(const ContractValidationError& a, const ContractValidationError& b) {
        return a.kind_ == b.kind_ && std::string(a.what()) == b.what();
    }

private:
    Kind kind_;
};

}  // namespace marrowdale::contracts
