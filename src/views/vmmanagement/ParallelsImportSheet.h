#pragma once

#include "viewmodels/ParallelsImportViewModel.h"

#include <QDialog>
#include <QLabel>

#include <functional>

class QLineEdit;
class QProgressBar;
class QPushButton;

namespace halvane {

class SymbolTextLabel;

// A one-line label that shortens its text in the middle when it is too long for its width,
// keeping the start and the end visible; the full text stays in its tool tip.
class MiddleElidedLabel final : public QLabel
{
    Q_OBJECT

public:
    explicit MiddleElidedLabel(const QString &text, QWidget *parent = nullptr);
    QString fullText() const { return m_fullText; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void elide();
    QString m_fullText;
};

// "Import from Parallels Desktop": the inspected package's facts, the name of the new VM,
// what to expect after the import, and the import's progress. While the import runs the
// sheet cannot be dismissed; Cancel (or Escape) then stops the import and keeps the sheet.
class ParallelsImportSheet final : public QDialog
{
    Q_OBJECT

public:
    // Takes ownership of `model`. `onCancel` runs when the user cancels outside an import,
    // right before the sheet closes itself; `onImported` gets the new record, then the sheet
    // closes itself.
    ParallelsImportSheet(ParallelsImportViewModel *model, std::function<void()> onCancel,
                         ParallelsImportViewModel::ImportedHandler onImported, QWidget *parent = nullptr);

    ParallelsImportViewModel *model() const { return m_model; }

    static constexpr int sheetWidth = 480;

public Q_SLOTS:
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void refresh();

    ParallelsImportViewModel *m_model;
    std::function<void()> m_onCancel;
    ParallelsImportViewModel::ImportedHandler m_onImported;
    QLineEdit *m_nameField;
    QWidget *m_progressGroup;
    QProgressBar *m_progressBar;
    QLabel *m_progressText;
    QLabel *m_error;
    QPushButton *m_cancel;
    QPushButton *m_import;
};

} // namespace halvane
