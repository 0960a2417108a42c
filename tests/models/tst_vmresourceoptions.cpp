/*
 * Table-driven tests of VMResourceOptions, which builds the lists of choices for CPU count, memory
 * in MB and disk size in GB, and formats memory sizes for display. The lists depend on host cores
 * or host bytes, on the guest OS and on the VM's current value. Rows pin the fixed ladders of
 * steps, the caps set by the host, the per-OS floors, and how a current value is merged into a
 * list in order without duplicates.
 */
#include "models/VMResourceOptions.h"
#include "support/TestSupport.h"

#include <QTest>

using namespace halvane;

namespace {

using VMResourceOptionsList = QList<qint64>;
using VMResourceOptionsCurrent = std::optional<qint64>;

// Bytes in one GiB, used to express host memory sizes in the rows.
constexpr quint64 vmResourceOptionsGB = 1024ULL * 1024ULL * 1024ULL;

} // namespace

class TestVMResourceOptions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cpuCounts_data()
    {
        QTest::addColumn<qint64>("hostCores");
        QTest::addColumn<VMResourceOptionsCurrent>("current");
        QTest::addColumn<VMResourceOptionsList>("expected");
        // A host reporting fewer than two cores, including zero, still gets the single option 2.
        QTest::newRow("one processor") << qint64(1) << VMResourceOptionsCurrent() << VMResourceOptionsList{2};
        QTest::newRow("no processors reported") << qint64(0) << VMResourceOptionsCurrent() << VMResourceOptionsList{2};
        // A current value that is not on the ladder is inserted in order; one that is already on
        // it, like 4 in the next row, is not repeated.
        QTest::newRow("ten with 3") << qint64(10) << VMResourceOptionsCurrent(3)
                                    << VMResourceOptionsList{2, 3, 4, 6, 8, 10};
        QTest::newRow("ten with 4, no duplicate")
            << qint64(10) << VMResourceOptionsCurrent(4) << VMResourceOptionsList{2, 4, 6, 8, 10};
        // The ladder stops at 32 even on a host with more cores.
        QTest::newRow("sixty-four ends at 32") << qint64(64) << VMResourceOptionsCurrent()
                                               << VMResourceOptionsList{2, 4, 6, 8, 10, 12, 16, 20, 24, 32};
        // A current value above the host's cap is kept and placed last: a 4-core host offers 2 and
        // 4, then 48.
        QTest::newRow("current above the host") << qint64(4) << VMResourceOptionsCurrent(48)
                                                << VMResourceOptionsList{2, 4, 48};
        // A current value below the lowest step is placed first.
        QTest::newRow("current of one on a big host")
            << qint64(8) << VMResourceOptionsCurrent(1) << VMResourceOptionsList{1, 2, 4, 6, 8};
    }

    void cpuCounts()
    {
        QFETCH(qint64, hostCores);
        QFETCH(VMResourceOptionsCurrent, current);
        QFETCH(VMResourceOptionsList, expected);
        QCOMPARE(VMResourceOptions::cpuCounts(hostCores, current), expected);
    }

    void memory_data()
    {
        QTest::addColumn<quint64>("hostBytes");
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<VMResourceOptionsCurrent>("current");
        QTest::addColumn<VMResourceOptionsList>("expected");
        // By the same reckoning as the just-under-8-GB row, 16384 MB less 2048 leaves 14336, so
        // 12288 is the highest step offered. The Windows row differs only by dropping steps under
        // its 4096 floor.
        QTest::newRow("16 GB macOS") << 16 * vmResourceOptionsGB << VMOSType::macOS << VMResourceOptionsCurrent()
                                     << VMResourceOptionsList{2048, 4096, 8192, 12288};
        QTest::newRow("16 GB Windows") << 16 * vmResourceOptionsGB << VMOSType::windows
                                       << VMResourceOptionsCurrent() << VMResourceOptionsList{4096, 8192, 12288};
        QTest::newRow("8 GB Linux") << 8 * vmResourceOptionsGB << VMOSType::linux << VMResourceOptionsCurrent()
                                    << VMResourceOptionsList{2048, 4096};
        QTest::newRow("8 GB Windows") << 8 * vmResourceOptionsGB << VMOSType::windows
                                      << VMResourceOptionsCurrent() << VMResourceOptionsList{4096};
        QTest::newRow("4 GB macOS") << 4 * vmResourceOptionsGB << VMOSType::macOS << VMResourceOptionsCurrent()
                                    << VMResourceOptionsList{2048};
        // The Windows floor of 4096 is offered even when the host cap alone would exclude it.
        QTest::newRow("4 GB Windows, floor wins")
            << 4 * vmResourceOptionsGB << VMOSType::windows << VMResourceOptionsCurrent()
            << VMResourceOptionsList{4096};
        // Host MB minus the reserve is negative here, and the list still holds the lowest step
        // 2048. This row catches an unsigned subtraction that wraps around and would otherwise
        // offer a full list.
        QTest::newRow("1 GB host, negative difference")
            << vmResourceOptionsGB << VMOSType::linux << VMResourceOptionsCurrent() << VMResourceOptionsList{2048};
        // 8 GB and one byte short: 8191 MB leaves 6143, so 4096 is the top.
        QTest::newRow("just under 8 GB") << 8 * vmResourceOptionsGB - 1 << VMOSType::linux
                                         << VMResourceOptionsCurrent() << VMResourceOptionsList{2048, 4096};
        // The ladder ends at 131072 even on a 256 GB host, and a current value of 200000 is added
        // after it.
        QTest::newRow("current after the table")
            << 256 * vmResourceOptionsGB << VMOSType::macOS << VMResourceOptionsCurrent(200000)
            << VMResourceOptionsList{2048, 4096, 8192, 12288, 16384, 24576, 32768, 49152, 65536, 98304, 131072,
                                     200000};
        // A current value under the Windows floor is kept and inserted in order, so it stays
        // selectable.
        QTest::newRow("current below the Windows floor")
            << 16 * vmResourceOptionsGB << VMOSType::windows << VMResourceOptionsCurrent(2048)
            << VMResourceOptionsList{2048, 4096, 8192, 12288};
    }

    void memory()
    {
        QFETCH(quint64, hostBytes);
        QFETCH(VMOSType, os);
        QFETCH(VMResourceOptionsCurrent, current);
        QFETCH(VMResourceOptionsList, expected);
        QCOMPARE(VMResourceOptions::memoryMB(hostBytes, os, current), expected);
    }

    // Rows show macOS starting at 32 and Windows at 64, while Linux reaches 16. A current value
    // off the ladder is inserted, and growingFrom removes every step below it.
    void diskSizes_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<VMResourceOptionsCurrent>("current");
        QTest::addColumn<VMResourceOptionsCurrent>("growingFrom");
        QTest::addColumn<VMResourceOptionsList>("expected");
        QTest::newRow("macOS") << VMOSType::macOS << VMResourceOptionsCurrent() << VMResourceOptionsCurrent()
                               << VMResourceOptionsList{32, 64, 128, 256, 512, 1024, 2048};
        QTest::newRow("Windows with 40") << VMOSType::windows << VMResourceOptionsCurrent(40)
                                         << VMResourceOptionsCurrent()
                                         << VMResourceOptionsList{40, 64, 128, 256, 512, 1024, 2048};
        QTest::newRow("Linux growing from 100")
            << VMOSType::linux << VMResourceOptionsCurrent(100) << VMResourceOptionsCurrent(100)
            << VMResourceOptionsList{100, 128, 256, 512, 1024, 2048};
        // Growing from a size beyond the last step of 2048 leaves the current value as the only
        // choice.
        QTest::newRow("growing past the table") << VMOSType::linux << VMResourceOptionsCurrent(4096)
                                                << VMResourceOptionsCurrent(4096) << VMResourceOptionsList{4096};
        QTest::newRow("preset's 16 on Linux") << VMOSType::linux << VMResourceOptionsCurrent(16)
                                              << VMResourceOptionsCurrent()
                                              << VMResourceOptionsList{16, 32, 64, 128, 256, 512, 1024, 2048};
    }

    void diskSizes()
    {
        QFETCH(VMOSType, os);
        QFETCH(VMResourceOptionsCurrent, current);
        QFETCH(VMResourceOptionsCurrent, growingFrom);
        QFETCH(VMResourceOptionsList, expected);
        QCOMPARE(VMResourceOptions::diskSizesGB(os, current, growingFrom), expected);
    }

    void describeMemory_data()
    {
        QTest::addColumn<qint64>("megabytes");
        QTest::addColumn<QString>("expected");
        // Whole multiples of 1024 are shown in GB and anything else in MB. Zero shows as "0 GB",
        // and large numbers get no digit grouping.
        QTest::newRow("1024") << qint64(1024) << QStringLiteral("1 GB");
        QTest::newRow("1536") << qint64(1536) << QStringLiteral("1536 MB");
        QTest::newRow("0") << qint64(0) << QStringLiteral("0 GB");
        QTest::newRow("131072, no grouping") << qint64(131072) << QStringLiteral("128 GB");
        QTest::newRow("12345, no grouping") << qint64(12345) << QStringLiteral("12345 MB");
    }

    void describeMemory()
    {
        QFETCH(qint64, megabytes);
        QFETCH(QString, expected);
        QCOMPARE(VMResourceOptions::describeMemory(megabytes), expected);
    }
};

HALVANE_TEST_MAIN(TestVMResourceOptions)

#include "tst_vmresourceoptions.moc"
