#pragma once

#include "viewmodels/USBPassthroughViewModel.h"

#include <QFrame>
#include <QPointer>
#include <QToolButton>
#include <QUuid>

#include <memory>

class QVBoxLayout;

namespace halvane {

class USBPassthroughServiceProtocol;

// The popover of the USB button: the host's USB devices for one VM with their owners and a
// Connect or Disconnect button each, or the notice of why none can be connected. It browses
// while shown: showing it opens the model, hiding it closes the model.
class USBPassthroughList final : public QFrame
{
    Q_OBJECT

public:
    static constexpr int popoverWidth = 320;

    // `model` must outlive the list.
    explicit USBPassthroughList(USBPassthroughViewModel &model, QWidget *parent = nullptr);

    // "05AC:12A8", alone for a free device, after the owner for a held one.
    static QString subtitle(const USBPassthroughViewModel::Row &row);
    // Takes the height its contents need at its fixed width, wrapped texts included.
    void fitToContents();

Q_SIGNALS:
    void hidden();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void render();

    USBPassthroughViewModel &m_model;
    QVBoxLayout *m_content = nullptr;
    QWidget *m_body = nullptr;
};

// The toolbar button of a display window that opens the USB popover. Its model is made on
// first use for the button's VM and lives as long as the button.
class USBPassthroughButton final : public QToolButton
{
    Q_OBJECT

public:
    // `service` (the process's shared service when null) must outlive the button.
    explicit USBPassthroughButton(const QUuid &vmID, USBPassthroughServiceProtocol *service = nullptr,
                                  QWidget *parent = nullptr);
    ~USBPassthroughButton() override;

    const QUuid &vmID() const { return m_vmID; }
    // Null until first used.
    USBPassthroughViewModel *viewModel() const { return m_viewModel.get(); }
    // The popover while it exists; it is made when first shown.
    USBPassthroughList *popover() const { return m_popover; }
    bool isPresented() const { return m_popover && m_popover->isVisible(); }
    void setPresented(bool presented);

private:
    USBPassthroughViewModel &model();

    QUuid m_vmID;
    USBPassthroughServiceProtocol *m_service;
    std::unique_ptr<USBPassthroughViewModel> m_viewModel;
    QPointer<USBPassthroughList> m_popover;
};

} // namespace halvane
