// The design gallery: every design-system component in each of its states. The toolbar
// switches the appearance, the glass gate and animations. `--screenshot FILE` renders the
// window to a PNG and exits (with `--dark`, `--no-glass` to pick the state), for reviews
// without a display.

#include "DesignGalleryPage.h"
#include "core/host/HostSystem.h"
#include "views/designsystem/HvAppearance.h"
#include "views/designsystem/HvGlass.h"
#include "views/designsystem/HvTokens.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCommandLineParser>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QToolBar>

#include <memory>

using namespace halvane;

namespace {

std::unique_ptr<HostSystem::Override> g_gate;

// Holds the active host override; replacing or resetting it ends the previous one, and it stays
// alive until the next setGlass call or the explicit reset before main returns.
void setGlass(bool glass)
{
    g_gate.reset();
    HostSystem::Facts facts = HostSystem::current()->facts();
    // Opens or closes the glass gate by reporting platform version 27.0 when glass is wanted and
    // 15.0 otherwise, keeping every other host fact as currently reported.
    facts.platformVersion = glass ? QVersionNumber(27, 0) : QVersionNumber(15, 0);
    g_gate = std::make_unique<HostSystem::Override>(facts);
}

// Nothing here signals widgets when the override changes, so the root and all its descendant
// widgets are each asked to repaint.
void repaintAll(QWidget *root)
{
    root->update();
    const auto children = root->findChildren<QWidget *>();
    for (QWidget *child : children)
        child->update();
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvane Design Gallery"));
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption screenshot(QStringLiteral("screenshot"), QStringLiteral("Render to a PNG and exit."),
                                        QStringLiteral("file"));
    const QCommandLineOption dark(QStringLiteral("dark"), QStringLiteral("Start in the dark appearance."));
    const QCommandLineOption light(QStringLiteral("light"), QStringLiteral("Start in the light appearance."));
    const QCommandLineOption noGlass(QStringLiteral("no-glass"), QStringLiteral("Start with the glass gate closed."));
    const QCommandLineOption sheet(QStringLiteral("sheet"),
                                   QStringLiteral("With --screenshot: render the sample sheet instead."));
    parser.addOptions({screenshot, dark, light, noGlass, sheet});
    parser.process(app);

    HvAppearance &appearance = HvAppearance::shared();
    appearance.install();
    // If both --dark and --light are given, dark wins; with neither, the preference is left as it
    // is.
    if (parser.isSet(dark))
        appearance.setPreference(HvAppearance::Preference::dark);
    else if (parser.isSet(light))
        appearance.setPreference(HvAppearance::Preference::light);
    // Glass starts on unless --no-glass is given, and the Glass checkbox below mirrors the same
    // test.
    setGlass(!parser.isSet(noGlass));

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Halvane Design Gallery"));
    auto *toolbar = window.addToolBar(QStringLiteral("Options"));
    toolbar->setMovable(false);
    auto *appearanceChoice = new QComboBox;
    appearanceChoice->addItems({QStringLiteral("Follow Desktop"), QStringLiteral("Light"), QStringLiteral("Dark")});
    // The combo index and the preference enum are cast into each other here and in the handler
    // below, so the item order must match the enum's order.
    appearanceChoice->setCurrentIndex(int(appearance.preference()));
    toolbar->addWidget(new QLabel(QStringLiteral(" Appearance ")));
    toolbar->addWidget(appearanceChoice);
    auto *glass = new QCheckBox(QStringLiteral("Glass"));
    glass->setChecked(!parser.isSet(noGlass));
    toolbar->addSeparator();
    toolbar->addWidget(glass);
    auto *animations = new QCheckBox(QStringLiteral("Animations"));
    // The checkbox starts from the current animation state; toggling it installs an explicit
    // override.
    animations->setChecked(Hv::animationsEnabled());
    toolbar->addWidget(animations);

    QWidget *page = designGalleryPage(&window);

    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(page);
    hvScrollEdgeEffect(scroll);
    window.setCentralWidget(scroll);

    QObject::connect(appearanceChoice, &QComboBox::currentIndexChanged, &window, [&](int index) {
        appearance.setPreference(HvAppearance::Preference(index));
    });
    QObject::connect(glass, &QCheckBox::toggled, &window, [&](bool on) {
        setGlass(on);
        repaintAll(&window);
    });
    QObject::connect(animations, &QCheckBox::toggled, &window,
                     [](bool on) { Hv::setAnimationsEnabledOverride(on); });

    // --sheet only matters together with --screenshot; on its own the gallery opens normally.
    if (parser.isSet(screenshot) && parser.isSet(sheet)) {
        window.resize(800, 600);
        window.show();
        // Clicks the page's button named openSheet to open the sample sheet; the sheet is parented
        // to the window, so findChild locates the dialog.
        window.findChild<QPushButton *>(QStringLiteral("openSheet"))->click();
        // Lets the dialog show and lay out before it is sized to its contents and grabbed.
        QApplication::processEvents();
        auto *dialog = window.findChild<QDialog *>();
        dialog->adjustSize();
        QApplication::processEvents();
        // Exit code 0 when the PNG is written, 1 when saving fails.
        const bool saved = dialog->grab().save(parser.value(screenshot));
        // Ends the override explicitly rather than leaving it to static destruction, which would
        // run only after the QApplication is gone.
        g_gate.reset();
        return saved ? 0 : 1;
    }
    if (parser.isSet(screenshot)) {
        // Shown first so the toolbar has its real height for the fit below.
        window.resize(1100, 100);
        window.show();
        page->adjustSize();
        // Fits the whole page without scrolling: for example, a 2000-pixel page hint and a
        // 30-pixel toolbar give a 1100 by 2038 window, the 8 adding a small margin.
        window.resize(1100, page->sizeHint().height() + toolbar->height() + 8);
        QApplication::processEvents();
        const bool saved = window.grab().save(parser.value(screenshot));
        g_gate.reset();
        return saved ? 0 : 1;
    }
    window.resize(1100, 900);
    window.show();
    const int result = app.exec();
    g_gate.reset();
    return result;
}
