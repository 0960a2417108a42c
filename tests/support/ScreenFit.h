#pragma once

// Windows checked on the screens people have: a test runs one of its own functions again in a
// child process per screen (desktops of 1280 × 800 and 1920 × 1080, at scale 1 and 2), each on an offscreen
// screen of that size, and the child checks that its window lies inside the screen's available
// area and that no label or button is cut short. The grabs go to the artifacts folder, named
// after the window and the screen; on 1280 × 800 at scale 1 each grab is also compared with its
// reference picture in tests/data/screens/ (renewed by scripts/renew-reference-images.sh).
//
// The children draw the same pixels on every machine: fontconfig sees only the fonts of
// fonts-dejavu-core with fixed rendering settings, the widget environment is pinned (font, style,
// palette, locale, time zone) and the host is a fixed one (Debian 12 on x86-64 without KVM,
// 8 processors, 16 GiB), whatever this machine is.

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

#include "core/host/HostSystem.h"
#include "support/FakeHostRoot.h"
#include "support/PinnedWidgets.h"

#include <algorithm>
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

// The screen the pictures are compared on.
inline const char *referenceScreenName() { return "1280x800@1"; }

// The host every child runs on, in place from the child's first question until it ends.
inline void pinScreenFitHost()
{
    static FakeHostRoot root;
    static std::optional<HostCapabilities::Override> capabilities;
    static std::optional<HostSystem::Override> system;
    if (capabilities)
        return;
    root.debian12().architecture("x86_64").kvm(FakeHostRoot::Kvm::absent).fullInstall();
    capabilities.emplace(root.capabilities());
    system.emplace(HostSystem::Facts{QVersionNumber(27, 0), QStringLiteral("x86_64"), QStringLiteral("Standard PC"), 8,
                                     quint64(16) << 30});
}

// Inside a child: the screen it runs on, with the widget environment and the host pinned;
// outside one: nothing (the function is skipped).
inline std::optional<TestScreen> screenFitChildScreen()
{
    const QByteArray wanted = qgetenv(screenFitVariable());
    for (const TestScreen &screen : testScreens()) {
        if (wanted == screen.name) {
            static bool pinned = false;
            if (!pinned) {
                pinned = true;
                pinWidgetEnvironment();
                pinScreenFitHost();
            }
            return screen;
        }
    }
    return std::nullopt;
}

// A fontconfig set-up in `folder` that knows only the fonts of fonts-dejavu-core, drawn with
// fixed settings (the host's own configuration and extra fonts would change the pixels); the
// path of its file, or an error text starting with "!".
inline QString writePinnedFontConfig(const QString &folder)
{
    static const QStringList files{"DejaVuSans.ttf",     "DejaVuSans-Bold.ttf",  "DejaVuSansMono.ttf",
                                   "DejaVuSansMono-Bold.ttf", "DejaVuSerif.ttf", "DejaVuSerif-Bold.ttf"};
    const QString fonts = folder + QStringLiteral("/fonts");
    QDir().mkpath(fonts);
    for (const QString &name : files) {
        const QString source = QStringLiteral("/usr/share/fonts/truetype/dejavu/") + name;
        if (!QFile::exists(source))
            return QStringLiteral("!%1 is missing: install the Debian package fonts-dejavu-core").arg(source);
        QFile::link(source, fonts + u'/' + name);
    }
    const QString path = folder + QStringLiteral("/fonts.conf");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("!cannot write ") + path;
    file.write(QStringLiteral(R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <dir>%1</dir>
  <cachedir>%2/cache</cachedir>
  <alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>
  <alias><family>serif</family><prefer><family>DejaVu Serif</family></prefer></alias>
  <alias><family>monospace</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>
  <match target="font">
    <edit name="antialias" mode="assign"><bool>true</bool></edit>
    <edit name="hinting" mode="assign"><bool>true</bool></edit>
    <edit name="hintstyle" mode="assign"><const>hintslight</const></edit>
    <edit name="rgba" mode="assign"><const>none</const></edit>
    <edit name="lcdfilter" mode="assign"><const>lcdnone</const></edit>
    <edit name="embeddedbitmap" mode="assign"><bool>false</bool></edit>
  </match>
</fontconfig>
)")
                   .arg(fonts, folder)
                   .toUtf8());
    return path;
}

// Runs `function` of the test `testName` (this program) once per screen; the failures of
// every child, with their output, in one list.
inline QStringList runOnEveryScreen(const QString &testName, const QString &function)
{
    QStringList failures;
    QTemporaryDir fontDir;
    const QString fontConfig = writePinnedFontConfig(fontDir.path());
    if (fontConfig.startsWith(u'!'))
        return {fontConfig.mid(1)};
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
        environment.insert(QStringLiteral("FONTCONFIG_FILE"), fontConfig);
        environment.remove(QStringLiteral("FONTCONFIG_PATH"));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {testName, function});
        if (!child.waitForFinished(300000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
            // The child's failures without its chatter, which would push them past what a
            // failure message shows.
            QStringList kept;
            for (const QString &line : QString::fromLocal8Bit(child.readAll()).split(u'\n')) {
                static const QStringList chatter{"QWARN", "QDEBUG", "QINFO", "PASS", "SKIP", "Config:", "*********",
                                                 "Totals:", "QStandardPaths"};
                if (std::none_of(chatter.begin(), chatter.end(), [&](const QString &start) { return line.startsWith(start); }))
                    kept << line;
            }
            failures << QStringLiteral("%1:\n%2").arg(QString::fromLatin1(screen.name), kept.join(u'\n'));
            // In full: a failure message is cut short.
            qWarning().noquote() << failures.constLast();
        }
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

// Shows `from` (a run's temporary folder) as `to` in every label of `window`, so that the
// picture reads the same in every run.
inline void pinShownPaths(QWidget *window, const QString &from, const QString &to)
{
    for (QLabel *label : window->findChildren<QLabel *>())
        if (label->text().contains(from))
            label->setText(QString(label->text()).replace(from, to));
}

// Saves the window's grab among the artifacts and, on the reference screen, compares it with
// tests/data/screens/<name>.png: what differs, or nothing.
inline QStringList checkScreenFitGrab(QWidget *window, const QString &name)
{
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/artifacts/screens");
    QDir().mkpath(folder);
    const QImage grab = window->grab().toImage();
    grab.save(folder + u'/' + name + u'-' + QString::fromUtf8(qgetenv(screenFitVariable())) + ".png");
    if (qgetenv(screenFitVariable()) != referenceScreenName())
        return {};
    const QString difference = differenceFromReference(
        grab.convertToFormat(QImage::Format_RGB32), QStringLiteral(HALVANE_TEST_DATA_DIR "/screens/") + name + ".png");
    if (difference.isEmpty())
        return {};
    return {name + QStringLiteral(": ") + difference};
}

} // namespace halvane::test
