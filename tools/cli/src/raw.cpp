// varnel raw HEX: a pass-through command frame; the library adds Len, Adr and the CRC, and the
// answer is taken apart into its fields.
#include <fmt/format.h>

#include "commands.hpp"

namespace varnel::cli {
namespace {

constexpr unsigned char transparentCommand = 0x4E;

// A ResponseFrame's fields, or nothing when the bytes are not one whole frame with a good CRC.
void describeFrame(std::span<const std::uint8_t> frame, const char* indent) {
    fmt::print("{}Len    {}\n{}Adr    {}\n{}Cmd    {}\n", indent, hexByte(frame[0]), indent,
               hexByte(frame[1]), indent, hexByte(frame[2]));
    if (frame.size() >= 6) {
        fmt::print("{}Status {} ({})\n", indent, hexByte(frame[3]), resultMeaning(frame[3]));
        fmt::print("{}Data   {}\n", indent,
                   frame.size() > 6 ? hex(frame.subspan(4, frame.size() - 6), " ") : "(none)");
    }
    fmt::print("{}CRC    {}\n", indent, hex(frame.last(2), " "));
}

bool isFrame(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 5 && bytes[0] + 1u == bytes.size() && crc16(bytes) == 0;
}

}  // namespace

void addRawCommand(CLI::App& app, Context& context) {
    static std::string text;
    auto* raw = app.add_subcommand("raw", "Send a pass-through command and decode the answer");
    raw->add_option("HEX", text, "the parameter byte, then the data bytes (at most 250)")
        ->required();
    addJsonOption(*raw, context);
    addConnectionOptions(*raw, context.connection);
    raw->footer(
        "The library frames the bytes as command 0x4E (Len, Adr, 0x4E, HEX, CRC-16); the reader\n"
        "passes them on and returns what it got back. A reply that is itself a frame is decoded "
        "too.");
    setExample(*raw, "varnel raw '01 21' --serial /dev/ttyUSB0");
    onRun(raw, [&context] {
        const Bytes bytes = parseHex(text, "HEX");
        if (bytes.empty() || bytes.size() > 251)
            usageError("HEX is a parameter byte and at most 250 data bytes");
        Reader reader(context.connection);
        Bytes frame = {static_cast<std::uint8_t>(bytes.size() + 4), *reader.address(),
                       transparentCommand};
        frame.insert(frame.end(), bytes.begin(), bytes.end());
        const std::uint16_t crc = crc16(frame);
        frame.push_back(static_cast<std::uint8_t>(crc));
        frame.push_back(static_cast<std::uint8_t>(crc >> 8));
        if (!context.json) fmt::print("sent     {}\n", hex(frame, " "));

        unsigned char replyLength = 0;
        std::array<unsigned char, 256> reply{};
        const int result =
            TransparentCMD(reader.address(), bytes[0], static_cast<unsigned char>(bytes.size() - 1),
                           bytes.data() + 1, &replyLength, reply.data(), reader.handle());
        if (result == VARNEL_COMM_ERROR) {
            const CliError error = failure(result, "the pass-through command", reader.where());
            throw CliError(error.exitCode(),
                           std::string(error.what()) +
                               "; an answer with a non-zero Status also ends this way, as the "
                               "pass-through receive only knows answers with Status 0");
        }
        reader.check(result, "the pass-through command");
        const auto data = std::span<const std::uint8_t>(reply.data(), replyLength);
        if (context.json) {
            nlohmann::json out = {{"command", "raw"},
                                  {"reader", reader.where()},
                                  {"sent", hex(frame)},
                                  {"status", 0},
                                  {"data", hex(data)}};
            if (isFrame(data)) {
                out["frame"] = {{"len", data[0]}, {"adr", data[1]}, {"cmd", data[2]}};
                if (data.size() >= 6) {
                    out["frame"]["status"] = data[3];
                    out["frame"]["data"] = hex(data.subspan(4, data.size() - 6));
                }
            }
            printJson(out);
            return;
        }
        fmt::print("answer   Status 0x00 (ok), {} data bytes\n", data.size());
        fmt::print("data     {}\n", data.empty() ? "(none)" : hex(data, " "));
        if (isFrame(data)) {
            fmt::print("data is a frame:\n");
            describeFrame(data, "  ");
        }
    });
}

}  // namespace varnel::cli
