/*
 * Turns a captured exception into display text by rethrowing it into typed handlers; `failure`
 * must not be null.
 */
#include "core/Launch.h"

#include "core/VekError.h"

QString failureDescription(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const VekFailure& vek) {
        return vek.description();
    } catch (const std::exception& other) {
        return QString::fromUtf8(other.what());
    } catch (...) {
        return QStringLiteral("Something went wrong.");
    }
}
