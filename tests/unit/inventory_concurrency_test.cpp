// A close export on another thread during a locking inventory: it asks the inventory to stop,
// refuses while the inventory runs, and succeeds once it has ended.
#include <atomic>
#include <thread>

#include "inventory_fixture.hpp"

namespace varnel {
namespace {

using namespace testing;

std::atomic<int> insideCallback{0};
std::atomic<int> releaseCallback{0};

// Holds the inventory inside its first TagReport until the test lets it go, so the close is
// certain to meet a running inventory.
void holdingCallback(TagReport* report, int kind) {
    captureReport(report, kind);
    if (insideCallback.exchange(1) == 0) {
        while (releaseCallback.load() == 0) std::this_thread::yield();
    }
}

TEST(InventoryConcurrency, CloseDuringInventoryStopsItAndSucceedsAfterwards) {
    InventoryHarness h(TcpTransport);
    insideCallback = 0;
    releaseCallback = 0;
    InitRFIDCallBack(holdingCallback, 0, h.handle);
    // Two frames of the run in one chunk; the run would go on for long after them.
    h.answer(concat({tagFrame(0x01, 0x03, 1, {plainRecord(epcOf(1))}),
                     tagFrame(0x01, 0x03, 1, {plainRecord(epcOf(2))})}));
    for (std::uint32_t t = 1000; t < 60000; t += 1000) {
        h.answer(tagFrame(0x01, 0x03, 1, {plainRecord(epcOf(3))}), t);
    }

    std::atomic<int> inventoryResult{-1};
    std::thread inventory([&] { inventoryResult = h.inventoryG2(); });
    while (insideCallback.load() == 0) std::this_thread::yield();

    EXPECT_EQ(CloseNetPort(h.handle), ConnectionBusy);
    EXPECT_EQ(h.c.stopRequested.load(), 1);
    releaseCallback = 1;
    inventory.join();

    // The pass that was running finishes (both frames delivered), then the collection ends.
    EXPECT_EQ(inventoryResult.load(), CommError);
    EXPECT_EQ(reports().size(), 2u);
    EXPECT_LT(h.clock->now() - 1000, 1000u);
    EXPECT_EQ(h.c.inventoryBusy.load(), 0);
    EXPECT_EQ(CloseNetPort(h.handle), ResultOk);
    EXPECT_EQ(connectionAt(h.handle), nullptr);
    h.test->handle = -1;  // the close destroyed it
}

}  // namespace
}  // namespace varnel
