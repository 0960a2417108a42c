#pragma once

#include "models/RecordValueTypes.h"

#include <QDateTime>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace halvane {

// The strip above a VM that is a sandbox clone: when it expires, what happens then, and the
// two ways out (24 more hours, or keeping it as a regular VM). It only calls the actions it is
// given. The expiry is worded when the banner is built and not refreshed on a timer.
class VMSandboxBanner final : public QWidget
{
    Q_OBJECT

public:
    // `now` is the moment the expiry is told relative to (absent: the current time).
    VMSandboxBanner(const EphemeralInfo &info, const std::optional<QString> &sourceName, std::function<void()> onKeep,
                    std::function<void()> onExtend, QWidget *parent = nullptr,
                    std::optional<QDateTime> now = std::nullopt);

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
    QLabel *m_headline;
    QPushButton *m_extend;
    QPushButton *m_keep;
};

} // namespace halvane
