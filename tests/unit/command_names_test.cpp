// The names the tools show for commands and statuses, and the system clock the library runs on
// when no test installs one.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/clock.hpp"
#include "core/command_table.hpp"

namespace varnel {
namespace {

TEST(CommandNames, EveryCodeOfBothTablesIsFoundByItsCodeUnderItsName) {
    std::set<int> codes;
    for (const CommandInfo& command : commandInfos()) {
        EXPECT_TRUE(codes.insert(command.code).second) << "code 0x" << std::hex << +command.code;
        EXPECT_EQ(findCommand(command.code), &command);
        ASSERT_NE(commandName(command.code), nullptr);
        EXPECT_STREQ(commandName(command.code), command.name);
    }
    for (int code = 0; code < 256; ++code) {
        if (!codes.count(code)) {
            EXPECT_EQ(commandName(static_cast<std::uint8_t>(code)), nullptr);
        }
    }
    for (const CommandInfo& sub : subcommandInfos()) EXPECT_EQ(findSubcommand(sub.code), &sub);
}

TEST(CommandNames, TheStatusesWithAMeaningAreNamedAndNoOther) {
    const std::set<int> named = {0x00, 0x01, 0x02, 0x03, 0x26, 0xF8,
                                 0xF9, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
    std::set<std::string> names;
    for (int status = 0; status < 256; ++status) {
        const char* name = readerStatusName(static_cast<std::uint8_t>(status));
        EXPECT_EQ(name != nullptr, named.count(status) == 1) << "status " << status;
        if (name) {
            EXPECT_TRUE(names.insert(name).second) << name;
        }
    }
    EXPECT_STREQ(readerStatusName(VARNEL_STATUS_MORE_FRAMES), "MoreFrames");
}

TEST(SystemClock, TicksFollowItsSleepsAndAYieldReturns) {
    installClock(nullptr);
    Clock& system = clock();
    const std::uint32_t before = system.ticks();
    system.sleep(0);
    system.sleep(3);
    EXPECT_GE(elapsed(before, system.ticks()), 3u);
}

}  // namespace
}  // namespace varnel
