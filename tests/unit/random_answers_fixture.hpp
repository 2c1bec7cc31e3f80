// Random reader answers for a representative export of every family: the table of calls, the
// output buffers with guard bytes around what each export may write, the kinds of random
// stream, and one run of a call against a stream on the scripted transport. Shared by the
// randomized unit test and the fuzz target.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "scripted_transport.hpp"
#include "varnel.h"

namespace varnel::testing::random_answers {

// Output buffers, each inside guard bytes of a fill pattern. A region may also carry a bound on
// how far into it the export may write, known only after the call (a count it wrote).
class Outputs {
  public:
    static constexpr std::size_t guard = 4096;
    static constexpr std::uint8_t fill = 0xA5;

    unsigned char* bytes(std::size_t size) {
        regions_.push_back(Region{std::vector<std::uint8_t>(size + 2 * guard, fill), size});
        return regions_.back().data();
    }
    int* integer() { return reinterpret_cast<int*>(bytes(sizeof(int))); }
    // The address byte: an input (the Adr sent) that some exports overwrite.
    unsigned char* address(unsigned char value = 0x00) {
        unsigned char* a = bytes(1);
        *a = value;
        return a;
    }

    // The export writes at most *count bytes of `region` (a negative or untouched count: none).
    void within(const unsigned char* region, const int* count) {
        find(region).limit = [count] { return static_cast<std::size_t>(std::max(*count, 0)); };
    }
    void within(const unsigned char* region, const unsigned char* count) {
        find(region).limit = [count] { return static_cast<std::size_t>(*count); };
    }

    // A buffer of `room` bytes and the count of what the export says it wrote there.
    struct Counted {
        unsigned char* data;
        int* count;
    };
    Counted counted(std::size_t room) {
        const Counted c{bytes(room), integer()};
        within(c.data, c.count);
        return c;
    }

    // What each region holds after the call, for comparing two calls.
    std::vector<std::vector<std::uint8_t>> contents() const {
        std::vector<std::vector<std::uint8_t>> all;
        for (const Region& r : regions_) {
            const auto body = r.storage.begin() + static_cast<std::ptrdiff_t>(guard);
            all.emplace_back(body, body + static_cast<std::ptrdiff_t>(r.size));
        }
        return all;
    }

    // Empty when every guard is intact and every bounded region was written within its bound.
    // (Compared a block at a time: the fuzz target checks 64 KiB regions on every run.)
    std::string check() const {
        static const std::vector<std::uint8_t> untouched(guard, fill);
        for (std::size_t i = 0; i < regions_.size(); ++i) {
            const Region& r = regions_[i];
            const auto& s = r.storage;
            if (std::memcmp(s.data(), untouched.data(), guard) != 0) {
                return "output " + std::to_string(i) + ": written before its start";
            }
            if (std::memcmp(s.data() + guard + r.size, untouched.data(), guard) != 0) {
                return "output " + std::to_string(i) + " (" + std::to_string(r.size) +
                       " bytes): written past its end";
            }
            if (r.limit) {
                const std::size_t limit = r.limit();
                // The written extent: the last byte of the region that is not the fill.
                const std::uint8_t* body = s.data() + guard;
                std::size_t extent = r.size;
                while (extent >= guard &&
                       std::memcmp(body + extent - guard, untouched.data(), guard) == 0)
                    extent -= guard;
                while (extent > 0 && body[extent - 1] == fill) --extent;
                if (extent > limit) {
                    return "output " + std::to_string(i) + ": " + std::to_string(extent) +
                           " bytes written, count says " + std::to_string(limit);
                }
            }
        }
        return {};
    }

  private:
    struct Region {
        std::vector<std::uint8_t> storage;
        std::size_t size;
        std::function<std::size_t()> limit{};
        unsigned char* data() { return storage.data() + guard; }
    };
    Region& find(const unsigned char* region) {
        for (Region& r : regions_) {
            if (r.data() == region) return r;
        }
        return regions_.front();  // only reached by a mistake in a table entry
    }
    std::deque<Region> regions_;
};

// Inputs the exports read: masks, passwords, EPCs, parameter blocks.
inline unsigned char inputBytes[64] = {0x30, 0x00, 0xE2, 0x00, 0x01, 0x02, 0x03, 0x04,
                                       0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
inline unsigned char* const in = inputBytes;
inline unsigned char readLength256[2] = {0x01, 0x00};

// Room for what a multi-frame collection may return: one work buffer and the statistics bytes.
inline constexpr std::size_t collectedRoom = 65536 + 6;
inline constexpr std::size_t workRoom = 65536;
inline constexpr std::size_t frameDataRoom = 250;  // data bytes of the longest ResponseFrame

struct InventoryOut {
    unsigned char* list;
    unsigned char* antenna;
    int* total;
    int* count;
};
inline InventoryOut inventoryOutputs(Outputs& o) {
    InventoryOut out{o.bytes(collectedRoom), o.bytes(1), o.integer(), o.integer()};
    o.within(out.list, out.total);
    return out;
}

enum class Reach {
    Command,  // a command on an open connection
    Sweep,    // the same, frames prefixed with the sweep marker 0xA0
    Open,     // an open export with its handshake
};
inline constexpr int serialKind = 1 << SerialTransport;
inline constexpr int tcpKind = 1 << TcpTransport;
inline constexpr int usbKind = 1 << UsbTransport;
inline constexpr int everyKind = serialKind | tcpKind | usbKind;

struct Case {
    const char* name;
    std::uint8_t command;  // reCmd of its answer frames
    int kinds;
    int (*call)(Outputs& o, int handle);
    Reach reach = Reach::Command;
    std::size_t typicalData = 0;  // the data count its answer has, where a receive insists on it
};

// clang-format off
inline const std::vector<Case>& cases() {
    static const std::vector<Case> table{
        {"OpenComPort", 0x21, serialKind, [](Outputs& o, int) {
            int* h = o.integer();
            const int r = OpenComPort(1, o.address(), 5, h);
            if (r == 0) CloseSpecComPort(*h);
            return r;
        }, Reach::Open, 12},
        {"OpenNetPort", 0x21, tcpKind, [](Outputs& o, int) {
            int* h = o.integer();
            const int r = OpenNetPort(6000, "10.0.0.1", o.address(), h);
            if (r == 0) CloseNetPort(*h);
            return r;
        }, Reach::Open, 12},
        {"OpenUSBPort", 0x21, usbKind, [](Outputs& o, int) {
            int* h = o.integer();
            const int r = OpenUSBPort(o.address(), h);
            if (r == 0) CloseUSBPort(*h);
            return r;
        }, Reach::Open, 12},
        {"GetReaderInformation", 0x21, everyKind, [](Outputs& o, int h) {
            return GetReaderInformation(o.address(), o.bytes(2), o.bytes(1), o.bytes(1), o.bytes(1),
                                        o.bytes(1), o.bytes(1), o.bytes(1), o.bytes(1), o.bytes(1),
                                        o.bytes(1), o.bytes(1), h);
        }, Reach::Command, 12},
        {"Inventory_G2", 0x01, everyKind, [](Outputs& o, int h) {
            const InventoryOut v = inventoryOutputs(o);
            return Inventory_G2(o.address(), 4, 0, 1, in, 0, in, 0, 0, 0, 0, 0, 0, 0, 0, v.list,
                                v.antenna, v.total, v.count, h);
        }},
        {"InventoryMix_G2", 0x19, everyKind, [](Outputs& o, int h) {
            const InventoryOut v = inventoryOutputs(o);
            return InventoryMix_G2(o.address(), 4, 0, 1, in, 0, in, 0, 2, in, 4, in, 0, 0, 0, 0,
                                   v.list, v.antenna, v.total, v.count, h);
        }},
        {"InventoryExtMix_G2", 0x20, everyKind, [](Outputs& o, int h) {
            const InventoryOut v = inventoryOutputs(o);
            return InventoryExtMix_G2(o.address(), 4, 0, 2, in, 1, in, 0, in, 0, in, 0, 0, 0, 0,
                                      v.list, v.antenna, v.total, v.count, h);
        }},
        {"ReadBuffer_G2", 0x72, everyKind, [](Outputs& o, int h) {
            const auto [data, total] = o.counted(workRoom);
            return ReadBuffer_G2(o.address(), total, o.integer(), data, h);
        }},
        {"GetTagBufferInfo", 0x43, everyKind, [](Outputs& o, int h) {
            const auto [data, length] = o.counted(workRoom);
            return GetTagBufferInfo(o.address(), data, length, h);
        }},
        {"InventoryMultiple_6B", 0x51, everyKind, [](Outputs& o, int h) {
            return InventoryMultiple_6B(o.address(), 0, 0, 0xFF, in, o.bytes(1),
                                        o.bytes(frameDataRoom - 2), o.integer(), h);
        }},
        {"Fast_switch_ant_inventory", 0x1C, serialKind | tcpKind, [](Outputs& o, int h) {
            return Fast_switch_ant_inventory(o.address(), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, h);
        }, Reach::Sweep},
        {"Find_epc_by_list", 0xE7, everyKind, [](Outputs& o, int h) {
            const auto [data, total] = o.counted(workRoom);
            return Find_epc_by_list(o.address(), 0, 0x1234, o.integer(), data, total, h);
        }},
        {"Inventory_Temperature", 0x17, everyKind, [](Outputs& o, int h) {
            const InventoryOut v = inventoryOutputs(o);
            return Inventory_Temperature(o.address(), 2, in, 1, 2, 3, 4, 0, 0, 0, 0, v.list,
                                         v.antenna, v.total, v.count, h);
        }},
        {"Inventory_Temperature_ltu32", 0xB0, everyKind, [](Outputs& o, int h) {
            const InventoryOut v = inventoryOutputs(o);
            return Inventory_Temperature_ltu32(o.address(), 2, in, 1, 2, 3, 4, 0, 0, 0, 0, v.list,
                                               v.antenna, v.total, v.count, h);
        }},
        {"Inventory_Temperature_Ast010", 0xB1, everyKind, [](Outputs& o, int h) {
            const InventoryOut v = inventoryOutputs(o);
            return Inventory_Temperature_Ast010(o.address(), 4, 0, 1, in, 0, in, 0, 0, 0, 0, 0,
                                                v.list, v.antenna, v.total, v.count, h);
        }},
        {"ReadData_G2", 0x02, everyKind, [](Outputs& o, int h) {
            return ReadData_G2(o.address(), in, 6, 3, 0, 8, in, 1, in, 0, in,
                               o.bytes(frameDataRoom), o.integer(), h);
        }},
        {"ReadData_6B", 0x52, everyKind, [](Outputs& o, int h) {
            return ReadData_6B(o.address(), in, 0, 16, o.bytes(16), o.integer(), h);
        }},
        {"Fd_ReadMemory", 0xC3, everyKind, [](Outputs& o, int h) {
            return Fd_ReadMemory(o.address(), in, 6, in, 32, in, 0, in, 1, in, 0, in, o.bytes(32),
                                 o.integer(), h);
        }},
        {"Fd_ExtReadMemory", 0xCB, everyKind, [](Outputs& o, int h) {
            return Fd_ExtReadMemory(o.address(), in, 6, in, readLength256, in, 0, in, 1, in, 0,
                                    in, o.bytes(256), o.integer(), o.integer(), h);
        }},
        {"GetEMTmpData", 0x86, everyKind, [](Outputs& o, int h) {
            // leadData: its length byte and the lead block, the longest reply less the two words.
            return GetEMTmpData(o.address(), in, 6, 1, 0, in, 1, in, 0, in, o.bytes(1 + frameDataRoom - 8),
                                o.integer(), o.integer(), o.integer(), h);
        }},
        {"QueryAndIdentify", 0x80, everyKind, [](Outputs& o, int h) {
            unsigned char* idLen = o.bytes(1);
            unsigned char* idData = o.bytes(255);
            o.within(idData, idLen);
            return QueryAndIdentify(o.address(), in, 6, idLen, idData, o.bytes(1), o.bytes(2),
                                    o.bytes(12), h);
        }},
        {"GetSPI", 0x87, everyKind, [](Outputs& o, int h) {
            return GetSPI(o.address(), in, 6, 2, 7, 1, 2, 3, in, in, 1, in, 0, in, o.bytes(7),
                          o.integer(), h);
        }},
        {"GetSystemParameter", 0x36, everyKind, [](Outputs& o, int h) {
            return GetSystemParameter(o.address(), o.bytes(1), o.bytes(1), o.bytes(1), o.bytes(1),
                                      o.bytes(1), o.bytes(1), o.bytes(1), o.bytes(2), o.bytes(1),
                                      o.bytes(32), o.bytes(1), o.bytes(1), o.bytes(1), h);
        }, Reach::Command, 45},
        {"GetCustomRegion", 0x9E, everyKind, [](Outputs& o, int h) {
            return GetCustomRegion(o.address(), o.bytes(1), o.bytes(1), o.bytes(3), h);
        }, Reach::Command, 6},
        {"SearchWIFI", 0xE6, everyKind, [](Outputs& o, int h) {
            const auto [list, length] = o.counted(60000);
            return SearchWIFI(o.address(), list, length, o.integer(), h);
        }},
        {"GetAntennaPower", 0x94, everyKind, [](Outputs& o, int h) {
            const auto [powers, count] = o.counted(frameDataRoom);
            return GetAntennaPower(o.address(), powers, count, h);
        }},
        {"TransparentCMD", 0x4E, everyKind, [](Outputs& o, int h) {
            unsigned char* length = o.bytes(1);
            unsigned char* reply = o.bytes(frameDataRoom);
            o.within(reply, length);
            return TransparentCMD(o.address(), 1, 4, in, length, reply, h);
        }},
        {"ChangeATMode", 0x4D, everyKind, [](Outputs& o, int h) {
            return ChangeATMode(o.address(), 1, h);
        }},
        {"GetRfidTagData", 0x00, everyKind, [](Outputs& o, int h) {
            const auto [buffer, count] = o.counted(workRoom);
            return GetRfidTagData(o.address(), buffer, count, h);
        }},
        {"ReadActiveModeData", 0x00, everyKind, [](Outputs& o, int h) {
            const auto [buffer, count] = o.counted(workRoom);
            return ReadActiveModeData(buffer, count, h);
        }},
        {"StartRead", 0x50, everyKind, [](Outputs& o, int h) {
            return StartRead(o.address(), 1, h);
        }},
        {"StopRead", 0x51, everyKind, [](Outputs& o, int h) {
            return StopRead(o.address(), h);
        }, Reach::Command, 0},
        {"InventoryBuffer_G2", 0x18, everyKind, [](Outputs& o, int h) {
            return InventoryBuffer_G2(o.address(), 4, 0, 1, in, 0, in, 0, 0, 0, 0, 0, 0, 0, 0,
                                      o.integer(), o.integer(), h);
        }, Reach::Command, 4},
        {"GetBufferCnt_G2", 0x74, everyKind, [](Outputs& o, int h) {
            return GetBufferCnt_G2(o.address(), o.integer(), h);
        }, Reach::Command, 2},
    };
    return table;
}
// clang-format on

enum class Stream { Noise, Frames, AbsurdCounts, Cut, Flood };
inline constexpr Stream streams[] = {Stream::Noise, Stream::Frames, Stream::AbsurdCounts,
                                     Stream::Cut, Stream::Flood};
inline const char* streamName(Stream s) {
    constexpr const char* names[] = {"noise", "frames", "absurd counts", "cut", "flood"};
    return names[static_cast<int>(s)];
}

// Random answers to one command: frames with the right Len, CRC, Adr and reCmd whose Status,
// length and data are random, with or without absurd counts, cut short, or flooding.
class AnswerMaker {
  public:
    AnswerMaker(std::uint32_t seed, const Case& c, Stream kind)
        : rng_(seed), case_(c), kind_(kind) {}

    // Chunks of the answer, each with its delay after the previous one.
    std::vector<std::pair<std::uint32_t, Bytes>> chunks() {
        Bytes all = stream();
        std::vector<std::pair<std::uint32_t, Bytes>> out;
        for (std::size_t at = 0; at < all.size();) {
            const std::size_t n =
                std::min(all.size() - at, 1 + below(kind_ == Stream::Flood ? 20000 : 300));
            out.emplace_back(below(30), Bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                                              all.begin() + static_cast<std::ptrdiff_t>(at + n)));
            at += n;
        }
        return out;
    }

  private:
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
    std::uint8_t byte() { return static_cast<std::uint8_t>(rng_()); }

    Bytes stream() {
        Bytes s;
        switch (kind_) {
            case Stream::Noise:
                for (std::size_t n = below(600); n > 0; --n) s.push_back(byte());
                break;
            case Stream::Frames:
            case Stream::AbsurdCounts:
                for (std::size_t n = 1 + below(4); n > 0; --n)
                    append(s, frame(kind_ == Stream::AbsurdCounts));
                break;
            case Stream::Cut: {
                for (std::size_t n = 1 + below(3); n > 0; --n) append(s, frame(below(2) == 0));
                s.resize(below(s.size()));
                if (below(2) == 0) append(s, frame(false));
                break;
            }
            case Stream::Flood:
                while (s.size() <= 66000) {
                    if (below(4) == 0) {
                        for (std::size_t n = below(2000); n > 0; --n) s.push_back(byte());
                    } else {
                        append(s, frame(below(2) == 0, 0x03));
                    }
                }
                if (below(2) == 0) append(s, frame(false));
                break;
        }
        return s;
    }

    static void append(Bytes& to, const Bytes& bytes) {
        to.insert(to.end(), bytes.begin(), bytes.end());
    }

    Bytes frame(bool absurd, int status = -1) {
        constexpr std::uint8_t statuses[] = {0x00, 0x01, 0x02, 0x03, 0x26, 0xFC, 0xFB, 0xFE, 0xF8};
        const std::uint8_t s = status >= 0     ? static_cast<std::uint8_t>(status)
                               : below(5) == 0 ? byte()
                                               : statuses[below(std::size(statuses))];
        const std::size_t pick = below(3);
        Bytes data(pick == 0                             ? below(frameDataRoom + 1)
                   : pick == 1 && case_.typicalData != 0 ? case_.typicalData
                                                         : below(24));
        // Absurd counts: record counts of 255, length bytes of 0xFF and n fields running past
        // the end, wherever the parser looks for them.
        constexpr std::uint8_t absurdValues[] = {0xFF, 0xFF, 0xFF, 0x00, 0x7F, 0x80, 0xFE, 0x40};
        for (std::uint8_t& b : data)
            b = absurd && below(3) != 0 ? absurdValues[below(std::size(absurdValues))] : byte();
        const std::uint8_t adr = below(8) == 0 ? byte() : 0x00;
        const std::uint8_t command = below(16) == 0 ? byte() : case_.command;
        Bytes f = responseFrame(adr, command, s, data);
        if (case_.reach == Reach::Sweep) f.insert(f.begin(), 0xA0);
        return f;
    }

    std::mt19937 rng_;
    const Case& case_;
    Stream kind_;
};

// Hands every TagReport a check that its text stayed within the record's bytes.
inline std::string& reportFault() {
    static std::string fault;
    return fault;
}
inline void checkReport(TagReport* report, int kind) {
    const std::size_t n = std::strlen(report->epcText);
    if (n > 510 || n % 2 != 0 || (kind != 1 && kind != 2)) reportFault() = "bad TagReport";
}

// The longest any call may take in virtual time: its longest time-out (60 s) and the spread of
// the chunks after the send.
inline constexpr std::uint32_t longestCallMs = 90000;

// One call against random answers (`answers` gives the chunks for each frame sent; `link`
// shapes the channel: failing reads, a peer that closes or resets). Empty when the call
// returned a valid result in time and wrote only where it may.
inline std::string runCase(
    VirtualClock& clock, const Case& c, TransportKind kind,
    const std::function<std::vector<std::pair<std::uint32_t, Bytes>>()>& answers,
    int callbackMode = -1, const std::function<void(Script&)>& link = {}) {
    const auto respond = [&answers](const Bytes&, Script& script) {
        std::uint32_t delay = 1;
        for (auto& [gap, bytes] : answers()) {
            delay += gap;
            script.afterSend(delay, std::move(bytes));
        }
    };
    Outputs outputs;
    reportFault().clear();
    const std::uint32_t began = clock.now();
    int result;
    if (c.reach == Reach::Open) {
        ScriptedFactory factory(clock);
        const std::shared_ptr<Script> script = kind == SerialTransport ? factory.nextSerial()
                                               : kind == TcpTransport  ? factory.nextTcp()
                                                                       : factory.nextUsb();
        script->responder = respond;
        if (link) link(*script);
        result = c.call(outputs, -1);
    } else {
        const std::unique_ptr<TestConnection> test = installTestConnection(clock, kind);
        test->script->responder = respond;
        if (link) link(*test->script);
        if (callbackMode >= 0) InitRFIDCallBack(checkReport, callbackMode, test->handle);
        result = c.call(outputs, test->handle);
    }
    const std::uint32_t took = clock.now() - began;
    if (result < VARNEL_USB_IO_ERROR || result > 0xFF) return "result " + std::to_string(result);
    if (took > longestCallMs) return "took " + std::to_string(took) + " ms";
    if (!reportFault().empty()) return reportFault();
    return outputs.check();
}

}  // namespace varnel::testing::random_answers
