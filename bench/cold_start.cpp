// Cold start of the application up to the main window's first expose, against a plain Qt
// Widgets application window (a QMainWindow with a menu bar, a tool bar, a status bar and a
// central list) in the same run.
//
// Usage: bench_cold_start [rounds]   (default 10)
//
// Each round starts this program twice more as child processes, in alternating order, each
// with a fresh HOME (and configuration, data and runtime folders inside it) and the offscreen
// platform: once as "--bare", which opens the plain QMainWindow, and once as "--main", which builds
// the application the way main() does (single-instance guard, design system, engine router,
// HalvaneApp) and shows the main window, here the first-run onboarding. A child prints its
// first expose of that window and quits; the parent times from spawn to that line. A child
// that never shows its window counts as a failure; the round goes on. Prints the median of
// each and their ratio.

#include "app/HalvaneApp.h"
#include "engine/VZEngine.h"
#include "services/app/SingleInstance.h"
#include "services/provisioning/GuestProvisioningStore.h"
#include "views/designsystem/HvAppearance.h"
#include "views/designsystem/HvIcons.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QStatusBar>
#include <QToolBar>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

// Milliseconds since the parent spawned this child (HALVANE_BENCH_T0 holds the spawn's
// monotonic time in nanoseconds), so phases include what happens before main().
double coldStartSinceSpawn()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double nowNs = double(now.tv_sec) * 1e9 + double(now.tv_nsec);
    return (nowNs - qEnvironmentVariable("HALVANE_BENCH_T0").toDouble()) / 1e6;
}

// With HALVANE_BENCH_PHASES set, a child tells where its time goes: the time since spawn and
// the main thread's processor time (what is left is waiting) at each step.
void coldStartPhase(const char *name)
{
    static const bool phases = qEnvironmentVariableIsSet("HALVANE_BENCH_PHASES");
    if (!phases)
        return;
    timespec cpu {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    std::fprintf(stderr, "%8.1f ms (cpu %6.1f)  %s\n", coldStartSinceSpawn(),
                 double(cpu.tv_sec) * 1e3 + double(cpu.tv_nsec) / 1e6, name);
}

// Reports the first expose of a top-level widget with the given object name, then quits.
class ColdStartExposeWatch final : public QObject
{
public:
    explicit ColdStartExposeWatch(QString objectName) : m_objectName(std::move(objectName)) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!m_reported && event->type() == QEvent::Expose) {
            auto *window = qobject_cast<QWindow *>(watched);
            if (window && window->isExposed() && window->objectName() == m_objectName + QStringLiteral("Window")) {
                m_reported = true;
                coldStartPhase("exposed");
                std::puts("exposed");
                std::fflush(stdout);
                QTimer::singleShot(0, qApp, [] { std::_Exit(0); });
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QString m_objectName;
    bool m_reported = false;
};

int coldStartChild(int argc, char *argv[], bool mainWindow)
{
    coldStartPhase("main");
    QApplication app(argc, argv);
    coldStartPhase("QApplication");
    if (mainWindow)
        halvane::HvAppearance::warmUp();
    QApplication::setApplicationName(QStringLiteral("Halvane"));
    if (mainWindow) {
        QApplication::setApplicationDisplayName(QStringLiteral("Halvane"));
        QApplication::setDesktopFileName(QStringLiteral("halvane"));
        QApplication::setWindowIcon(halvane::hvApplicationIcon());
    }
    ColdStartExposeWatch watch(mainWindow ? QStringLiteral("main") : QStringLiteral("bare"));
    app.installEventFilter(&watch);
    if (!mainWindow) {
        // What any Qt application's main window has: menus with their actions and shortcuts,
        // a tool bar, a status bar and a list.
        QMainWindow window;
        window.setObjectName(QStringLiteral("bare"));
        const std::pair<const char *, QStringList> menus[] = {
            {"&File", {"&New…", "&Open…", "&Save", "Save &As…", "&Close", "&Quit"}},
            {"&Edit", {"&Undo", "&Redo", "Cu&t", "&Copy", "&Paste", "Select &All"}},
            {"&View", {"Show &Toolbar", "Show &Sidebar", "&Full Screen"}},
            {"&Window", {"&Minimize", "&Zoom"}},
            {"&Help", {"&About"}},
        };
        const QKeySequence::StandardKey keys[] = {QKeySequence::New, QKeySequence::Open,
                                                  QKeySequence::Save, QKeySequence::SaveAs,
                                                  QKeySequence::Close, QKeySequence::Quit};
        for (const auto &[title, actions] : menus) {
            QMenu *menu = window.menuBar()->addMenu(QString::fromUtf8(title));
            for (qsizetype i = 0; i < actions.size(); ++i) {
                QAction *action = menu->addAction(actions[i]);
                if (std::strcmp(title, "&File") == 0)
                    action->setShortcut(keys[i]);
            }
        }
        QToolBar *tools = window.addToolBar(QStringLiteral("Main"));
        tools->addAction(QStringLiteral("New"));
        tools->addAction(QStringLiteral("Open"));
        auto *list = new QListWidget;
        for (int i = 0; i < 20; ++i)
            list->addItem(QStringLiteral("Item %1").arg(i + 1));
        window.setCentralWidget(list);
        window.statusBar()->showMessage(QStringLiteral("Ready"));
        window.resize(720, 620);
        window.show();
        return app.exec();
    }
    halvane::SingleInstance instance;
    if (instance.start({}) == halvane::SingleInstance::Role::forwarded)
        return 1;
    coldStartPhase("single-instance guard");
    halvane::HvAppearance::shared().install();
    coldStartPhase("design system");
    halvane::VZEngine::installAsRouterEngine(halvane::GuestProvisioningStore::shared());
    coldStartPhase("engine router");
    auto halvaneApp = std::make_unique<halvane::HalvaneApp>(instance);
    coldStartPhase("application");
    halvaneApp->start({});
    coldStartPhase("window shown");
    const int code = app.exec();
    return code;
}

// Starts one child and returns the milliseconds until it reports its expose; -1 on failure.
double coldStartRun(const QString &mode)
{
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/.cache"));
    QDir().mkpath(home.path() + QStringLiteral("/run"));
    QFile::setPermissions(home.path() + QStringLiteral("/run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                   | QFileDevice::ExeOwner);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + QStringLiteral("/run"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer timer;
    timespec spawn {};
    clock_gettime(CLOCK_MONOTONIC, &spawn);
    environment.insert(QStringLiteral("HALVANE_BENCH_T0"),
                       QString::number(qint64(spawn.tv_sec) * 1000000000 + spawn.tv_nsec));
    child.setProcessEnvironment(environment);
    timer.start();
    child.start(QCoreApplication::applicationFilePath(), {mode});
    while (child.waitForReadyRead(30000)) {
        if (child.readAll().contains("exposed")) {
            const double elapsed = timer.nsecsElapsed() / 1e6;
            child.waitForFinished(10000);
            return elapsed;
        }
    }
    child.kill();
    child.waitForFinished();
    return -1;
}

double coldStartMedian(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 1 && std::strcmp(argv[1], "--bare") == 0)
        return coldStartChild(argc, argv, false);
    if (argc > 1 && std::strcmp(argv[1], "--main") == 0)
        return coldStartChild(argc, argv, true);

    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;
    std::vector<double> bare;
    std::vector<double> main;
    int bareFailures = 0;
    int mainFailures = 0;
    for (int round = 0; round < rounds; ++round) {
        const bool mainFirst = round % 2 == 1;
        for (int i = 0; i < 2; ++i) {
            const bool isMain = (i == 0) == mainFirst;
            const double ms = coldStartRun(isMain ? QStringLiteral("--main") : QStringLiteral("--bare"));
            if (ms < 0) {
                std::fprintf(stderr, "round %d: the %s window never showed\n", round,
                             isMain ? "Halvane" : "QMainWindow");
                (isMain ? mainFailures : bareFailures) += 1;
                continue;
            }
            (isMain ? main : bare).push_back(ms);
        }
    }
    const double bareMedian = coldStartMedian(bare);
    const double mainMedian = coldStartMedian(main);
    std::printf("QMainWindow with menus:  median %.1f ms over %zu runs, %d failed\n", bareMedian,
                bare.size(), bareFailures);
    std::printf("Halvane main window:     median %.1f ms over %zu runs, %d failed\n", mainMedian,
                main.size(), mainFailures);
    std::printf("ratio Halvane / QMainWindow, spawn to first expose: %.2f (target at most 1.5)\n",
                bareMedian > 0 ? mainMedian / bareMedian : 0.0);
    return bareFailures + mainFailures > 0 ? 1 : 0;
}
