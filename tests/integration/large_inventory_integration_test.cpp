// Large inventories over real loopback TCP from a sender that writes in random pieces with
// random pauses: every run delivers every tag of the field exactly once. A 2,048-byte read
// then ends inside a frame in nearly every pass, and the simulator's EPCs (a serial number that
// ends in zero bytes and the tag's index) put candidate headers inside almost every record.
//
// VARNEL_TCP_INVENTORY_RUNS sets the number of inventories (200 when unset; ctest runs fewer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "simulated_reader.hpp"

namespace varnel::testing {
namespace {

#if defined(VARNEL_TEST_WITH_SIMULATOR)
constexpr int fieldTags = 50000;

int runCount() {
    const char* text = std::getenv("VARNEL_TCP_INVENTORY_RUNS");
    const int runs = text ? std::atoi(text) : 200;
    return runs > 0 ? runs : 200;
}

struct Delivered {
    std::map<std::string, int> times;  // each EPC and how often it was reported
    int reports = 0;
};

void collect(TagReport* report, int, void* userData) {
    auto& delivered = *static_cast<Delivered*>(userData);
    ++delivered.times[report->epcText];
    ++delivered.reports;
}

TEST(LargeInventory, EveryTagExactlyOnceInEveryRunFromASenderWritingInRandomPieces) {
    SimulatedReader reader;
    ReaderSetup setup;
    setup.tags = fieldTags;
    ASSERT_TRUE(reader.open(setup));
    ASSERT_EQ(reader.openResult, 0);
    {
        auto faults = reader.simulator().faults();
        faults->randomPieceMax = 3000;
        faults->randomPauseMs = 1;
    }
    std::vector<std::string> field = reader.simulator().epcs();
    std::sort(field.begin(), field.end());
    ASSERT_EQ(field.size(), static_cast<std::size_t>(fieldTags));

    Delivered delivered;
    InitRFIDCallBackEx(collect, 1, &delivered, reader.handle);
    const int runs = runCount();
    int failedRuns = 0;
    for (int run = 0; run < runs && failedRuns < 3; ++run) {
        delivered = {};
        const InventoryOutput out = inventory(reader);
        VarnelLinkStatistics stats{};
        stats.size = sizeof stats;
        ASSERT_EQ(GetLinkStatistics(reader.handle, &stats), 0);
        std::vector<std::string> missing, twice;
        for (const std::string& epc : field) {
            const auto found = delivered.times.find(epc);
            if (found == delivered.times.end()) {
                missing.push_back(epc);
            } else if (found->second != 1) {
                twice.push_back(epc);
            }
        }
        const int foreign = static_cast<int>(
            std::count_if(delivered.times.begin(), delivered.times.end(), [&](const auto& entry) {
                return !std::binary_search(field.begin(), field.end(), entry.first);
            }));
        const bool whole = out.status == 0x01 && missing.empty() && twice.empty() && foreign == 0 &&
                           delivered.reports == fieldTags;
        if (!whole) ++failedRuns;
        EXPECT_TRUE(whole) << "run " << run << ": result 0x" << std::hex << out.status << std::dec
                           << ", " << delivered.reports << " reports, " << missing.size()
                           << " tags missing, " << twice.size() << " more than once, " << foreign
                           << " not in the field; " << stats.noiseBytesSkipped << " noise bytes, "
                           << stats.framesDroppedCrc << " CRC drops so far";
    }
    InitRFIDCallBackEx(nullptr, 0, nullptr, reader.handle);
}
#else
TEST(LargeInventory, EveryTagExactlyOnceInEveryRunFromASenderWritingInRandomPieces) {
    GTEST_SKIP() << "needs the virtual reader in this process";
}
#endif

}  // namespace
}  // namespace varnel::testing
