#pragma once

#include <QObject>

#include <memory>

/// Deletes a QObject from the event loop: what a coroutine awaits must not be deleted inside
/// the signal emission that resumed it.
struct DeleteLater {
    void operator()(QObject* object) const {
        if (object)
            object->deleteLater();
    }
};

/// Sole ownership of a QObject that is deleted later, from the event loop.
template <typename T> using LaterPtr = std::unique_ptr<T, DeleteLater>;
