#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace halvane {

// The detail column without a VM to show: the symbol, "No VM Selected", what to do, and the
// demo button when an action for it is given.
class EmptyStateView final : public QWidget
{
    Q_OBJECT

public:
    explicit EmptyStateView(std::function<void()> onCreateDemoVM = {}, QWidget *parent = nullptr);

    QLabel *titleLabel() const { return m_title; }
    QLabel *descriptionLabel() const { return m_description; }
    // Null without an action.
    QPushButton *demoButton() const { return m_demo; }

private:
    QLabel *m_title;
    QLabel *m_description;
    QPushButton *m_demo = nullptr;
};

} // namespace halvane
