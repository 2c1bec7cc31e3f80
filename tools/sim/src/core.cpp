#include "core.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "core/command_table.hpp"

namespace varnel::sim {
namespace {

std::uint64_t steadyMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void resealCrc(Bytes& bytes, std::size_t offset) {
    if (bytes.size() < offset + 3) return;
    const std::size_t end = bytes.size() - 2;
    const std::uint16_t crc = crc16(std::span(bytes).subspan(offset, end - offset));
    bytes[end] = static_cast<std::uint8_t>(crc & 0xFF);
    bytes[end + 1] = static_cast<std::uint8_t>(crc >> 8);
}

}  // namespace

std::uint8_t antennaByte(int antenna) {
    return static_cast<std::uint8_t>(antenna >= 1 && antenna <= 8 ? 1u << (antenna - 1) : 0);
}

void addToBuffer(std::vector<BufferedTag>& buffer, const Tag& tag, std::uint8_t rssi,
                 std::uint32_t seconds) {
    const Bytes epc = tag.epc();
    for (BufferedTag& entry : buffer) {
        if (entry.epc == epc) {
            ++entry.count;
            entry.rssi = rssi;
            entry.antenna = antennaByte(tag.antenna);
            return;
        }
    }
    if (buffer.size() < 10000) buffer.push_back({epc, rssi, antennaByte(tag.antenna), 1, seconds});
}

ReaderCore::ReaderCore(ReaderOptions o)
    : options(std::move(o)), state(options.address, options.scanTime), field(options.field) {
    if (!options.now) {
        const std::uint64_t start = steadyMs();
        options.now = [start] { return steadyMs() - start; };
    }
    if (!options.log) options.log = [](const std::string& line) { std::clog << line << '\n'; };
    if (!options.stateFile.empty()) state.load(options.stateFile);
    startMs_ = options.now();
}

std::uint64_t ReaderCore::now() const {
    return options.now();
}

Delivery ReaderCore::handleFrame(std::span<const std::uint8_t> frame) {
    const std::uint8_t cmd = frame[2];
    Context context(*this, state, field, address(), cmd, frame.subspan(3, frame.size() - 5), now());
    ++commandsHandled;
    if (const Command* command = findCommand(cmd)) {
        context.name = varnel::commandName(cmd);
        command->handler(context);
    } else {
        context.name = "unknown command";
        context.reply(status::UnknownCommand);
    }
    if (context.changed && !options.stateFile.empty() && !state.save(options.stateFile) &&
        options.verbose)
        options.log("cannot write the state file " + options.stateFile);
    if (options.verbose) logCommand(context, frame);
    return shape(std::move(context.frames));
}

Delivery ReaderCore::handleSelfTestExit() {
    selfTestMode = false;
    ++commandsHandled;
    if (options.verbose)
        options.log("[reader " + hex(std::array{address()}) + "] A5 self-test exit -> 00");
    return shape({{responseFrame(address(), 0xA5, status::Ok), 0}});
}

Delivery ReaderCore::streamTick() {
    if (!streaming) return {};
    const std::uint64_t interval =
        std::max<std::uint64_t>(50, state.byte("inventoryInterval") * 10ull);
    const std::uint64_t t = now();
    if (t - lastStreamMs < interval) return {};
    lastStreamMs = t;
    std::vector<OutFrame> frames;
    ++round;
    for (const Tag& tag : field.tags()) {
        if (tag.kind != TagKind::Gen2 || !field.visible(tag, t) || !field.answers(tag, round))
            continue;
        const Bytes epc = tag.epc();
        const std::uint8_t rssi = field.rssiOf(tag, round);
        Bytes data{antennaByte(tag.antenna), 0x01, static_cast<std::uint8_t>(epc.size())};
        data.insert(data.end(), epc.begin(), epc.end());
        data.push_back(rssi);
        frames.push_back({responseFrame(address(), 0x50, status::Final, data), 0});
        addToBuffer(tagBuffer, tag, rssi, static_cast<std::uint32_t>((t - startMs_) / 1000));
        ++totalReads;
    }
    return shape(std::move(frames));
}

Delivery ReaderCore::shape(std::vector<OutFrame> frames) {
    FaultOptions& f = options.faults;
    Delivery delivery;
    if (frames.empty()) return delivery;
    Bytes answer;
    for (OutFrame& out : frames) {
        Bytes& bytes = out.bytes;
        ++framesSent_;
        if (f.wrongAddress && bytes.size() > out.offset + 1)
            bytes[out.offset + 1] = *f.wrongAddress;
        if (f.wrongEcho && bytes.size() > out.offset + 2) bytes[out.offset + 2] ^= 0x80;
        resealCrc(bytes, out.offset);
        bool corrupt = f.corruptNth > 0 && framesSent_ == static_cast<std::uint64_t>(f.corruptNth);
        if (f.corruptFraction > 0.0) {
            const double draw =
                static_cast<double>(mix(options.field.seed, 0xFA17, ++faultDraws_) >> 11) /
                9007199254740992.0;
            corrupt = corrupt || draw < f.corruptFraction;
        }
        if (corrupt && !bytes.empty()) bytes.back() ^= 0x5A;
        for (int i = 0; i < f.garbageBytes; ++i) {
            // Each byte reads as the Len of a long frame, so the receiver must find the real
            // head behind it without waiting for that frame (--noise gives any byte values).
            answer.push_back(static_cast<std::uint8_t>(
                0xE0 | (mix(options.field.seed, 0x6A6B, ++faultDraws_) & 0x0F)));
        }
        if (f.noiseBytes > 0) {
            // Any byte values, so stretches of noise may look like frames of any command.
            const auto n = mix(options.field.seed, 0x4015, ++faultDraws_) %
                           static_cast<std::uint64_t>(f.noiseBytes + 1);
            for (std::uint64_t i = 0; i < n; ++i)
                answer.push_back(static_cast<std::uint8_t>(
                    mix(options.field.seed, 0x4016, ++faultDraws_) >> 24));
        }
        answer.insert(answer.end(), bytes.begin(), bytes.end());
    }
    Bytes wire;
    if (f.lateAnswer) wire = previousAnswer_;
    wire.insert(wire.end(), answer.begin(), answer.end());
    previousAnswer_ = answer;
    if (f.closeMidAnswer) {
        wire.resize(wire.size() / 2);
        delivery.closeAfter = true;
        f.closeMidAnswer = false;
    }
    std::size_t at = 0;
    std::size_t chunk = 0;
    while (at < wire.size()) {
        std::size_t size = wire.size() - at;
        int delay = at == 0 ? f.stallMs : f.chunkDelayMs;
        if (!f.chunkSizes.empty()) {
            const int wanted = f.chunkSizes[chunk % f.chunkSizes.size()];
            size = std::min<std::size_t>(size, static_cast<std::size_t>(std::max(wanted, 1)));
        } else if (f.randomPieceMax > 0) {
            // A sender writing in pieces of random size, with random pauses between them.
            const auto draw = mix(options.field.seed, 0x9ECE, ++faultDraws_);
            size = std::min<std::size_t>(size,
                                         1 + draw % static_cast<std::uint64_t>(f.randomPieceMax));
            if (f.randomPauseMs > 0)
                delay += static_cast<int>((draw >> 32) %
                                          static_cast<std::uint64_t>(f.randomPauseMs + 1));
        }
        delivery.pieces.push_back({delay, Bytes(wire.begin() + at, wire.begin() + at + size)});
        at += size;
        ++chunk;
    }
    if (delivery.pieces.empty() && f.stallMs > 0) delivery.pieces.push_back({f.stallMs, {}});
    return delivery;
}

void ReaderCore::logCommand(const Context& context, std::span<const std::uint8_t> frame) {
    // Request data with every password byte hidden.
    std::string data;
    const auto bytes = context.in.all();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bool secret = false;
        for (const auto& [from, to] : context.in.secrets())
            secret = secret || (i >= from && i < to);
        data += secret ? std::string("**") : hex(std::span(bytes).subspan(i, 1));
    }
    std::string statuses;
    for (const OutFrame& out : context.frames)
        if (out.bytes.size() > out.offset + 3 && statuses.size() < 40)
            statuses.append(statuses.empty() ? "" : ",")
                .append(hex(std::span(out.bytes).subspan(out.offset + 3, 1)));
    char head[64];
    std::snprintf(head, sizeof head, "[reader %02X] %02X->%02X ", address(), frame[1], frame[2]);
    std::string line = std::string(head) + context.name;
    if (!data.empty()) line += " data=" + data;
    if (!context.note.empty()) line += " " + context.note;
    line += " -> " + std::to_string(context.frames.size()) + " frame(s)";
    if (!statuses.empty()) line += " status " + statuses;
    options.log(line);
}

}  // namespace varnel::sim
