#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace halvane {

// One command of a halvane:// link (halvane://start?vm=Build%20Box). Only parses: it touches
// no VM, store or setting. The VM reference is kept as the link gives it after trimming; the
// application shell decides whether it is an identifier or a name.
class URLCommand final
{
public:
    enum class Kind { start, stop, show, snapshot };

    // Longest snapshot name a link may give, in user-perceived characters.
    static constexpr qsizetype maximumSnapshotNameCharacters = 64;

    static URLCommand start(QString vm) { return URLCommand(Kind::start, std::move(vm), {}); }
    static URLCommand stop(QString vm) { return URLCommand(Kind::stop, std::move(vm), {}); }
    static URLCommand show(QString vm) { return URLCommand(Kind::show, std::move(vm), {}); }
    static URLCommand snapshot(QString vm, QString name)
    {
        return URLCommand(Kind::snapshot, std::move(vm), std::move(name));
    }

    // The command of `url`, or nothing when the link is not a valid command (no reason is
    // given). `now` only feeds the default snapshot name.
    static std::optional<URLCommand> parse(const QString &url,
                                           const QDateTime &now = QDateTime::currentDateTimeUtc());

    // "Shortcut " and the UTC time as 2025-03-04T05:06:07 (no fraction, no zone).
    static QString defaultSnapshotName(const QDateTime &now);

    Kind kind() const { return m_kind; }
    const QString &vm() const { return m_vm; }
    // Empty unless kind() is snapshot.
    const QString &name() const { return m_name; }

    bool operator==(const URLCommand &) const = default;

private:
    URLCommand(Kind kind, QString vm, QString name)
        : m_kind(kind), m_vm(std::move(vm)), m_name(std::move(name))
    {
    }

    Kind m_kind;
    QString m_vm;
    QString m_name;
};

QString toString(URLCommand::Kind kind);

} // namespace halvane
