#include "views/MainWindow.h"

namespace halvane {

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Halvane"));
    setObjectName(QStringLiteral("main"));
    resize(1200, 800);
}

} // namespace halvane
