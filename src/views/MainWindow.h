#pragma once

#include <QMainWindow>

namespace halvane {

// The application's main window: the VM library and the detail pane.
class MainWindow final : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
};

} // namespace halvane
