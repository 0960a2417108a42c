#pragma once

#include <QMainWindow>

#include <functional>

namespace halvane {

// The application's main window: the VM library and the detail pane.
class MainWindow final : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);

    // Asked when the user closes the window; false keeps it open. Without a guard the window
    // closes.
    void setCloseGuard(std::function<bool()> guard) { m_closeGuard = std::move(guard); }

Q_SIGNALS:
    // The user chose Quit (Ctrl+Q).
    void quitRequested();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    std::function<bool()> m_closeGuard;
};

} // namespace halvane
