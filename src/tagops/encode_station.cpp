// The encode station: one new EPC onto exactly one tag, verified by reading it back. Every step
// is one of the library's own tag-access exports in mask mode on the TID bank, so the reader's
// Select narrows the field to the tag with that TID; only the census of the only-tag mode is an
// inventory.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "core/export.hpp"
#include "varnel.h"

namespace {

constexpr int maxRetries = 10;
constexpr int maxEpcBytes = 62;
constexpr int maxTidBytes = 30;
constexpr unsigned char epcBank = 1, tidBank = 2;
constexpr unsigned char pcWord = 1, epcWord = 2;
constexpr unsigned char censusTidWords = 6;
constexpr unsigned char lockEpcBank = 2, lockSecured = 2;  // Lock_G2's target and action
constexpr int censusListBytes = 65536;
constexpr int statusNoTag = VARNEL_STATUS_NO_TAG;
constexpr int statusTagError = VARNEL_STATUS_TAG_ERROR;

struct Station {
    unsigned char* address;
    int handle;
    unsigned char password[4]{};
    unsigned char tid[maxTidBytes]{};
    int tidBytes = 0;
    VarnelEncodeReport& report;

    unsigned char maskAdr[2]{};
    unsigned char maskLen() const { return static_cast<unsigned char>(tidBytes * 8); }

    // Records the failure of a step; true when the step succeeded.
    bool step(int result, int errorCode) {
        if (result == VARNEL_RESULT_OK) return true;
        report.result = result;
        report.tagError = result == statusTagError ? errorCode : -1;
        return false;
    }

    int read(unsigned char wordPtr, unsigned char words, unsigned char* data) {
        int errorCode = -1;
        const int result = ReadData_G2(address, nullptr, 0xFF, epcBank, wordPtr, words, password,
                                       tidBank, maskAdr, maskLen(), tid, data, &errorCode, handle);
        step(result, errorCode);
        return result;
    }

    int write(const unsigned char* words, unsigned char count) {
        int errorCode = -1;
        std::array<unsigned char, 2 + maxEpcBytes> data{};
        std::memcpy(data.data(), words, static_cast<std::size_t>(count) * 2);
        const int result =
            WriteData_G2(address, nullptr, count, 0xFF, epcBank, pcWord, data.data(), password,
                         tidBank, maskAdr, maskLen(), tid, &errorCode, handle);
        step(result, errorCode);
        return result;
    }

    int lock() {
        int errorCode = -1;
        const int result = Lock_G2(address, nullptr, 0xFF, lockEpcBank, lockSecured, password,
                                   tidBank, maskAdr, maskLen(), tid, &errorCode, handle);
        step(result, errorCode);
        return result;
    }

    // The only tag in the field: every TID that answers one inventory round. Records in the
    // list: length byte, the EPC and the TID words, the RSSI byte.
    int census() {
        std::vector<unsigned char> list(censusListBytes);
        unsigned char noMask[2]{}, antenna = 0;
        int totalLength = 0, tagCount = 0;
        const int result =
            Inventory_G2(address, 4, 0, 0, noMask, 0, noMask, 0, 0, censusTidWords, 1, 0, 0, 0, 0,
                         list.data(), &antenna, &totalLength, &tagCount, handle);
        if (result == statusNoTag) return VARNEL_RESULT_OK;
        if (result != VARNEL_STATUS_INVENTORY_DONE && result != VARNEL_STATUS_SCAN_TIME_OVER) {
            step(result, -1);
            return result;
        }
        constexpr std::size_t tidLength = censusTidWords * 2;
        std::vector<std::array<unsigned char, tidLength>> tids;
        // The list may start with the 6 statistics bytes: the records then fit from there.
        const auto collect = [&](std::size_t at) {
            tids.clear();
            int records = 0;
            const auto end = static_cast<std::size_t>(std::clamp(totalLength, 0, censusListBytes));
            while (at < end) {
                const std::size_t length = list[at] & 0x7F;
                if (length < tidLength || at + 2 + length > end) return false;
                std::array<unsigned char, tidLength> one{};
                std::memcpy(one.data(), &list[at + 1 + length - tidLength], tidLength);
                if (std::find(tids.begin(), tids.end(), one) == tids.end()) tids.push_back(one);
                at += 2 + length;
                ++records;
            }
            return records == tagCount;
        };
        if (!collect(0) && !collect(6)) {
            step(VARNEL_RESPONSE_MISMATCH, -1);
            return VARNEL_RESPONSE_MISMATCH;
        }
        report.tagsSeen = static_cast<int>(tids.size());
        if (tids.size() == 1) {
            std::memcpy(tid, tids[0].data(), tidLength);
            tidBytes = static_cast<int>(tidLength);
        }
        return VARNEL_RESULT_OK;
    }
};

bool validRequest(const VarnelEncodeRequest& r) {
    if (r.size < sizeof(VarnelEncodeRequest) || !r.epc || r.epcBytes < 2 ||
        r.epcBytes > maxEpcBytes || r.epcBytes % 2 || r.retries < 0 || r.retries > maxRetries)
        return false;
    if (r.lastTid ? r.lastTidBytes < 2 || r.lastTidBytes > maxTidBytes : r.lastTidBytes != 0)
        return false;
    if (!r.tid) return r.tidBytes == 0;
    return r.tidBytes >= 4 && r.tidBytes <= maxTidBytes && r.tidBytes % 2 == 0;
}

int encode(unsigned char* address, const VarnelEncodeRequest& request, VarnelEncodeReport& report,
           int handle) {
    Station station{address, handle, {}, {}, 0, report};
    if (request.password) std::memcpy(station.password, request.password, 4);
    report.outcome = VARNEL_ENCODE_NO_TAG;
    if (request.tid) {
        std::memcpy(station.tid, request.tid, static_cast<std::size_t>(request.tidBytes));
        station.tidBytes = request.tidBytes;
    } else {
        int callbackMode = 0;
        const int held = varnel::withConnection(handle, [&](varnel::ReaderConnection& c) {
            callbackMode = c.callbackMode;
            return VARNEL_RESULT_OK;
        });
        if (held != VARNEL_RESULT_OK) return held;
        if (callbackMode != 0) return VARNEL_PARAMETER_ERROR;
        if (station.census() != VARNEL_RESULT_OK) return VARNEL_ENCODE_INCOMPLETE;
        if (report.tagsSeen > 1) report.outcome = VARNEL_ENCODE_SEVERAL_TAGS;
        if (report.tagsSeen != 1) return VARNEL_ENCODE_INCOMPLETE;
        const auto lastBytes = static_cast<std::size_t>(request.lastTidBytes);
        if (request.lastTid && lastBytes <= static_cast<std::size_t>(station.tidBytes) &&
            std::memcmp(request.lastTid, station.tid, lastBytes) == 0) {
            std::memcpy(report.tid, station.tid, static_cast<std::size_t>(station.tidBytes));
            report.tidBytes = station.tidBytes;
            return VARNEL_ENCODE_INCOMPLETE;  // the tag written last is still there
        }
    }
    std::memcpy(report.tid, station.tid, static_cast<std::size_t>(station.tidBytes));
    report.tidBytes = station.tidBytes;

    // The tag's PC and EPC as they are.
    unsigned char pc[2]{};
    const int found = station.read(pcWord, 1, pc);
    if (found != VARNEL_RESULT_OK) {
        if (found != statusNoTag) report.outcome = VARNEL_ENCODE_NOT_WRITTEN;
        return VARNEL_ENCODE_INCOMPLETE;
    }
    if (request.tid) report.tagsSeen = 1;
    const int oldWords = std::min(pc[0] >> 3, maxEpcBytes / 2);
    if (oldWords > 0 && station.read(epcWord, static_cast<unsigned char>(oldWords),
                                     report.oldEpc) == VARNEL_RESULT_OK)
        report.oldEpcBytes = oldWords * 2;

    // PC word first: the new length in its top five bits, the other bits as they were.
    const int words = request.epcBytes / 2;
    std::array<unsigned char, 2 + maxEpcBytes> image{};
    image[0] = static_cast<unsigned char>((words << 3) | (pc[0] & 0x07));
    image[1] = pc[1];
    std::memcpy(&image[2], request.epc, static_cast<std::size_t>(request.epcBytes));
    const auto count = static_cast<unsigned char>(1 + words);

    report.outcome = VARNEL_ENCODE_NOT_WRITTEN;
    bool written = false;
    for (int attempt = 0; attempt <= request.retries; ++attempt) {
        ++report.attempts;
        if (station.write(image.data(), count) != VARNEL_RESULT_OK) continue;
        written = true;
        std::array<unsigned char, 2 + maxEpcBytes> back{};
        if (station.read(pcWord, count, back.data()) != VARNEL_RESULT_OK) continue;
        report.readBackBytes = std::min((back[0] >> 3) * 2, maxEpcBytes);
        std::memcpy(report.readBack, &back[2], static_cast<std::size_t>(words) * 2);
        if (std::memcmp(back.data(), image.data(), static_cast<std::size_t>(count) * 2) == 0) {
            report.outcome = VARNEL_ENCODE_VERIFIED;
            report.result = VARNEL_RESULT_OK;
            report.tagError = -1;
            break;
        }
        report.result = VARNEL_RESULT_OK;
        report.tagError = -1;
    }
    if (report.outcome != VARNEL_ENCODE_VERIFIED) {
        if (written) report.outcome = VARNEL_ENCODE_READ_BACK_DIFFERS;
        return VARNEL_ENCODE_INCOMPLETE;
    }
    if (request.lock && station.lock() != VARNEL_RESULT_OK) {
        report.outcome = VARNEL_ENCODE_LOCK_FAILED;
        return VARNEL_ENCODE_INCOMPLETE;
    }
    return VARNEL_RESULT_OK;
}

}  // namespace

extern "C" VARNEL_API int VarnelEncodeTag(unsigned char* address,
                                          const VarnelEncodeRequest* request,
                                          VarnelEncodeReport* report, int handle) {
    if (!address || !request || !report || report->size < sizeof(VarnelEncodeReport) ||
        !validRequest(*request))
        return VARNEL_PARAMETER_ERROR;
    VarnelEncodeReport full{};
    full.size = sizeof full;
    full.tagError = -1;
    const int result = encode(address, *request, full, handle);
    std::memcpy(static_cast<void*>(report), &full, sizeof full);
    return result;
}
