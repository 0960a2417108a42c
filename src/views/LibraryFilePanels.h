#pragma once

#include "viewmodels/MainViewModel.h"

#include <QPointer>
#include <QWidget>

namespace halvane {

// The library's open panels as modal file dialogs over `parent`. A Parallels Desktop package
// is a folder here, so it is chosen as one.
class LibraryFilePanels final : public MainViewPanels
{
public:
    explicit LibraryFilePanels(QWidget *parent = nullptr) : m_parent(parent) {}

    std::optional<QString> chooseBackupPackage() override;
    std::optional<QString> chooseParallelsPackage(const std::optional<QString> &startDirectory) override;
    std::optional<QString> chooseMigrationFolder(const std::optional<QString> &startDirectory) override;

private:
    QPointer<QWidget> m_parent;
};

} // namespace halvane
