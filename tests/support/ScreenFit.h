#pragma once

// Windows checked on the screens people have: a test runs one of its own functions again in a
// child process per screen (desktops of 1280 × 800 and 1920 × 1080, at scale 1 and 2), each on an offscreen
// screen of that size, and the child checks that its window lies inside the screen's available
// area and that no label or button is cut short. The grabs go to the artifacts folder, named
// after the window and the screen.

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <optional>

namespace halvane::test {

struct TestScreen
{
    const char *name; // "1280x800@2"
    int width;
    int height;
    int scale;
};

inline const QList<TestScreen> &testScreens()
{
    static const QList<TestScreen> screens{
        {"1280x800@1", 1280, 800, 1},
        {"1280x800@2", 1280, 800, 2},
        {"1920x1080@1", 1920, 1080, 1},
        {"1920x1080@2", 1920, 1080, 2},
    };
    return screens;
}

inline const char *screenFitVariable() { return "HALVANE_SCREEN_FIT"; }

// Inside a child: the screen it runs on; outside one: nothing (the function is skipped).
inline std::optional<TestScreen> screenFitChildScreen()
{
    const QByteArray wanted = qgetenv(screenFitVariable());
    for (const TestScreen &screen : testScreens())
        if (wanted == screen.name)
            return screen;
    return std::nullopt;
}

// Runs `function` of the test `testName` (this program) once per screen; the failures of
// every child, with their output, in one list.
inline QStringList runOnEveryScreen(const QString &testName, const QString &function)
{
    QStringList failures;
    for (const TestScreen &screen : testScreens()) {
        QTemporaryDir dir;
        const QString config = dir.filePath(QStringLiteral("screens.json"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return {QStringLiteral("cannot write ") + config};
        // The offscreen platform takes its screens, their logical DPI and scale from this file;
        // it reports the size given as the desktop's, drawn at the scale given.
        file.write(QStringLiteral(R"({"screens": [{"name": "test", "x": 0, "y": 0, "width": %1, "height": %2,)"
                                  R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": %3}]})")
                       .arg(screen.width)
                       .arg(screen.height)
                       .arg(screen.scale)
                       .toUtf8());
        file.close();
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + config);
        environment.insert(QString::fromLatin1(screenFitVariable()), QString::fromLatin1(screen.name));
        environment.remove(QStringLiteral("QT_SCALE_FACTOR"));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {testName, function});
        if (!child.waitForFinished(300000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
            failures << QStringLiteral("%1:\n%2").arg(QString::fromLatin1(screen.name),
                                                      QString::fromLocal8Bit(child.readAll()));
    }
    return failures;
}

// What does not fit of a shown window: its frame outside the available area, labels and
// buttons narrower or lower than their text needs. Hidden widgets and empty labels are left out.
inline QStringList screenFitProblems(QWidget *window)
{
    QStringList problems;
    const QRect available = window->screen()->availableGeometry();
    if (!available.contains(window->frameGeometry()))
        problems << QStringLiteral("%1: frame %2,%3 %4x%5 outside the available %6x%7")
                        .arg(window->objectName())
                        .arg(window->frameGeometry().x())
                        .arg(window->frameGeometry().y())
                        .arg(window->frameGeometry().width())
                        .arg(window->frameGeometry().height())
                        .arg(available.width())
                        .arg(available.height());
    for (QLabel *label : window->findChildren<QLabel *>()) {
        if (!label->isVisibleTo(window) || label->text().isEmpty() || label->width() == 0)
            continue;
        const QSize hint = label->sizeHint();
        const bool clipped = label->wordWrap() ? label->height() + 1 < label->heightForWidth(label->width())
                                               : label->width() + 1 < hint.width() || label->height() + 1 < hint.height();
        if (clipped)
            problems << QStringLiteral("label \"%1\" (%2) is %3x%4, needs %5x%6")
                            .arg(label->text().left(60), label->objectName())
                            .arg(label->width())
                            .arg(label->height())
                            .arg(hint.width())
                            .arg(label->wordWrap() ? label->heightForWidth(label->width()) : hint.height());
    }
    for (QAbstractButton *button : window->findChildren<QAbstractButton *>()) {
        if (!button->isVisibleTo(window) || button->text().isEmpty())
            continue;
        if (button->width() + 1 < button->minimumSizeHint().width())
            problems << QStringLiteral("button \"%1\" is %2 wide, needs %3")
                            .arg(button->text())
                            .arg(button->width())
                            .arg(button->minimumSizeHint().width());
    }
    return problems;
}

inline void saveScreenFitGrab(QWidget *window, const QString &name)
{
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/artifacts/screens");
    QDir().mkpath(folder);
    window->grab().save(folder + u'/' + name + u'-' + QString::fromUtf8(qgetenv(screenFitVariable())) + ".png");
}

} // namespace halvane::test
