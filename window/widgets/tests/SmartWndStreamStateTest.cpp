// The cell stream states: which count as free, and the type crossing a
// queued connection to another thread under its registered name.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaType>
#include <QObject>
#include <QThread>

#include "base/tests/TestSupport.h"
#include "window/widgets/SmartWndStreamState.h"

namespace {

using namespace SWM;

// Sending end of the connection, which stays on the test's own thread while the receiver is moved
// away.
class QStateSender : public QObject {
    Q_OBJECT
signals:
    // The parameter carries its namespace because the SIGNAL text and the name looked up for the
    // queued argument are both taken from this spelling.
    void sgnStreamState(SWM::SmartWnd_Stream_State state);
};

class QStateReceiver : public QObject {
    Q_OBJECT
public:
    std::atomic<int> received{-1};
    // Both fields are atomic because the slot writes them on the worker thread while the test
    // polls from its own.
    std::atomic<QThread*> thread{nullptr};
public slots:
    void onStreamState(SWM::SmartWnd_Stream_State state)
    {
        // Stored before the state, so once the poll sees the new state the thread pointer is
        // already in place.
        thread = QThread::currentThread();
        received = state;
    }
};

TEST(SmartWndStreamState, FreeCells)
{
    // Pins the number behind each name as well as the free flag, so reordering the enumerators
    // fails here too.
    const struct {
        SmartWnd_Stream_State state;
        int value;
        bool free;
    } cases[] = {
        {StreamRequesting, 0, false}, {StreamPlaying, 1, false},   {StreamFailed, 2, true},
        {StreamShownPlaying, 3, false}, {StreamOpFailed, 4, false}, {StreamIdle, 5, true},
        {StreamFileFailed, 6, false}, {StreamKeyMismatch, 7, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.state), c.value);
        EXPECT_EQ(isFreeStreamState(c.state), c.free) << c.value;
    }
}

TEST(SmartWndStreamState, CrossesAQueuedConnectionByName)
{
    int argc = 1;
    char name[] = "tests";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);

    const int id = registerStreamStateType();
    EXPECT_EQ(QMetaType::type("SWM::SmartWnd_Stream_State"), id);
    // Registering again must hand back the same id, so callers may repeat it.
    EXPECT_EQ(registerStreamStateType(), id);

    QThread worker;
    worker.start();
    QStateSender sender;
    QStateReceiver receiver;
    // The move comes before the emission, since a queued slot runs on the thread that owns the
    // receiver when the event is delivered.
    receiver.moveToThread(&worker);
    // By signature text, as the decorations connect.
    ASSERT_TRUE(QObject::connect(&sender, SIGNAL(sgnStreamState(SWM::SmartWnd_Stream_State)), &receiver,
                                 SLOT(onStreamState(SWM::SmartWnd_Stream_State)), Qt::QueuedConnection));
    emit sender.sgnStreamState(StreamKeyMismatch);
    // The initial -1 equals none of the states, so this cannot pass before the slot has run.
    EXPECT_TRUE(Orvik::Test::eventually([&] { return receiver.received == StreamKeyMismatch; }, 60000));
    EXPECT_EQ(receiver.thread.load(), &worker);
    worker.quit();
    // The worker must have ended before the locals go: destroying a running QThread aborts the
    // program.
    worker.wait();
}

} // namespace

#include "SmartWndStreamStateTest.moc"
