// varneld: keeps a fleet of readers inventorying and streams their tags to an MQTT broker.
//   varneld --config /etc/varneld/site.toml [--check] [--verbose]
// SIGTERM or SIGINT stops it (flush or keep the queue); SIGHUP rereads the configuration.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/config.hpp"
#include "base/log.hpp"
#include "base/state_directory.hpp"
#include "gateway.hpp"
#include "serve/http_api.hpp"
#include "varnel.h"

int main(int argc, char** argv) {
    // A reload asked for before the gateway runs waits for it rather than ending the process.
    sigset_t reload;
    sigemptyset(&reload);
    sigaddset(&reload, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &reload, nullptr);

    CLI::App app{"varneld: runs a fleet of readers and streams their tags to an MQTT broker"};
    std::string configFile;
    bool check = false;
    bool verbose = false;
    app.add_option("-c,--config", configFile, "the TOML configuration file")->required();
    app.add_flag("--check", check, "check the configuration and exit, without connecting");
    app.add_flag("-v,--verbose", verbose, "log debug lines too");
    app.set_version_flag("--version", std::string("varneld ") + VarnelVersion());
    app.footer(
        "SIGTERM or SIGINT stops it (the queue is flushed or kept); SIGHUP, POST /reload or the\n"
        "reload command reread the configuration without a restart.");
    CLI11_PARSE(app, argc, argv);
    varneld::setVerbose(verbose);

    varneld::GatewayConfig config;
    try {
        config = varneld::loadConfig(configFile);
    } catch (const varneld::ConfigError& e) {
        for (const std::string& error : e.errors())
            std::fprintf(stderr, "varneld: %s\n", error.c_str());
        return 2;
    }
    if (config.fileReadableByOthers)
        varneld::logWarning("{} holds the broker password and others can read it: chmod 600 it",
                            configFile);
    if (const std::string problem = varneld::prepareDirectoryOf(config.queue.path, !check);
        !problem.empty()) {
        std::fprintf(stderr, "varneld: %s: queue.path: %s\n", configFile.c_str(), problem.c_str());
        return 2;
    }
    if (!config.zones.empty()) {
        if (const std::string problem = varneld::prepareDirectoryOf(config.zonesPath, !check);
            !problem.empty()) {
            std::fprintf(stderr, "varneld: %s: zones.path: %s\n", configFile.c_str(),
                         problem.c_str());
            return 2;
        }
    }
    if (check) {
        // Everything the start would refuse, short of taking the port and the queue.
        const std::vector<std::string> problems = varneld::httpProblems(config.http);
        for (const std::string& problem : problems)
            std::fprintf(stderr, "varneld: %s: %s\n", configFile.c_str(), problem.c_str());
        if (!problems.empty()) return 2;
        // A server URL may carry a password: the count only.
        const std::string output =
            config.nats.enabled ? std::to_string(config.nats.servers.size()) + " NATS server(s)"
                                : "broker " + config.mqtt.url;
        const std::string zones =
            config.zones.empty() ? "" : ", " + std::to_string(config.zones.size()) + " zone(s)";
        std::printf("%s: configuration OK: gateway %s, %zu reader(s)%s, %s\n", configFile.c_str(),
                    config.name.c_str(), config.readers.size(), zones.c_str(), output.c_str());
        return 0;
    }

    // Signals are taken by sigwait below; every thread inherits the mask. A write past a file
    // size limit is an error the queue reports, not a signal that kills us.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);  // the start is over
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The start runs beside the signals, so that a stop is heard at any moment of it: a start
    // held up (a reader's open, a file that blocks) is given a moment to end, then left.
    std::unique_ptr<varneld::Gateway> gateway;
    std::exception_ptr startError;
    std::atomic<bool> started{false};
    const pthread_t mainThread = pthread_self();
    std::thread starter([&] {
        try {
            gateway = std::make_unique<varneld::Gateway>(config);
            gateway->start();
        } catch (...) {
            startError = std::current_exception();
        }
        started = true;
        pthread_kill(mainThread, SIGUSR1);
    });
    int received = 0;
    bool reloadAsked = false;
    for (;;) {
        sigwait(&signals, &received);
        if (received == SIGUSR1) {
            // `started` first: what the starter wrote before it is seen after it.
            if (started.load() && startError) break;
            if (std::exchange(reloadAsked, false)) received = SIGHUP;
        }
        if (received == SIGHUP) {
            // A reload asked for before the gateway runs waits for it.
            if (!started) {
                reloadAsked = true;
                continue;
            }
            varneld::logInfo("SIGHUP: reloading {}", configFile);
            gateway->command({.name = "reload"});
        }
        if (received == SIGTERM || received == SIGINT) break;
    }
    if (received != SIGUSR1) {
        varneld::logInfo("{}: stopping", received == SIGTERM ? "SIGTERM" : "SIGINT");
        for (int i = 0; i < 100 && !started; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!started) {
            varneld::logError("stopped while starting: the start did not end within 5 s");
            std::_Exit(1);
        }
    }
    starter.join();
    if (startError) {
        try {
            std::rethrow_exception(startError);
        } catch (const std::exception& e) {
            varneld::logError("{}", e.what());
        }
        return 1;
    }
    try {
        gateway->stop();
    } catch (const std::exception& e) {
        varneld::logError("{}", e.what());
        return 1;
    }
    return 0;
}
