/*
 * Shows disk usage figures from a StorageUsageSectionModel in a group box and redraws them each
 * time the model emits changed. Until the model has a snapshot, a "Calculating…" row stands in for
 * the figures and both buttons. Once a snapshot exists, each render throws away the figure rows
 * and builds them again. The clear button goes through a confirmation dialog before the model's
 * clearCache runs, and the show button passes straight to showInFileManager.
 */
#include "views/settings/StorageUsageSettingsSection.h"

#include "utilities/ByteCountFormatter.h"
#include "viewmodels/StorageUsageSectionModel.h"
#include "views/settings/SettingsFormParts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvane {

namespace {

// Indeterminate spinner: a range of 0 to 0 makes QProgressBar show a busy animation instead of a
// fill. The text is hidden and the size fixed at 16×16 so it fits beside a button or a label.
QProgressBar *storageUsageSpinner(QWidget *parent)
{
    auto *bar = new QProgressBar(parent);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(16, 16);
    return bar;
}

// One label on the left and a formatted byte count on the right, with a stretch between them.
// Monospaced digits make the values line up across rows.
QWidget *storageUsageFigureRow(const QString &label, qint64 bytes, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(label, row));
    layout->addStretch(1);
    auto *value = new QLabel(ByteCountFormatter::string(bytes), row);
    value->setFont(Hv::monospacedDigits(value->font()));
    layout->addWidget(value);
    return row;
}

} // namespace

StorageUsageSettingsSection::StorageUsageSettingsSection(StorageUsageSectionModel &model, QWidget *parent)
    : QGroupBox(tr("Storage Usage"), parent), m_model(model)
{
    setObjectName(QStringLiteral("storageUsageSection"));
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(8);

    // Only this container's contents are rebuilt by render. Every other widget below is made once
    // here, and render only shows, hides or updates it.
    m_figures = new QWidget(this);
    m_figuresLayout = new QVBoxLayout(m_figures);
    m_figuresLayout->setContentsMargins(0, 0, 0, 0);
    m_figuresLayout->setSpacing(6);
    layout->addWidget(m_figures);

    auto *buttons = new QHBoxLayout;
    m_clear = new QPushButton(tr("Clear Download Cache…"), this);
    m_clear->setObjectName(QStringLiteral("clearDownloadCacheButton"));
    m_show = new QPushButton(tr("Show in File Manager"), this);
    m_show->setObjectName(QStringLiteral("showStorageFolderButton"));
    // Sits at the end of the button row. Render shows it only while figures are shown and the
    // model is loading or clearing.
    m_busy = storageUsageSpinner(this);
    buttons->addWidget(m_clear);
    buttons->addWidget(m_show);
    buttons->addStretch(1);
    buttons->addWidget(m_busy);
    layout->addLayout(buttons);

    // Shown only while the model has no snapshot. It carries its own spinner, which is why m_busy
    // stays hidden in that state.
    m_calculating = new QWidget(this);
    auto *calculating = new QHBoxLayout(m_calculating);
    calculating->setContentsMargins(0, 0, 0, 0);
    calculating->addWidget(storageUsageSpinner(m_calculating));
    calculating->addWidget(settingsform::text(tr("Calculating…"), Hv::TextStyle::body, Hv::SystemColor::secondaryLabel,
                                              m_calculating, false));
    calculating->addStretch(1);
    layout->addWidget(m_calculating);

    // The text is fixed here. Render only switches it on or off according to
    // hasPendingInstallerInCache.
    m_pending = settingsform::text(StorageUsageSectionModel::pendingInstallerText(), Hv::TextStyle::caption,
                                   Hv::SystemColor::secondaryLabel, this);
    m_pending->setObjectName(QStringLiteral("pendingInstallerText"));
    layout->addWidget(m_pending);
    // Starts empty. Each render sets its text and visibility from the model's notice.
    m_notice = settingsform::text(QString(), Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, this);
    m_notice->setObjectName(QStringLiteral("storageUsageNotice"));
    layout->addWidget(m_notice);

    connect(m_clear, &QPushButton::clicked, this, &StorageUsageSettingsSection::confirmClear);
    connect(m_show, &QPushButton::clicked, this, [this] { m_model.showInFileManager(); });
    connect(&m_model, &StorageUsageSectionModel::changed, this, &StorageUsageSettingsSection::render);
    // Draws the state the model is already in, before any changed signal arrives.
    render();
}

// The dialog runs modally. Clearing happens only if the clicked button is the "Clear" one, so
// Cancel, Escape or closing the window leaves the cache untouched.
void StorageUsageSettingsSection::confirmClear()
{
    QMessageBox box(this);
    box.setIcon(QMessageBox::Warning);
    // The texts are shown literally and never read as rich text.
    box.setTextFormat(Qt::PlainText);
    box.setWindowTitle(tr("Clear Download Cache?"));
    box.setText(tr("Clear Download Cache?"));
    box.setInformativeText(tr("Halvane will remove cached restore images and Linux installers. The next VM you "
                              "create may download them again. Your virtual machines are not affected."));
    box.addButton(tr("Cancel"), QMessageBox::RejectRole);
    QPushButton *clear = box.addButton(tr("Clear"), QMessageBox::DestructiveRole);
    box.exec();
    if (box.clickedButton() != clear)
        return;
    m_model.clearCache();
}

// Rebuilds the figures from the current snapshot and refreshes every visibility and enabled state.
// Repeated changed signals therefore always leave a view that matches the model.
void StorageUsageSettingsSection::render()
{
    const std::optional<StorageUsageSnapshot> &snapshot = m_model.snapshot();
    // takeAt(0) removes items until the layout is empty. Each item is deleted together with its
    // widget so old rows do not pile up across renders.
    while (QLayoutItem *item = m_figuresLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // A snapshot's presence decides which group shows: the figures and both buttons, or the
    // calculating row.
    m_figures->setVisible(bool(snapshot));
    m_clear->setVisible(bool(snapshot));
    m_show->setVisible(bool(snapshot));
    m_calculating->setVisible(!snapshot);
    if (snapshot) {
        m_figuresLayout->addWidget(storageUsageFigureRow(tr("VM data"), snapshot->vmBytes, m_figures));
        m_figuresLayout->addWidget(storageUsageFigureRow(tr("Download cache"), snapshot->cacheBytes, m_figures));
        // The "Available" row appears only when the snapshot carries a value for it.
        if (snapshot->availableBytes)
            m_figuresLayout->addWidget(storageUsageFigureRow(tr("Available"), *snapshot->availableBytes, m_figures));
        // The "Largest VMs" block is left out entirely for an empty list, heading included.
        if (!snapshot->largestVMs.isEmpty()) {
            auto *largest = new QWidget(m_figures);
            largest->setObjectName(QStringLiteral("largestVMs"));
            auto *column = new QVBoxLayout(largest);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(4);
            column->addWidget(settingsform::text(tr("Largest VMs"), Hv::TextStyle::caption,
                                                 Hv::SystemColor::secondaryLabel, largest, false));
            for (const StorageUsageSnapshot::VMUsage &vm : snapshot->largestVMs) {
                auto *row = new QHBoxLayout;
                auto *name = new QLabel(largest);
                name->setTextFormat(Qt::PlainText);
                // VM names are shown as plain text, elided in the middle at 380 pixels so the
                // start and end stay readable. The tooltip carries the full name.
                name->setText(name->fontMetrics().elidedText(vm.name, Qt::ElideMiddle, 380));
                name->setToolTip(vm.name);
                row->addWidget(name);
                row->addStretch(1);
                auto *bytes = settingsform::text(ByteCountFormatter::string(vm.bytes), Hv::TextStyle::caption,
                                                 Hv::SystemColor::secondaryLabel, largest, false);
                bytes->setFont(Hv::monospacedDigits(bytes->font()));
                row->addWidget(bytes);
                column->addLayout(row);
            }
            m_figuresLayout->addWidget(largest);
        }
    }
    // Set on every render, with or without a snapshot. Without one the button is hidden anyway.
    m_clear->setEnabled(m_model.canClearCache());
    // Requires a snapshot so that only one spinner shows at a time; without a snapshot the
    // calculating row already has one.
    m_busy->setVisible(snapshot && (m_model.isLoading() || m_model.isClearing()));
    m_pending->setVisible(m_model.hasPendingInstallerInCache());
    m_notice->setVisible(bool(m_model.notice()));
    // An absent notice leaves an empty, hidden label.
    m_notice->setText(m_model.notice().value_or(QString()));
}

} // namespace halvane
