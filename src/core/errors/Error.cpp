/*
 * Turns errors into text and snapshots. Error::what caches the UTF-8 of description().
 * ErrorInfo::from reduces any exception, or an exception_ptr, to a domain, a code and a
 * description, unwrapping QUnhandledException on the way. isCancellation tells cancellation apart
 * from other failures.
 */
#include "core/errors/Error.h"

#include <QCoreApplication>
#include <QUnhandledException>

namespace halvane {

const char *Error::what() const noexcept
{
    // Built once: a caller may keep the pointer while it or another thread asks again.
    try {
        std::call_once(m_what.once, [this] { m_what.text = description().toUtf8(); });
    } catch (...) {
        // Reached when building the text throws, for example from description() or an allocation;
        // what() stays noexcept. std::call_once leaves the flag unset after a throw, so a later
        // call tries again.
        return "error";
    }
    return m_what.text.constData();
}

ErrorInfo ErrorInfo::from(const std::exception &error)
{
    if (const auto *own = dynamic_cast<const Error *>(&error))
        return {own->domain(), own->code(), own->description()};
    if (const auto *unhandled = dynamic_cast<const QUnhandledException *>(&error)) {
        // The wrapped exception goes through the exception_ptr overload. An empty wrapped pointer
        // falls through to the generic info below.
        if (unhandled->exception())
            return from(unhandled->exception());
    }
    // Any other std::exception gets domain "std", code 0, and its what() text.
    return {QStringLiteral("std"), 0, QString::fromUtf8(error.what())};
}

ErrorInfo ErrorInfo::from(std::exception_ptr error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return from(e);
    } catch (...) {
        // Something thrown that is not a std::exception at all.
        return {QStringLiteral("unknown"), 0, QStringLiteral("Unknown error")};
    }
}

PlatformError::PlatformError(QString domain, int code, QString description)
    : m_info{std::move(domain), code, std::move(description)}
{
}

PlatformError::PlatformError(ErrorInfo info) : m_info(std::move(info)) {}

QString CancelledError::description() const
{
    return QCoreApplication::translate("Error", "The operation was cancelled.");
}

QString TimeoutError::description() const
{
    if (m_what.isEmpty())
        return QCoreApplication::translate("Error", "The operation timed out.");
    // For example, TimeoutError("Backup") gives "Backup timed out."
    return QCoreApplication::translate("Error", "%1 timed out.").arg(m_what);
}

bool isCancellation(std::exception_ptr error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancelledError &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace halvane
