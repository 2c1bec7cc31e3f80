// Opens a reader over TCP and prints its information. With no arguments it first starts a small
// fake reader on loopback, so it runs without hardware:
//   local_reader_info                 # against the built-in fake reader
//   local_reader_info 192.168.1.190 6000
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fake_reader.hpp"
#include "varnel.h"

int main(int argc, char** argv) {
    std::unique_ptr<varnel::testing::FakeReader> fake;
    const char* ip = "127.0.0.1";
    int port = 0;
    if (argc >= 3) {
        ip = argv[1];
        port = std::atoi(argv[2]);
    } else {
        fake = std::make_unique<varnel::testing::FakeReader>();
        port = fake->listenTcp();
        std::printf("fake reader listening on %s:%d\n", ip, port);
    }

    unsigned char address = 0xFF;  // broadcast: whichever reader answers
    int handle = -1;
    int result = OpenNetPort(port, ip, &address, &handle);
    if (result != VARNEL_RESULT_OK) {
        std::fprintf(stderr, "OpenNetPort %s:%d failed: 0x%02X\n", ip, port, result);
        return 1;
    }
    unsigned char word[2], b[11];
    result = GetReaderInformation(&address, word, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7],
                                  &b[8], &b[9], handle);
    if (result != VARNEL_RESULT_OK) {
        std::fprintf(stderr, "GetReaderInformation failed: 0x%02X\n", result);
        CloseNetPort(handle);
        return 1;
    }
    std::printf("library %s, handle %d, reader address 0x%02X\n", VARNEL_VERSION_STRING, handle, address);
    std::printf("information word %02X %02X, scan time %d ms\n", word[0], word[1], b[5] * 100);
    std::printf("information bytes:");
    for (int i = 0; i < 10; ++i) {
        if (i != 5) std::printf(" %02X", b[i]);
    }
    std::printf("\n");
    return CloseNetPort(handle) == VARNEL_RESULT_OK ? 0 : 1;
}
