#pragma once

#include <QException>
#include <QString>

#include <exception>
#include <mutex>

namespace halvane {

// Base of every error this application throws. Like a platform error object it carries a
// domain and a code, so callers can match the errors of our stand-ins and peers by those,
// and a user-facing description made on demand (it follows the current locale).
class Error : public QException
{
public:
    virtual QString domain() const = 0;
    virtual int code() const = 0;
    virtual QString description() const = 0;

    // UTF-8 of description(), made on the first call and the same pointer for the lifetime
    // of the error object (a copy makes its own).
    const char *what() const noexcept override;

private:
    // Not copied with the error: the copy's description may differ (a subclass's copy).
    struct WhatText
    {
        WhatText() = default;
        WhatText(const WhatText &) {}
        WhatText &operator=(const WhatText &) { return *this; }
        std::once_flag once;
        QByteArray text;
    };
    mutable WhatText m_what;
};

// A snapshot of any error: what wrapping errors keep of the error they wrap.
struct ErrorInfo
{
    QString domain;
    int code = 0;
    QString description;

    static ErrorInfo from(const std::exception &error);
    // Rethrows and inspects; an empty pointer gives an empty info.
    static ErrorInfo from(std::exception_ptr error);

    bool operator==(const ErrorInfo &) const = default;
};

// An error of a platform interface or stand-in (the domain/code pairs the framework uses).
class PlatformError final : public Error
{
public:
    PlatformError(QString domain, int code, QString description);
    explicit PlatformError(ErrorInfo info);

    QString domain() const override { return m_info.domain; }
    int code() const override { return m_info.code; }
    QString description() const override { return m_info.description; }
    const ErrorInfo &info() const { return m_info; }

    void raise() const override { throw *this; }
    PlatformError *clone() const override { return new PlatformError(*this); }

private:
    ErrorInfo m_info;
};

// Thrown at a suspension point of a cancelled task. Never reported to the user as a failure.
class CancelledError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("com.halvane.cancellation");

    QString domain() const override { return Domain; }
    int code() const override { return 1; }
    QString description() const override;

    void raise() const override { throw *this; }
    CancelledError *clone() const override { return new CancelledError(*this); }
};

// A wait with a time limit that ran out.
class TimeoutError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("com.halvane.timeout");

    explicit TimeoutError(QString what = {}) : m_what(std::move(what)) {}

    QString domain() const override { return Domain; }
    int code() const override { return 1; }
    QString description() const override;

    void raise() const override { throw *this; }
    TimeoutError *clone() const override { return new TimeoutError(*this); }

private:
    QString m_what;
};

// True when the pointer holds a CancelledError.
bool isCancellation(std::exception_ptr error);

} // namespace halvane
