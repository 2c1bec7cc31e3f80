// Command 0x21: the open handshake and GetReaderInformation share the same frame and answer.
#include "core/exchange.hpp"
#include "core/export.hpp"
#include "core/handshake.hpp"
#include "core/transport/operations.hpp"

namespace varnel {
namespace {

constexpr std::uint8_t readerInformationCommand = 0x21;
constexpr std::size_t scanTimeByte = 7;

void learnFromAnswer(ReaderConnection& c, const Response& answer) {
    c.lastAddress = answer.adr();
    c.scanTime = answer.data(scanTimeByte);
}

}  // namespace

int openHandshake(ReaderConnection& c, unsigned char* address) {
    Request request(c, address, readerInformationCommand);
    if (!exchange(c, request, {.receive = Receive::Matched}).succeeded()) {
        closeTransport(c);
        return CommError;
    }
    const Response answer(c);
    learnFromAnswer(c, answer);
    answer.writeAddress(address);
    c.isOpen = 1;
    return ResultOk;
}

}  // namespace varnel

using namespace varnel;

extern "C" VARNEL_API int GetReaderInformation(unsigned char* address, unsigned char* infoWord,
                                               unsigned char* infoByte2, unsigned char* infoByte3,
                                               unsigned char* infoByte4, unsigned char* infoByte5,
                                               unsigned char* infoByte6, unsigned char* inventoryScanTime,
                                               unsigned char* infoByte8, unsigned char* infoByte9,
                                               unsigned char* infoByte10, unsigned char* infoByte11, int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        Request request(c, address, readerInformationCommand);
        request.outputs(infoWord, infoByte2, infoByte3, infoByte4, infoByte5, infoByte6,
                        inventoryScanTime, infoByte8, infoByte9, infoByte10, infoByte11);
        const Outcome outcome = exchange(c, request, {.receive = Receive::Matched});
        if (!outcome.succeeded()) return outcome.result();
        const Response answer(c);
        learnFromAnswer(c, answer);
        answer.writeAddress(address);
        unsigned char* const outputs[] = {infoWord,  infoWord + 1, infoByte2, infoByte3,
                                          infoByte4, infoByte5,    infoByte6, inventoryScanTime,
                                          infoByte8, infoByte9,    infoByte10, infoByte11};
        for (std::size_t i = 0; i < std::size(outputs); ++i) *outputs[i] = answer.data(i);
        return ResultOk;
    });
}
