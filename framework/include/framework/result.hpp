#pragma once
// A value or an error: how every fallible operation answers, in the framework and above it.
// An error carries a code, which callers decide on, and the message, which is what a page, a
// toast or the log is given; a caller never tells errors apart by their words.
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace fw {

// The kinds of failure the framework itself tells apart. Every other layer keeps its own
// enum of codes the same way (see error_category_of below).
enum class Errc {
    // No finer kind: the message says what went wrong.
    Failed = 1,
    // The key combination is taken, by this program or by another one.
    ShortcutTaken,
};

// The category of an enum of codes. The enum's namespace declares, for argument-dependent
// lookup, `const char* error_domain(E)` (the domain's name) and `const char* error_name(E)`
// (each code's name, for test output), and `make_error_code(E e)` answering
// `fw::error_code_of(e)`; std::is_error_code_enum<E> is specialised true.
template <class E>
const std::error_category& error_category_of() noexcept {
    class Category final : public std::error_category {
    public:
        const char* name() const noexcept override { return error_domain(E{}); }
        std::string message(int value) const override { return error_name(static_cast<E>(value)); }
    };
    static const Category category;
    return category;
}

template <class E>
std::error_code error_code_of(E value) noexcept {
    return {static_cast<int>(value), error_category_of<E>()};
}

constexpr const char* error_domain(Errc) { return "fw"; }
constexpr const char* error_name(Errc code) {
    switch (code) {
        case Errc::Failed: return "failed";
        case Errc::ShortcutTaken: return "shortcut taken";
    }
    return "unknown";
}
inline std::error_code make_error_code(Errc code) noexcept { return error_code_of(code); }

}  // namespace fw

template <>
struct std::is_error_code_enum<fw::Errc> : std::true_type {};

namespace fw {

struct Error {
    std::error_code code;
    std::string message;

    bool operator==(const Error&) const = default;
};

// "<domain>:<number> <message>", for test output.
std::ostream& operator<<(std::ostream& out, const Error& error);

inline Error err(std::string message) { return Error{Errc::Failed, std::move(message)}; }
inline Error err(std::error_code code, std::string message) { return Error{code, std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    using value_type = T;

    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
    Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const noexcept { return data_.index() == 0; }
    bool has_value() const noexcept { return ok(); }
    explicit operator bool() const noexcept { return ok(); }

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
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T value_or(T fallback) const { return ok() ? std::get<0>(data_) : std::move(fallback); }

    // The whole error, to pass on with its code: `return result.failure();`.
    const Error& failure() const {
        if (ok()) throw std::logic_error("Result::error on success");
        return std::get<1>(data_);
    }
    // The error's message.
    const std::string& error() const { return failure().message; }
    const std::error_code& code() const { return failure().code; }

private:
    std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;

    Result() = default;
    Result(Error error) : error_(std::move(error)) {}  // NOLINT

    bool ok() const noexcept { return !error_.has_value(); }
    bool has_value() const noexcept { return ok(); }
    explicit operator bool() const noexcept { return ok(); }

    const Error& failure() const {
        if (ok()) throw std::logic_error("Result::error on success");
        return *error_;
    }
    const std::string& error() const { return failure().message; }
    const std::error_code& code() const { return failure().code; }

private:
    std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace fw
