#pragma once

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

namespace halvane::test {

// An X display for tests (Xvfb or Xvnc) and the programs started on it. The programs end in
// reverse order of their start when the fixture goes.
struct XServer
{
    QTemporaryDir dir;
    QString display;
    std::vector<std::unique_ptr<QProcess>> processes; // started in order, ended in reverse

    QString socketPath() const { return dir.filePath("x.sock"); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        return env;
    }

    QProcess *start(const QString &program, const QStringList &arguments)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(program, arguments);
        processes.push_back(std::move(process));
        return processes.back().get();
    }

    QByteArray run(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(program, arguments);
        process.waitForFinished(10000);
        return process.readAllStandardOutput();
    }

    // Waits until the X server answers.
    bool waitForDisplay()
    {
        for (int i = 0; i < 100; ++i) {
            if (!run("/usr/bin/xdpyinfo", {"-display", display}).isEmpty())
                return true;
            QTest::qWait(100);
        }
        return false;
    }

    static int freeDisplayNumber(int from = 60)
    {
        for (int n = from; n < 99; ++n) {
            if (!QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)) &&
                !QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
                return n;
        }
        return -1;
    }

    // A running Xvfb of `geometry` ("320x240"), or null. Tries the next free display when
    // another test took the chosen one first.
    static std::unique_ptr<XServer> xvfb(const QString &geometry)
    {
        int number = freeDisplayNumber();
        for (int attempt = 0; attempt < 5 && number >= 0; ++attempt) {
            auto server = std::make_unique<XServer>();
            server->display = QStringLiteral(":%1").arg(number);
            QProcess *x = server->start("/usr/bin/Xvfb", {server->display, "-screen", "0",
                                                          geometry + "x24", "-nolisten", "tcp"});
            // An Xvfb that lost the display to another one exits at once, while the other one
            // answers for it.
            if (x->waitForStarted(5000) && !x->waitForFinished(300) && server->waitForDisplay()
                && x->state() == QProcess::Running)
                return server;
            number = freeDisplayNumber(number + 1);
        }
        return nullptr;
    }

    ~XServer()
    {
        for (auto it = processes.rbegin(); it != processes.rend(); ++it) {
            (*it)->terminate();
            if (!(*it)->waitForFinished(3000)) {
                (*it)->kill();
                (*it)->waitForFinished(3000);
            }
        }
    }
};

} // namespace halvane::test
