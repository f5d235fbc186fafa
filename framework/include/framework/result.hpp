#pragma once
// A value or an error text: how every fallible framework operation answers.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace fw {

struct Error {
    std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
    Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        if (!ok()) throw std::logic_error("Result::value on error: " + error());
        return std::get<0>(data_);
    }
    const T& value() const& {
        if (!ok()) throw std::logic_error("Result::value on error: " + error());
        return std::get<0>(data_);
    }
    T&& value() && {
        if (!ok()) throw std::logic_error("Result::value on error: " + error());
        return std::get<0>(std::move(data_));
    }
    T value_or(T fallback) const { return ok() ? std::get<0>(data_) : std::move(fallback); }
    const std::string& error() const {
        if (ok()) throw std::logic_error("Result::error on success");
        return std::get<1>(data_).message;
    }

private:
    std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error.message)) {}  // NOLINT

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const std::string& error() const {
        if (ok()) throw std::logic_error("Result::error on success");
        return *error_;
    }

private:
    std::optional<std::string> error_;
};

using Status = Result<void>;

}  // namespace fw
