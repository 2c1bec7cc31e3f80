// varneld: keeps a fleet of readers inventorying and streams their tags to an MQTT broker.
//   varneld --config /etc/varneld/site.toml [--check] [--verbose]
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>

#include "config.hpp"
#include "gateway.hpp"
#include "log.hpp"
#include "state_directory.hpp"
#include "varnel.h"

int main(int argc, char** argv) {
    CLI::App app{"varneld: runs a fleet of readers and streams their tags to an MQTT broker"};
    std::string configFile;
    bool check = false;
    bool verbose = false;
    app.add_option("-c,--config", configFile, "the TOML configuration file")->required();
    app.add_flag("--check", check, "check the configuration and exit, without connecting");
    app.add_flag("-v,--verbose", verbose, "log debug lines too");
    app.set_version_flag("--version", std::string("varneld ") + VarnelVersion());
    CLI11_PARSE(app, argc, argv);
    varneld::setVerbose(verbose);

    varneld::GatewayConfig config;
    try {
        config = varneld::loadConfig(configFile);
    } catch (const varneld::ConfigError& e) {
        std::fprintf(stderr, "varneld: %s\n", e.what());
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
    if (check) {
        std::printf("%s: configuration OK: gateway %s, %zu reader(s), broker %s\n",
                    configFile.c_str(), config.name.c_str(), config.readers.size(),
                    config.mqtt.url.c_str());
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
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        varneld::Gateway gateway(config);
        gateway.start();
        int received = 0;
        sigwait(&signals, &received);
        varneld::logInfo("{}: stopping", received == SIGTERM ? "SIGTERM" : "SIGINT");
        gateway.stop();
    } catch (const std::exception& e) {
        varneld::logError("{}", e.what());
        return 1;
    }
    return 0;
}
