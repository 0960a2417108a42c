#include "core/Directories.h"
#include "core/errors/Error.h"
#include "core/host/HostSystem.h"
#include "core/logging/Logger.h"
#include "support/TestSupport.h"

#include <QtConcurrent/QtConcurrentRun>

using namespace halvane;

class RuntimeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void logCaptureSeesExactLines()
    {
        LogCapture capture;
        Logger engine(QStringLiteral("VZEngine"));
        Logger other(QStringLiteral("Other"));
        engine.info(QStringLiteral("Started VM %1").arg("one"));
        other.warning(QStringLiteral("noise"));
        QCOMPARE(capture.messages("VZEngine"), QStringList{"Started VM one"});
        QCOMPARE(capture.entries().size(), 2);
        QCOMPARE(QString::fromLatin1(engine.loggingCategory().categoryName()),
                 QStringLiteral("com.halvane.app.VZEngine"));
    }

    void hostVersionGateCanBeSwitched()
    {
        QVERIFY(HostSystem::current()->isPlatformAtLeast(27));
        {
            HostSystem::Facts facts;
            facts.platformVersion = QVersionNumber(14, 6);
            HostSystem::Override older(facts);
            QVERIFY(HostSystem::current()->isPlatformAtLeast(14));
            QVERIFY(!HostSystem::current()->isPlatformAtLeast(15));
        }
        QVERIFY(HostSystem::current()->isPlatformAtLeast(27));
        QVERIFY(HostSystem::current()->processorCount() >= 1);
        QVERIFY(HostSystem::current()->physicalMemory() > 0);
    }

    void directoriesStayInsideTestRoot()
    {
        const QString root = Directories::testRoot();
        QVERIFY(!root.isEmpty());
        for (const QString &path : {Directories::applicationData(), Directories::documents(),
                                    Directories::caches(), Directories::configuration(),
                                    Directories::temporary(), Directories::runtime()})
            QVERIFY2(path.startsWith(root), qPrintable(path));
    }

    void errorsCrossFutures()
    {
        QFuture<void> future = QtConcurrent::run(
            [] { throw PlatformError(QStringLiteral("VZErrorDomain"), 2, QStringLiteral("bad")); });
        try {
            future.waitForFinished();
            QFAIL("no error");
        } catch (const PlatformError &error) {
            QCOMPARE(error.domain(), QStringLiteral("VZErrorDomain"));
            QCOMPARE(error.code(), 2);
            QCOMPARE(ErrorInfo::from(error).description, QStringLiteral("bad"));
        }
    }
};

HALVANE_TEST_MAIN(RuntimeTest)
#include "tst_runtime.moc"
