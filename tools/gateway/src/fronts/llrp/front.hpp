// The LLRP front: every reader of the gateway an LLRP 1.0.1 reader on a TCP port of its own.
// One thread serves every port; one client at a time controls a reader (a second is told so
// and closed), and its session drives the reader only through the gateway's command layer.
// LLRP authenticates nobody: off loopback the configuration lists the client addresses allowed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/config.hpp"
#include "commands/commands.hpp"
#include "readers/tag_events.hpp"
#include "serve/snapshot.hpp"

struct ssl_ctx_st;

namespace varneld::llrp {

// What the front asks of the gateway; the gateway implements it.
class LlrpHost {
  public:
    virtual ~LlrpHost() = default;
    // A reader command through the one command layer, without waiting: request.answered runs
    // once, on whichever thread answers (the reader's, or the caller's for a refusal).
    virtual void submitReaderCommand(std::string_view reader, CommandRequest request) = 0;
};

class LlrpFront {
  public:
    LlrpFront(LlrpConfig config, std::vector<ReaderConfig> readers, LlrpHost& host);
    ~LlrpFront();
    LlrpFront(const LlrpFront&) = delete;
    LlrpFront& operator=(const LlrpFront&) = delete;

    // Binds every reader's port: std::runtime_error, naming the reader and port, when one fails.
    void start();
    // Tells each client the connection closes, and closes it.
    void stop();

    // A round's events, on the reader's thread.
    void observe(const std::string& reader, std::span<const TagEvent> events);
    // Whether a client controls the reader now.
    bool controlled(std::string_view reader) const;
    std::vector<LlrpController> controllers() const;

  private:
    struct Connection;
    struct Face;
    void run();
    void wake();
    void accept(Face& face);
    void readFrom(Connection& connection);
    void writeTo(Connection& connection);
    void drop(Connection& connection, const char* why);
    bool tlsHolds(const Connection& connection) const;
    void post(std::function<void()> work);

    const LlrpConfig config_;
    LlrpHost& host_;
    // LLRP over TLS: the server's context, when cert_file and key_file are set.
    std::unique_ptr<ssl_ctx_st, void (*)(ssl_ctx_st*)> tls_{nullptr, nullptr};
    std::vector<std::unique_ptr<Face>> faces_;
    std::vector<std::unique_ptr<Connection>> connections_;  // the front's thread's own
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;

    mutable std::mutex mutex_;  // what other threads hand in, and the controllers' figures
    std::vector<std::function<void()>> posted_;
};

}  // namespace varneld::llrp
