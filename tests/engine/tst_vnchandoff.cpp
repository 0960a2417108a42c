// The frame slot and the agent mailbox that carry work from a connection's thread to the GUI
// thread: one delivery at a time, newest frame only, bounded messages.

#include "engine/qemu/vnc/LatestFrameSlot.h"
#include "engine/qemu/vnc/VNCAgentMailbox.h"
#include "support/TestSupport.h"

#include <QTest>

#include <memory>

using namespace halvane;

namespace {

using HandoffPost = VNCAgentMailbox::Mailbox::PostResult;

// A frame whose release the test can see.
using HandoffFrame = std::shared_ptr<int>;

// Builds a clipboard grab message for the tests to use as filler. The mailbox never merges grabs,
// so each one adds one to the pending count, which lets a loop of them fill the mailbox to its
// message cap.
VDAgentIncomingMessage handoffGrab()
{
    return VDAgentIncomingMessage::clipboardGrab({VDAgentClipboardFormat::utf8Text});
}

} // namespace

class TestVncHandoff : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // `store` returns true only when the slot had no delivery scheduled, which tells the caller to
    // schedule one. A store into a slot that already has a delivery scheduled returns false and
    // replaces the frame.
    void slotKeepsNewestAndSchedulesOnce()
    {
        LatestFrameSlot<HandoffFrame> slot;
        auto first = std::make_shared<int>(1);
        std::weak_ptr<int> firstWatch = first;
        QVERIFY(slot.store(std::move(first)));
        // The first frame is still waiting, so this store returns false. Frame 1 is dropped in
        // favour of frame 2, and no second delivery is scheduled.
        QVERIFY(!slot.store(std::make_shared<int>(2)));
        QVERIFY(firstWatch.expired()); // the replaced frame is not kept
        const std::optional<HandoffFrame> taken = slot.take();
        QVERIFY(taken && *taken && **taken == 2);
        // `take` both empties the slot and clears the schedule, so the next `store` returns true
        // again.
        QVERIFY(!slot.isDeliveryScheduled());
        QVERIFY(!slot.take().has_value());
    }

    // An empty `take` must still clear the schedule. If it did not, the `store` at the end would
    // return false, and no later delivery would ever be scheduled.
    void slotEmptyTakeClearsSchedule()
    {
        LatestFrameSlot<HandoffFrame> slot;
        QVERIFY(!slot.take().has_value());
        QVERIFY(!slot.isDeliveryScheduled());
        QVERIFY(slot.store(std::make_shared<int>(1)));
    }

    // Once `take` has run, the schedule is clear even though the GUI thread is still busy with
    // that frame. A new frame therefore schedules a fresh delivery instead of waiting on the
    // finished one.
    void slotFrameDuringPublicationSchedulesAgain()
    {
        LatestFrameSlot<HandoffFrame> slot;
        QVERIFY(slot.store(std::make_shared<int>(1)));
        const std::optional<HandoffFrame> publishing = slot.take();
        QVERIFY(publishing.has_value());
        // The GUI thread is still publishing frame 1 when frame 2 comes in.
        QVERIFY(slot.store(std::make_shared<int>(2)));
        // Frame 3 overwrites frame 2 before the second delivery runs, so only frame 3 is handed
        // over.
        QVERIFY(!slot.store(std::make_shared<int>(3)));
        QCOMPARE(**slot.take(), 3);
    }

    // `waiting` is the number of messages already held before the checked post: one scheduled post
    // plus `waiting - 1` queued ones. With 255 held, the 256th is accepted; with 256 held, the
    // next one is dropped, so the cap is 256 messages.
    void mailboxCountCap_data()
    {
        QTest::addColumn<int>("waiting");
        QTest::addColumn<int>("expected");
        QTest::newRow("255 waiting: accepted") << 255 << int(HandoffPost::queued);
        QTest::newRow("256 waiting: dropped") << 256 << int(HandoffPost::dropped);
    }
    void mailboxCountCap()
    {
        QFETCH(int, waiting);
        QFETCH(int, expected);
        VNCAgentMailbox mailbox;
        QCOMPARE(mailbox.post(handoffGrab()), HandoffPost::scheduleDelivery);
        for (int i = 1; i < waiting; ++i)
            QCOMPARE(mailbox.post(handoffGrab()), HandoffPost::queued);
        QCOMPARE(int(mailbox.post(handoffGrab())), expected);
        // Both rows end with exactly 256 pending: 255 held plus the accepted one, or 256 held with
        // the extra one dropped.
        QCOMPARE(mailbox.pendingCount(), qsizetype(256));
    }

    void mailboxByteCap_data()
    {
        QTest::addColumn<qint64>("contentBytes");
        QTest::addColumn<int>("expected");
        // One request waits (cost 64); the data message costs 64 plus its content.
        QTest::newRow("exactly 48 MiB") << qint64(0x3000000 - 128) << int(HandoffPost::queued);
        QTest::newRow("one byte more") << qint64(0x3000000 - 127) << int(HandoffPost::dropped);
    }
    void mailboxByteCap()
    {
        QFETCH(qint64, contentBytes);
        QFETCH(int, expected);
        VNCAgentMailbox mailbox;
        QCOMPARE(mailbox.post(VDAgentIncomingMessage::clipboardRequest(VDAgentClipboardFormat::png)),
                 HandoffPost::scheduleDelivery);
        const auto data = VDAgentIncomingMessage::clipboardData(VDAgentClipboardFormat::utf8Text,
                                                                QByteArray(contentBytes, 'x'));
        QCOMPARE(int(mailbox.post(data)), expected);
        // A dropped post leaves only the request's 64 bytes; an accepted one fills the mailbox to
        // exactly the cap.
        QCOMPARE(mailbox.pendingBytes(), expected == int(HandoffPost::dropped) ? 64 : qint64(0x3000000));
    }

    // After one text request and 255 grabs, the mailbox is at its 256-message cap. A second text
    // request is merged into the pending one and reports queued without adding anything. A PNG
    // request would need a new slot, so it is dropped.
    void mailboxCoalescesRequestsEvenWhenFull()
    {
        VNCAgentMailbox mailbox;
        mailbox.post(VDAgentIncomingMessage::clipboardRequest(VDAgentClipboardFormat::utf8Text));
        for (int i = 1; i < 256; ++i)
            mailbox.post(handoffGrab());
        QCOMPARE(mailbox.post(VDAgentIncomingMessage::clipboardRequest(VDAgentClipboardFormat::utf8Text)),
                 HandoffPost::queued);
        QCOMPARE(mailbox.post(VDAgentIncomingMessage::clipboardRequest(VDAgentClipboardFormat::png)),
                 HandoffPost::dropped);
        QCOMPARE(mailbox.pendingCount(), 256);
    }

    void mailboxRequestForAnotherFormatIsSeparate()
    {
        VNCAgentMailbox mailbox;
        mailbox.post(VDAgentIncomingMessage::clipboardRequest(VDAgentClipboardFormat::utf8Text));
        mailbox.post(VDAgentIncomingMessage::clipboardRequest(VDAgentClipboardFormat::png));
        mailbox.post(VDAgentIncomingMessage::clipboardRequest(VDAgentClipboardFormat::utf8Text));
        // The repeated text request merges into the first one and keeps that first position, so
        // the drain holds two messages in the order text, then PNG.
        const QList<VDAgentIncomingMessage> drained = mailbox.drain();
        QCOMPARE(drained.size(), 2);
        QCOMPARE(drained.at(0).format, VDAgentClipboardFormat::utf8Text);
        QCOMPARE(drained.at(1).format, VDAgentClipboardFormat::png);
    }

    void mailboxDrainsInOrderAndReschedules()
    {
        VNCAgentMailbox mailbox;
        const auto a = VDAgentIncomingMessage::clipboardData(VDAgentClipboardFormat::utf8Text, "a");
        const auto b = VDAgentIncomingMessage::clipboardRelease();
        const auto c = VDAgentIncomingMessage::fileTransferStatus(7, VDAgentFileTransferStatus::success);
        QCOMPARE(mailbox.post(a), HandoffPost::scheduleDelivery);
        QCOMPARE(mailbox.post(b), HandoffPost::queued);
        QCOMPARE(mailbox.post(c), HandoffPost::queued);
        // `drain` returns messages in the order they were posted. It leaves the mailbox empty,
        // with no bytes counted, so a second drain returns nothing.
        QCOMPARE(mailbox.drain(), (QList<VDAgentIncomingMessage>{a, b, c}));
        QVERIFY(mailbox.drain().isEmpty());
        QCOMPARE(mailbox.pendingBytes(), 0);
        // Posted while the GUI thread still handles the drained batch.
        QCOMPARE(mailbox.post(b), HandoffPost::scheduleDelivery);
    }
};

HALVANE_TEST_MAIN(TestVncHandoff)

#include "tst_vnchandoff.moc"
