// varnel firmware FILE: update mode, the image in blocks with a progress bar, the reader's
// CRC-32 against ours, the closing mark. A failure says where the update stopped.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <string_view>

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

// What the host cannot know: the image format is the reader's, with no header, trailer or size
// of its own that the host could check. Said before every update and in the manual.
constexpr const char* uncheckableText =
    "varnel cannot tell whether the file is firmware for this reader: the image format is the "
    "reader's own and has no header, trailer or size the host can check. It refuses only what is "
    "plainly no raw image (an empty file, Intel HEX or S-record text, an archive, an ELF "
    "program) and checks the transfer: the reader's CRC-32 of what arrived against the file's";

bool startsWith(std::span<const std::uint8_t> image, std::string_view prefix) {
    return image.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), image.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Text lines that all start with `mark` followed by hex digits: a hex-record file.
bool hexRecordText(std::span<const std::uint8_t> image, char mark) {
    bool lineStart = true;
    for (const std::uint8_t c : image) {
        if (c == '\r' || c == '\n') {
            lineStart = true;
            continue;
        }
        if (lineStart && c != static_cast<std::uint8_t>(mark)) return false;
        if (!lineStart && !std::isxdigit(c)) return false;
        lineStart = false;
    }
    return true;
}

// Why the file is plainly no raw image, or "".
std::string notARawImage(std::span<const std::uint8_t> image) {
    if (image.empty()) return "it is empty";
    if (image.front() == ':' && hexRecordText(image, ':'))
        return "it is Intel HEX text: convert it to the raw binary image first";
    if (image.front() == 'S' && hexRecordText(image, 'S'))
        return "it is S-record text: convert it to the raw binary image first";
    const struct {
        std::string_view magic;
        const char* what;
    } containers[] = {{"PK\x03\x04", "a ZIP archive"},
                      {"\x1F\x8B", "gzip data"},
                      {"\xFD"
                       "7zXZ",
                       "xz data"},
                      {"BZh", "bzip2 data"},
                      {"7z\xBC\xAF\x27\x1C", "a 7z archive"},
                      {"\x7F"
                       "ELF",
                       "an ELF program"}};
    for (const auto& container : containers) {
        if (startsWith(image, container.magic))
            return std::string("it is ") + container.what + ": unpack the raw binary image first";
    }
    return "";
}

}  // namespace

std::string firmwareChecks() {
    return uncheckableText;
}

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
    firmware->footer(std::string(uncheckableText) + ".");
    addConnectionOptions(*firmware, context.connection);
    setExample(*firmware, "varnel firmware reader-2.4.bin --serial /dev/ttyUSB0");
    onRun(firmware, [&context] {
        std::ifstream in(file, std::ios::binary);
        const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) throw CliError(ExitUsage, fmt::format("cannot read {}", file));
        if (const std::string why = notARawImage(image); !why.empty())
            usageError(fmt::format("{} is no firmware image to send: {}", file, why));
        const std::size_t blockCount = (image.size() + blockSize - 1) / blockSize;
        const std::uint32_t expected = crc32(image);

        Reader reader(context.connection);
        if (!context.confirmed) {
            const std::string answer = askOnTerminal(fmt::format(
                "Load {} ({} bytes) into the reader at {}? It cannot be used until the update "
                "ends, and only the transfer can be checked, not that this is its firmware. "
                "[y/N] ",
                file, image.size(), reader.where()));
            if (answer != "y" && answer != "yes") {
                usageError("firmware update not started: answer y at the question, or add --yes");
            }
        }
        fmt::print(stderr, "note: {}.\n", uncheckableText);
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
