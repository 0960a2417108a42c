#pragma once

#include "core/async/Clock.h"
#include "engine/qemu/QMPValue.h"

#include <QObject>

#include <exception>
#include <memory>
#include <optional>

namespace halvane {

// One command of a QMPConnection waiting for its answer. Settled once, by whoever takes it
// out of the connection's table first (reply, time limit, failed write, lost connection);
// settled() then fires once. Internal to QMPConnection.
class QMPPendingCommand final : public QObject
{
    Q_OBJECT

public:
    explicit QMPPendingCommand(QString command) : m_command(std::move(command)) {}

    const QString &command() const { return m_command; }
    bool isSettled() const { return m_settled; }
    const std::optional<QMPObject> &payload() const { return m_payload; }
    std::exception_ptr error() const { return m_error; }

    void setTimer(std::unique_ptr<ClockTimer> timer) { m_timer = std::move(timer); }

    void succeed(QMPObject payload);
    void fail(std::exception_ptr error);

Q_SIGNALS:
    void settled();

private:
    void finish();

    QString m_command;
    std::unique_ptr<ClockTimer> m_timer;
    std::optional<QMPObject> m_payload;
    std::exception_ptr m_error;
    bool m_settled = false;
};

} // namespace halvane
