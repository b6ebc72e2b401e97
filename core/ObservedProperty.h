#pragma once

#include <utility>

/// The one rule for every observed property: only a different value is announced.
template <typename T> bool shouldNotifyObservers(const T& current, const T& next) {
    return !(current == next);
}

/// Stores `value` in `field` and emits `owner`'s `changed` signal if it differs from what was
/// there; returns whether it did.
template <typename Owner, typename T>
bool writeObserved(Owner& owner, T& field, T value, void (Owner::*changed)()) {
    const bool notify = shouldNotifyObservers(field, value);
    field = std::move(value);
    if (notify)
        Q_EMIT(owner.*changed)();
    return notify;
}
