#pragma once

#include "models/RecordValueTypes.h"

#include <QDateTime>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace halvane {

class Clock;
class RelativeTimeTicker;

// The strip above a VM that is a sandbox clone: when it expires, what happens then, and the
// two ways out (24 more hours, or keeping it as a regular VM). It only calls the actions it is
// given. The expiry is worded again whenever its words would change ("in 3 hours" becomes "in
// 2 hours" as the hour passes).
class VMSandboxBanner final : public QWidget
{
    Q_OBJECT

public:
    // The expiry is told relative to `clock`'s time (null: the system clock, which must then
    // outlive the banner as any given clock must).
    VMSandboxBanner(const EphemeralInfo &info, const std::optional<QString> &sourceName, std::function<void()> onKeep,
                    std::function<void()> onExtend, QWidget *parent = nullptr, Clock *clock = nullptr);
    ~VMSandboxBanner() override;

    // "Sandbox cloned from “<source>”. It expires <when>." or "This is a sandbox. It expires
    // <when>.", the moment told relative to `now` with wide units.
    static QString headline(const EphemeralInfo &info, const std::optional<QString> &sourceName,
                            const QDateTime &now);

    QLabel *headlineLabel() const { return m_headline; }
    QPushButton *extendButton() const { return m_extend; }
    QPushButton *keepButton() const { return m_keep; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void redrawHeadline();

    EphemeralInfo m_info;
    std::optional<QString> m_sourceName;
    Clock *m_clock;
    std::unique_ptr<RelativeTimeTicker> m_expiry;
    QLabel *m_headline;
    QPushButton *m_extend;
    QPushButton *m_keep;
};

} // namespace halvane
