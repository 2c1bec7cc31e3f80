// varnel firmware FILE: update mode, the image in blocks with a progress bar, the reader's
// CRC-32 against ours, the closing mark. A failure says where the update stopped.
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "commands.hpp"

namespace varnel::cli {
namespace {

void progress(std::size_t done, std::size_t total, bool terminal) {
    const int width = 40;
    const int filled = total ? static_cast<int>(done * width / total) : width;
    const int percent = total ? static_cast<int>(done * 100 / total) : 100;
    if (terminal) {
        fmt::print(stderr, "\r[{:=<{}}{:<{}}] {:3}%  {}/{} bytes", "", filled, "", width - filled,
                   percent, done, total);
        if (done == total) fmt::print(stderr, "\n");
    } else if (done == total ||
               percent / 25 != static_cast<int>((done - 1) * 100 / (total ? total : 1)) / 25) {
        fmt::print(stderr, "{:3}%  {}/{} bytes\n", percent, done, total);
    }
}

}  // namespace

void addFirmwareCommand(CLI::App& app, Context& context) {
    static std::string file;
    static int blockSize = 128;
    static int blockParam = -1;
    auto* firmware = app.add_subcommand("firmware", "Load a firmware image into the reader");
    firmware->add_option("FILE", file, "the image")->required()->check(CLI::ExistingFile);
    firmware->add_option("--block-size", blockSize, "bytes per block (1..250)")
        ->check(CLI::Range(1, 250))
        ->capture_default_str();
    firmware
        ->add_option(
            "--block-param", blockParam,
            "the parameter byte sent with every block (default: the block number, low byte)")
        ->check(CLI::Range(0, 255));
    firmware->add_flag("--yes", context.confirmed, "go ahead without asking");
    addConnectionOptions(*firmware, context.connection);
    setExample(*firmware, "varnel firmware reader-2.4.bin --serial /dev/ttyUSB0");
    onRun(firmware, [&context] {
        std::ifstream in(file, std::ios::binary);
        const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) throw CliError(ExitUsage, fmt::format("cannot read {}", file));
        if (image.empty()) usageError(fmt::format("{} is empty", file));
        const std::size_t blockCount = (image.size() + blockSize - 1) / blockSize;
        const std::uint32_t expected = crc32(image);

        Reader reader(context.connection);
        if (!context.confirmed) {
            const std::string answer = askOnTerminal(fmt::format(
                "Load {} ({} bytes) into the reader at {}? It cannot be used until the update "
                "ends. [y/N] ",
                file, image.size(), reader.where()));
            if (answer != "y" && answer != "yes") {
                usageError("firmware update not started: answer y at the question, or add --yes");
            }
        }
        installInterruptHandler();
        const bool terminal = isTerminal(stderr);
        reader.check(ChangeToUpdateMode(reader.address(), reader.handle()),
                     "the switch to update mode");
        fmt::print(stderr, "update mode; sending {} bytes in {} blocks of {}\n", image.size(),
                   blockCount, blockSize);
        for (std::size_t block = 0; block < blockCount; ++block) {
            const std::size_t offset = block * blockSize;
            const std::size_t length = std::min<std::size_t>(blockSize, image.size() - offset);
            const std::string where =
                fmt::format("block {} of {} (bytes {}..{} of {})", block + 1, blockCount, offset,
                            offset + length - 1, image.size());
            if (interrupted()) {
                throw CliError(
                    ExitInterrupted,
                    fmt::format(
                        "interrupted before {}; the reader stays in update mode: run the update "
                        "again from the start",
                        where));
            }
            const unsigned char param =
                static_cast<unsigned char>(blockParam >= 0 ? blockParam : block & 0xFF);
            const int result =
                WriteBinData(reader.address(), param, static_cast<unsigned char>(length),
                             const_cast<unsigned char*>(image.data() + offset), reader.handle());
            if (result != VARNEL_RESULT_OK) {
                if (terminal) fmt::print(stderr, "\n");
                const CliError error = failure(result, "the firmware block", reader.where());
                throw CliError(
                    error.exitCode(),
                    fmt::format(
                        "update stopped at {}: {}; the reader stays in update mode: run the update "
                        "again from the start",
                        where, error.what()));
            }
            progress(offset + length, image.size(), terminal);
        }
        unsigned char crc[4]{};
        reader.check(CheckCRC32(reader.address(), crc, reader.handle()), "the CRC-32 request");
        // The four bytes in frame order, most significant first.
        const std::uint32_t reported = (std::uint32_t{crc[0]} << 24) |
                                       (std::uint32_t{crc[1]} << 16) |
                                       (std::uint32_t{crc[2]} << 8) | crc[3];
        if (reported != expected) {
            throw CliError(
                ExitRefused,
                fmt::format("the reader's CRC-32 of the image is {:08X}, the file's is {:08X}: "
                            "all {} blocks were sent but the image did not arrive intact; "
                            "no closing mark was sent, run the update again",
                            reported, expected, blockCount));
        }
        fmt::print(stderr, "CRC-32 {:08X} matches\n", expected);
        reader.check(WriteMark(reader.address(), reader.handle()), "the closing mark");
        fmt::print("firmware update done: {} bytes, CRC-32 {:08X}\n", image.size(), expected);
    });
}

}  // namespace varnel::cli
