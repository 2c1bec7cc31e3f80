// The worked example of varnel(3)'s TAG RECORDS section, read from the page's source, is what
// Inventory_G2 writes when a reader answers with those records: the reference cannot drift
// from the library without this test failing.
#include <fstream>
#include <regex>
#include <sstream>

#include "inventory_fixture.hpp"

namespace varnel {
namespace {

using namespace testing;

struct WorkedExample {
    std::vector<Bytes> records;  // one a line, as the page shows them
    int tagCount = -1, totalLength = -1, totalWithStatistics = -1;
    unsigned antenna = 0x100;
};

Bytes hexBytes(const std::string& line) {
    Bytes bytes;
    std::istringstream in(line);
    std::string word;
    while (in >> word) bytes.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
    return bytes;
}

bool readWorkedExample(WorkedExample& example) {
    std::ifstream in(VARNEL_REFERENCE_TEMPLATE);
    if (!in) return false;
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string page = whole.str();
    const auto start = page.find("Worked example: Inventory_G2");
    if (start == std::string::npos) return true;  // found nothing: the expectations fail
    const std::string text = page.substr(start, page.find(".SS ", start) - start);
    // The records: the lines of hex between the first .RS and .RE.
    const auto from = text.find(".RS\n"), to = text.find(".RE\n");
    if (from != std::string::npos && to != std::string::npos) {
        std::istringstream lines(text.substr(from + 4, to - from - 4));
        for (std::string line; std::getline(lines, line);)
            example.records.push_back(hexBytes(line));
    }
    const std::string flat = std::regex_replace(text, std::regex("\\s+"), " ");
    std::smatch m;
    if (std::regex_search(
            flat, m,
            std::regex(
                R"(\*tagCount (\d+), \*totalLength (\d+) and \*antennaOut 0x([0-9A-F]{2}))"))) {
        example.tagCount = std::stoi(m[1]);
        example.totalLength = std::stoi(m[2]);
        example.antenna = static_cast<unsigned>(std::stoul(m[3], nullptr, 16));
    }
    if (std::regex_search(flat, m, std::regex(R"(\*totalLength would be (\d+))")))
        example.totalWithStatistics = std::stoi(m[1]);
    return true;
}

TEST_F(InventoryTest, ReferenceWorkedExampleIsWhatInventoryG2Writes) {
    WorkedExample example;
    if (!readWorkedExample(example)) GTEST_SKIP() << "no " << VARNEL_REFERENCE_TEMPLATE << " here";
    ASSERT_EQ(example.records.size(), 2u);
    const Bytes records = concat({example.records[0], example.records[1]});
    const auto antenna = static_cast<std::uint8_t>(example.antenna);

    answer(tagFrame(0x01, 0x01, antenna, example.records));
    EXPECT_EQ(inventoryG2(), 0x01);
    EXPECT_EQ(tagCount, example.tagCount);
    EXPECT_EQ(totalLength, example.totalLength);
    EXPECT_EQ(antennaOut, antenna);
    EXPECT_EQ(output(), records);

    // Ended at a statistics frame, the same records follow its 6 bytes.
    const Bytes statistics{0x00, 0x14, 0x00, 0x00, 0x01, 0x2C};
    Bytes statisticsData{0x00};
    statisticsData.insert(statisticsData.end(), statistics.begin(), statistics.end());
    answer(
        concat({tagFrame(0x01, 0x03, antenna, example.records),
                responseFrame(0x00, 0x01, 0x26, statisticsData), tagFrame(0x01, 0x01, 0x00, {})}));
    EXPECT_EQ(inventoryG2(), 0x26);
    EXPECT_EQ(totalLength, example.totalWithStatistics);
    EXPECT_EQ(output(), concat({statistics, records}));
}

}  // namespace
}  // namespace varnel
