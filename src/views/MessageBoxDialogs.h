#pragma once

#include "services/app/AppDialogs.h"

class QWidget;

namespace halvane {

// The application shell's alerts as QMessageBox. Texts are plain text (link references and
// error texts come from outside), and the pressed button is found by its pointer, since the
// desktop's style may order the buttons differently from the order they were added in.
class MessageBoxDialogs final : public AppDialogs
{
public:
    // `parent` may be null (application-modal alerts without a window).
    explicit MessageBoxDialogs(QWidget *parent = nullptr) : m_parent(parent) {}

    int runModal(const Alert &alert) override;
    void revealInFileManager(const QString &path) override;

    void setParent(QWidget *parent) { m_parent = parent; }

private:
    QWidget *m_parent;
};

} // namespace halvane
