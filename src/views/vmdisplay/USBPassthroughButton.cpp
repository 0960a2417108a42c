/*
 * A toolbar button and the popup it toggles, which lists a VM's USB devices from a
 * USBPassthroughViewModel. The button creates the model on first presentation and the popup on
 * first show, then reuses both. Showing the popup opens the model and hiding it closes the model.
 * Every changed signal makes the popup replace its body with a freshly built one. The button's
 * destructor deletes the popup and then closes the model itself.
 */
#include "views/vmdisplay/USBPassthroughButton.h"

#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvSectionValue.h"
#include "views/designsystem/HvTextLabel.h"
#include "views/designsystem/HvTokens.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace halvane {

namespace {

// Builds one device row: a middle-elided name, a subtitle with the IDs, and either a busy spinner
// or a Connect or Disconnect button. The button is disabled while another VM holds the device. The
// click is connected with the row widget as context, so the connection ends when the row is
// deleted.
QWidget *usbPassthroughRow(const USBPassthroughViewModel::Row &row, std::function<void()> action, QWidget *parent)
{
    auto *widget = new QWidget(parent);
    widget->setObjectName(QStringLiteral("usbDeviceRow"));
    auto *line = new QHBoxLayout(widget);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *name = new HvMiddleElidedLabel(row.accessory.name, widget);
    name->setObjectName(QStringLiteral("usbDeviceName"));
    // The Ignored horizontal policy lets the name shrink below its text width. A long name then
    // elides instead of widening the fixed-width popup.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(name);
    QLabel *subtitle = hvTextLabel(USBPassthroughList::subtitle(row), Hv::TextStyle::caption,
                                          Hv::SystemColor::secondaryLabel, widget);
    subtitle->setObjectName(QStringLiteral("usbDeviceSubtitle"));
    subtitle->setWordWrap(false);
    texts->addWidget(subtitle);
    line->addLayout(texts, 1);
    line->addSpacing(8);

    if (row.isBusy) {
        auto *spinner = new QProgressBar(widget);
        spinner->setObjectName(QStringLiteral("usbDeviceBusy"));
        spinner->setRange(0, 0); // indeterminate
        spinner->setTextVisible(false);
        spinner->setFixedSize(16, 16);
        line->addWidget(spinner, 0, Qt::AlignVCenter);
    } else {
        const bool attached = row.state == USBPassthroughViewModel::Row::State::attached;
        auto *button = new QPushButton(attached ? USBPassthroughList::tr("Disconnect") : USBPassthroughList::tr("Connect"),
                                       widget);
        button->setObjectName(QStringLiteral("usbDeviceToggle"));
        button->setFont(Hv::font(Hv::TextStyle::callout));
        button->setEnabled(row.state != USBPassthroughViewModel::Row::State::inUseElsewhere);
        QObject::connect(button, &QPushButton::clicked, widget, std::move(action));
        line->addWidget(button, 0, Qt::AlignVCenter);
    }
    return widget;
}

} // namespace

// The Qt::Popup flag makes this a top-level popup that closes when the user clicks outside it.
USBPassthroughList::USBPassthroughList(USBPassthroughViewModel &model, QWidget *parent)
    : QFrame(parent, Qt::Popup), m_model(model)
{
    setObjectName(QStringLiteral("usbPassthroughPopover"));
    setFrameShape(QFrame::StyledPanel);
    setFixedWidth(popoverWidth);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);
    QLabel *title = hvTextLabel(tr("USB Devices"), Hv::TextStyle::headline, Hv::SystemColor::primaryLabel, this);
    title->setObjectName(QStringLiteral("usbPopoverTitle"));
    column->addWidget(title);
    // The outer column holds the title. Each render appends a new body after it.
    m_content = column;
    connect(&m_model, &USBPassthroughViewModel::changed, this, &USBPassthroughList::render);
    render();
}

// Formats each ID as four zero-padded hex digits in upper case, for example vendor 0x5ac as
// "05AC". The owner text comes first for attached or elsewhere-held devices. Any state outside the
// listed cases gets the bare IDs.
QString USBPassthroughList::subtitle(const USBPassthroughViewModel::Row &row)
{
    const QString ids = QStringLiteral("%1:%2")
                            .arg(row.accessory.vendorID, 4, 16, QLatin1Char('0'))
                            .arg(row.accessory.productID, 4, 16, QLatin1Char('0'))
                            .toUpper();
    switch (row.state) {
    case USBPassthroughViewModel::Row::State::available:
        return ids;
    case USBPassthroughViewModel::Row::State::attached:
        return tr("Connected to this VM \u00b7 %1").arg(ids);
    case USBPassthroughViewModel::Row::State::inUseElsewhere:
        return tr("In use by another VM \u00b7 %1").arg(ids);
    }
    return ids;
}

void USBPassthroughList::showEvent(QShowEvent *event)
{
    QFrame::showEvent(event);
    // Showing starts browsing through the model's open.
    m_model.open();
}

void USBPassthroughList::hideEvent(QHideEvent *event)
{
    QFrame::hideEvent(event);
    m_model.close();
    // The hidden signal is emitted after the model has been closed.
    Q_EMIT hidden();
}

void USBPassthroughList::render()
{
    if (m_body) {
        // Later: a row's button may be what is running now.
        m_content->removeWidget(m_body);
        // Hiding and unparenting take the old body off screen and out of the widget tree at once,
        // while its deletion waits.
        m_body->hide();
        m_body->setParent(nullptr);
        m_body->deleteLater();
    }
    m_body = new QWidget(this);
    m_body->setObjectName(QStringLiteral("usbPopoverBody"));
    auto *column = new QVBoxLayout(m_body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    // The model's availability decides the body: a notice for unsupported or needs-restart,
    // otherwise the device list with its caption.
    switch (m_model.availability()) {
    case USBPassthroughAvailability::unsupported:
        column->addWidget(hvTextLabel(usbPassthroughUnsupportedText(), Hv::TextStyle::body,
                                      Hv::SystemColor::secondaryLabel, m_body));
        break;
    case USBPassthroughAvailability::needsRestart:
        column->addWidget(hvTextLabel(tr("Shut down and start this VM again to use USB devices. It was resumed "
                                                "from a state saved by an earlier version of Halvane."),
                                             Hv::TextStyle::body, Hv::SystemColor::secondaryLabel, m_body));
        break;
    case USBPassthroughAvailability::available: {
        const std::optional<QString> &failure = m_model.browsingFailure();
        if (m_model.rows().isEmpty()) {
            // The host's devices need no approval first: an empty list while browsing means
            // there are none, or a host that cannot list any (no USB support at all).
            const QString text = !m_model.isBrowsing() ? tr("Looking for USB devices\u2026")
                                 : failure            ? *failure
                                                      : tr("No USB devices were found. Connect a device to this "
                                                           "computer and it appears here.");
            QLabel *empty = hvTextLabel(text, Hv::TextStyle::body, Hv::SystemColor::secondaryLabel, m_body);
            empty->setObjectName(QStringLiteral("usbPopoverEmpty"));
            column->addWidget(empty);
        } else {
            auto *rows = new QVBoxLayout;
            rows->setSpacing(6);
            // Each row's action checks this guard, so a click arriving after the list is destroyed
            // does nothing. The row is captured by value for toggle.
            QPointer<USBPassthroughList> self(this);
            for (const USBPassthroughViewModel::Row &row : m_model.rows()) {
                rows->addWidget(usbPassthroughRow(row, [self, row] {
                    if (self)
                        self->m_model.toggle(row);
                }, m_body));
            }
            column->addLayout(rows);
        }
        // Nothing to connect on such a host, so nothing to say about connected devices.
        if (m_model.rows().isEmpty() && failure)
            break;
        QLabel *caption = hvTextLabel(tr("A connected device is available only to this VM until you disconnect "
                                                "it here or the VM stops."),
                                             Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, m_body);
        caption->setObjectName(QStringLiteral("usbPopoverCaption"));
        column->addWidget(caption);
        break;
    }
    }
    // Any model error goes at the end of the body, whatever the availability.
    if (const std::optional<QString> &error = m_model.errorMessage()) {
        QLabel *label = hvTextLabel(*error, Hv::TextStyle::callout, Hv::SystemColor::red, m_body);
        label->setObjectName(QStringLiteral("usbPopoverError"));
        column->addWidget(label);
    }
    m_content->addWidget(m_body);
    // The layout would show the new body only later, and leave it out of the size until then.
    m_body->show();
    fitToContents();
}

void USBPassthroughList::fitToContents()
{
    // adjustSize() would take the height for the width the wrapped texts would like, not for
    // the fixed width: a long failure text would be cut and the rows squeezed.
    const int height = hasHeightForWidth() ? heightForWidth(popoverWidth) : sizeHint().height();
    // Never smaller than the minimum size hint.
    resize(popoverWidth, std::max(height, minimumSizeHint().height()));
}

USBPassthroughButton::USBPassthroughButton(const QUuid &vmID, USBPassthroughServiceProtocol *service, QWidget *parent)
    : QToolButton(parent), m_vmID(vmID), m_service(service)
{
    setObjectName(QStringLiteral("usbPassthroughButton"));
    setText(tr("USB Devices"));
    setIcon(hvSymbolIcon(QStringLiteral("cable.connector")));
    setToolTip(tr("Connect a USB device to this virtual machine"));
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Each click flips between shown and hidden.
    connect(this, &QToolButton::clicked, this, [this] { setPresented(!isPresented()); });
}

USBPassthroughButton::~USBPassthroughButton()
{
    // A popover destroyed while shown gets no hide event of its own.
    delete m_popover.data();
    if (m_viewModel)
        m_viewModel->close();
}

USBPassthroughViewModel &USBPassthroughButton::model()
{
    // Created on first use with the button's VM ID and service. It is kept until the button is
    // destroyed.
    if (!m_viewModel)
        m_viewModel = std::make_unique<USBPassthroughViewModel>(m_vmID, m_service);
    return *m_viewModel;
}

void USBPassthroughButton::setPresented(bool presented)
{
    if (!presented) {
        // The popup is only hidden, and kept for the next presentation.
        if (m_popover)
            m_popover->hide();
        return;
    }
    if (!m_popover) {
        m_popover = new USBPassthroughList(model(), this);
        // The click outside that closes the popover must not reach the button and reopen it.
        m_popover->setAttribute(Qt::WA_NoMouseReplay);
    }
    // Below the button, inside the screen.
    m_popover->fitToContents();
    QPoint place = mapToGlobal(QPoint(0, height()));
    if (const QScreen *shown = screen()) {
        const QRect area = shown->availableGeometry();
        // Clamps x so the popup stays within the screen's available width. For a 0–1919 area and a
        // 320-wide popup, a button at 1800 gives 1599. qMax keeps the upper bound at least at the
        // left edge when the popup is wider than the screen. The vertical position is not clamped.
        place.setX(qBound(area.left(), place.x(), qMax(area.left(), area.right() - m_popover->width())));
    }
    m_popover->move(place);
    m_popover->show();
}

} // namespace halvane
