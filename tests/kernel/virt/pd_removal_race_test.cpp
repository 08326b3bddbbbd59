// A PacketDirect client frees one of its queues while a surprise removal shuts the
// provider's queues: the removal must not touch the freed queue.
#include <atomic>
#include <chrono>
#include <thread>

#include "pd_fixture.h"

namespace {

using namespace pdtest;

class PdRemovalRaceTest : public PdTest {
protected:
    void SetUp() override
    {
        PdTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartAdapter());
    }
};

TEST_F(PdRemovalRaceTest, AQueueTheClientFreesDuringTheRemovalsShutIsNotShutAfterItsFree)
{
    G7PD_PROVIDER_CTX* p = OpenRss();
    ASSERT_NE(p, nullptr);
    G7PD_QUEUE_CTX* busy = AllocTx(p);
    G7PD_QUEUE_CTX* freed = AllocTx(p);
    ASSERT_NE(busy, nullptr);
    ASSERT_NE(freed, nullptr);
    // The client frees `freed` itself below.
    std::erase(txq_, &freed->NdisQueue);
    NdisForgetPDQueue(freed);
    // A post on `busy` is in progress when the removal comes.
    InterlockedIncrement(&busy->InDispatch);
    std::atomic<bool> done{false};
    std::thread client([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (InterlockedCompareExchange(&busy->DeviceState, 0, 0) != G7PD_QUEUE_CLOSING &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        // The removal waits for the post on `busy`; meanwhile the client frees another queue.
        g7::MachineScope scope(machine(), 1);
        G7PD_PDFreeQueue(&freed->NdisQueue);
        InterlockedDecrement(&busy->InDispatch);
        done = true;
    });
    g7::NdisDevicePnPEventNotify(ndis(a_), NdisDevicePnPEventSurpriseRemoved);
    client.join();
    machine().Drain();
    EXPECT_TRUE(done.load());
}

}  // namespace
