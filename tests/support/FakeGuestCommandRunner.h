#pragma once

// A guest command runner for the callers of the SSH runner: it notes every command and
// answers from a script, so tests need no guest and no SSH server.

#include "core/async/Clock.h"
#include "models/VMRecord.h"
#include "services/guest/GuestCommandServiceProtocol.h"

#include <QList>
#include <QUuid>

#include <deque>
#include <exception>
#include <variant>

namespace halvane::test {

class FakeGuestCommandRunner final : public GuestCommandServiceProtocol
{
public:
    struct Call
    {
        QUuid vmID;
        GuestSSHEndpoint endpoint;
        QString command;
        std::optional<QString> username;
        double timeoutSeconds = 0;
        QDateTime calledAt; // on `clock`, when one is set
    };

    // What one run gives: an exit status, or an error to throw.
    using Answer = std::variant<qint32, std::exception_ptr>;

    // Answers in order; once used up, every run gives `fallback`.
    std::deque<Answer> answers;
    Answer fallback = qint32(255);
    QList<Call> calls;
    Clock *clock = nullptr;

    Task<GuestCommandResult> run(std::shared_ptr<VMRecord> vm, GuestSSHEndpoint endpoint, QString command,
                                 std::optional<QString> username, double timeoutSeconds) override
    {
        calls.append(Call{vm->id(), endpoint, command, username, timeoutSeconds, clock ? clock->now() : QDateTime()});
        Answer answer = fallback;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        if (const auto *error = std::get_if<std::exception_ptr>(&answer))
            std::rethrow_exception(*error);
        GuestCommandResult result;
        result.exitCode = std::get<qint32>(answer);
        co_return result;
    }

    // File copies, noted in order; a download gives `downloadData`.
    struct Transfer
    {
        QString direction; // "upload" or "download"
        GuestSSHEndpoint endpoint;
        QString remotePath;
        QByteArray data;
        qint64 maximumBytes = 0;
        double timeoutSeconds = 0;
    };
    QList<Transfer> transfers;
    QByteArray downloadData;

    Task<void> upload(std::shared_ptr<VMRecord>, GuestSSHEndpoint endpoint, QByteArray data, QString remotePath,
                      std::optional<QString>, double timeoutSeconds) override
    {
        transfers.append(Transfer{QStringLiteral("upload"), endpoint, remotePath, data, 0, timeoutSeconds});
        co_return;
    }

    Task<QByteArray> download(std::shared_ptr<VMRecord>, GuestSSHEndpoint endpoint, QString remotePath,
                              qint64 maximumBytes, std::optional<QString>, double timeoutSeconds) override
    {
        transfers.append(Transfer{QStringLiteral("download"), endpoint, remotePath, {}, maximumBytes, timeoutSeconds});
        co_return downloadData;
    }
};

} // namespace halvane::test
