// A value or an error, for the infrastructure paths (AMQP, HTTP, ClickHouse).
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "common/error.hpp"

namespace common {

// Holds exactly one of a T or an Error; variant index 0 means success, so ok() is a single index
// check.
template <class T>
class [[nodiscard]] Result {
public:
    // Both constructors are implicit, so a function returning Result<T> can return a plain T or an
    // Error directly, as the readers here do.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(Error error)
        : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // The accessors assert ok() only when assertions are enabled; without them, std::get throws
    // std::bad_variant_access on the wrong alternative.
    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }

    const Error& error() const& {
        assert(!ok());
        return std::get<1>(v_);
    }
    Error&& error() && {
        assert(!ok());
        return std::get<1>(std::move(v_));
    }

private:
    std::variant<T, Error> v_;
};

// Keeps a default-constructed Error beside a flag: the default constructor means success and the
// Error constructor means failure.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] bool ok() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    const Error& error() const& {
        assert(!ok_);
        return error_;
    }

private:
    Error error_;
    bool ok_ = true;
};

}  // namespace common
