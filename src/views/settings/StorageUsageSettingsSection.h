#pragma once

#include <QGroupBox>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace halvane {

class StorageUsageSectionModel;

// The "Storage Usage" section of the General tab, drawn from its model: the sizes, the
// largest VMs, "Clear Download Cache…" behind a confirmation and "Show in Finder".
class StorageUsageSettingsSection final : public QGroupBox
{
    Q_OBJECT

public:
    // `model` must outlive the section.
    explicit StorageUsageSettingsSection(StorageUsageSectionModel &model, QWidget *parent = nullptr);

    QPushButton *clearButton() const { return m_clear; }
    QPushButton *showButton() const { return m_show; }
    // Asks "Clear Download Cache?" and clears after "Clear".
    void confirmClear();

private:
    void render();

    StorageUsageSectionModel &m_model;
    QWidget *m_figures;
    QVBoxLayout *m_figuresLayout;
    QWidget *m_calculating;
    QPushButton *m_clear;
    QPushButton *m_show;
    QProgressBar *m_busy;
    QLabel *m_pending;
    QLabel *m_notice;
};

} // namespace halvane
