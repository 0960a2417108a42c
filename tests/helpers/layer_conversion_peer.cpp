// Converts one bundle's layered disk of an earlier format and dies, as a killed process does
// (SIGKILL, nothing cleaned up), when the conversion reaches a chosen point:
//   layer_conversion_peer BUNDLE QEMU_IMG STEP COUNT
// STEP is a step's number (LayeredDiskConversion::Step) and COUNT how many times it is passed
// before the kill (1: at its first pass); STEP -1 never kills. Exit status 0 when the conversion
// ends, 3 when it throws.
#include "engine/layers/LayeredDiskConversion.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    if (argc != 5)
        return 2;
    const QString bundle = QString::fromLocal8Bit(argv[1]);
    const halvane::QEMUImageChainTool tool(QString::fromLocal8Bit(argv[2]));
    const int killStep = std::atoi(argv[3]);
    int remaining = std::atoi(argv[4]);
    try {
        (void)halvane::LayeredDiskConversion::convertIfNeeded(bundle, tool, {}, [&](halvane::LayeredDiskConversion::Step step) {
            if (int(step) == killStep && --remaining == 0)
                std::raise(SIGKILL);
        });
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 3;
    }
    return 0;
}
