// Cold start of the application up to the main window's first expose, against a bare Qt
// Widgets window in the same run.
//
// Usage: bench_cold_start [rounds]   (default 10)
//
// Each round starts this program twice more as child processes, in alternating order, each
// with a fresh HOME (and configuration, data and runtime folders inside it) and the offscreen
// platform: once as "--bare", which opens a plain QWidget, and once as "--main", which builds
// the application the way main() does (single-instance guard, design system, engine router,
// HalvaneApp) and shows the main window, here the first-run onboarding. A child prints its
// first expose of that window and quits; the parent times from spawn to that line. Prints the
// median of each and their ratio.

#include "app/HalvaneApp.h"
#include "engine/VZEngine.h"
#include "services/app/SingleInstance.h"
#include "services/provisioning/GuestProvisioningStore.h"
#include "views/designsystem/HvAppearance.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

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
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvane"));
    ColdStartExposeWatch watch(mainWindow ? QStringLiteral("main") : QStringLiteral("bare"));
    app.installEventFilter(&watch);
    if (!mainWindow) {
        QWidget window;
        window.setObjectName(QStringLiteral("bare"));
        window.resize(720, 620);
        window.show();
        return app.exec();
    }
    // With HALVANE_BENCH_PHASES set, the child tells where its time goes.
    const bool phases = qEnvironmentVariableIsSet("HALVANE_BENCH_PHASES");
    QElapsedTimer clock;
    clock.start();
    const auto phase = [&](const char *name) {
        if (phases)
            std::fprintf(stderr, "%8.1f ms  %s\n", clock.nsecsElapsed() / 1e6, name);
    };
    halvane::SingleInstance instance;
    if (instance.start({}) == halvane::SingleInstance::Role::forwarded)
        return 1;
    phase("single-instance guard");
    halvane::HvAppearance::shared().install();
    phase("design system");
    halvane::VZEngine::installAsRouterEngine(halvane::GuestProvisioningStore::shared());
    phase("engine router");
    auto halvaneApp = std::make_unique<halvane::HalvaneApp>(instance);
    phase("application");
    halvaneApp->start({});
    phase("window shown");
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
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer timer;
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
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    std::vector<double> bare;
    std::vector<double> main;
    for (int round = 0; round < rounds; ++round) {
        const bool mainFirst = round % 2 == 1;
        for (int i = 0; i < 2; ++i) {
            const bool isMain = (i == 0) == mainFirst;
            const double ms = coldStartRun(isMain ? QStringLiteral("--main") : QStringLiteral("--bare"));
            if (ms < 0) {
                std::fprintf(stderr, "round %d: the %s window never showed\n", round, isMain ? "main" : "bare");
                return 1;
            }
            (isMain ? main : bare).push_back(ms);
        }
    }
    const double bareMedian = coldStartMedian(bare);
    const double mainMedian = coldStartMedian(main);
    std::printf("bare Qt Widgets window: median %.1f ms over %d runs\n", bareMedian, rounds);
    std::printf("Halvane main window:    median %.1f ms over %d runs\n", mainMedian, rounds);
    std::printf("ratio: %.2f (target at most 1.5)\n", bareMedian > 0 ? mainMedian / bareMedian : 0.0);
    return 0;
}
