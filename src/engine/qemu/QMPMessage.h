#pragma once

#include "engine/qemu/QMPValue.h"

#include <optional>
#include <variant>

namespace halvane {

// One decoded QMP line: QEMU's greeting, a reply (success or error) or an event. A plain
// value; copies share nothing.
class QMPMessage
{
public:
    enum class Kind { greeting, result, error, event };

    struct Greeting
    {
        QString version; // "major.minor.micro", or "unknown"
        bool operator==(const Greeting &) const = default;
    };
    struct Result
    {
        std::optional<QString> id;
        QMPObject payload; // an array reply is under the single key "_items"
        bool operator==(const Result &) const = default;
    };
    struct ErrorReply
    {
        std::optional<QString> id;
        QString className;
        QString message;
        bool operator==(const ErrorReply &) const = default;
    };
    struct Event
    {
        QString name;
        QMPObject data;
        bool operator==(const Event &) const = default;
    };

    QMPMessage(Greeting greeting) : m_value(std::move(greeting)) {}
    QMPMessage(Result result) : m_value(std::move(result)) {}
    QMPMessage(ErrorReply error) : m_value(std::move(error)) {}
    QMPMessage(Event event) : m_value(std::move(event)) {}

    static QMPMessage event(QString name, QMPObject data = {})
    {
        return Event{std::move(name), std::move(data)};
    }

    Kind kind() const { return Kind(m_value.index()); }

    // The case's fields, or nullptr when the message is another case.
    const Greeting *greeting() const { return std::get_if<Greeting>(&m_value); }
    const Result *result() const { return std::get_if<Result>(&m_value); }
    const ErrorReply *error() const { return std::get_if<ErrorReply>(&m_value); }
    const Event *asEvent() const { return std::get_if<Event>(&m_value); }

    QString debugText() const;

    bool operator==(const QMPMessage &) const = default;

private:
    // Index order is the Kind order above.
    std::variant<Greeting, Result, ErrorReply, Event> m_value;
};

} // namespace halvane
