// main of one area's test program: the tests of tests/<area>/ register themselves through
// HALVANE_TEST_MAIN, and each run executes the one named by the first argument.
#include "support/TestSupport.h"

#ifdef HALVANE_WIDGET_TEST
#include <QApplication>
using TestApplication = QApplication;
#else
using TestApplication = QCoreApplication;
#endif

int main(int argc, char *argv[])
{
    return halvane::test::runRegisteredTest(argc, argv, [](int &count, char **arguments) {
        return std::unique_ptr<QCoreApplication>(std::make_unique<TestApplication>(count, arguments));
    });
}
