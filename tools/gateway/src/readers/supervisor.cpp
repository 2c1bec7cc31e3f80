/*
 * Drives one reader from a thread of its own: wait for the lease if there is a fence, open the
 * link, then alternate commands and inventory rounds until the link dies, the lease ends or a stop
 * is asked. After that it closes, backs off and begins again. Tag reads gather in reads_ through
 * onTag(), a round turns them into events, and the host publishes those. Other threads submit
 * commands, ask for a stop and copy counters under mutex_; the handle, round number and presence
 * state are used without it. Earlier numbering and counters must be carried over before start().
 */
#include "readers/supervisor.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/log.hpp"
#include "base/time_text.hpp"

namespace varneld {
namespace {

// The library runs one open at a time (another answers ConnectionBusy): the supervisors take
// turns to open. Closes run on every thread at once, so a fleet that lost its links together
// is closed in parallel rather than one close pause after another.
std::mutex openLock;

constexpr std::size_t maxWaitingCommands = 32;

// Tells a silent link from a reader that replied: a result other than these three counts as an
// answer, even when it is not VARNEL_RESULT_OK.
bool readerAnswered(int result) {
    return result != VARNEL_COMM_ERROR && result != VARNEL_INVALID_HANDLE &&
           result != VARNEL_CONNECTION_BUSY;
}

}  // namespace

Supervisor::Supervisor(ReaderConfig reader, ReconnectConfig reconnect, CaptureConfig capture,
                       std::string gateway, SupervisorHost& host)
    : reader_(std::move(reader)),
      reconnect_(reconnect),
      gateway_(std::move(gateway)),
      host_(host),
      presence_(reader_.report.goneTimeout),
      random_(std::random_device{}()) {
    inventoryRunning_ = reader_.inventory.startInventory;
    since_ = rfc3339(wallMicros());
    // Down time counts from construction, so a reader that never opens shows how long it has been
    // away.
    counters_.downSinceMicros = steadyMicros();
    link_.size = sizeof link_;
    capture_.reader = reader_.name;
    capture_.config = std::move(capture);
}

// Call before start(): round_ has no lock. With 41 carried over, the next round is numbered 42.
void Supervisor::continueNumbering(const ReaderNumbering& numbering) {
    round_ = numbering.round;
}

// Carries the totals over but keeps what describes this supervisor now: its state, its down time,
// no error and no tags present. Call before start(), because the thread later changes linkBefore_
// without the lock.
void Supervisor::continueCounters(const ReaderCounters& earlier) {
    std::lock_guard lock(mutex_);
    const ReaderState state = counters_.state;
    const std::int64_t downSince = counters_.downSinceMicros;
    counters_ = earlier;
    counters_.state = state;
    counters_.downSinceMicros = downSince;
    counters_.lastError.clear();
    counters_.present = 0;
    linkBefore_ = earlier.link;
}

// Takes effect without a restart: the next backoff and the next failed round read the settings
// afresh through reconnect().
void Supervisor::setReconnect(const ReconnectConfig& reconnect) {
    std::lock_guard lock(mutex_);
    reconnect_ = reconnect;
}

ReconnectConfig Supervisor::reconnect() const {
    std::lock_guard lock(mutex_);
    return reconnect_;
}

// The thread works on this object, so it must have ended before the members go.
Supervisor::~Supervisor() {
    requestStop();
    join();
}

void Supervisor::start() {
    thread_ = std::thread([this] { run(); });
}

void Supervisor::requestStop() {
    {
        // Set under the mutex so that pause() cannot miss the wake-up between its check of
        // stopping_ and its wait. A round already under way is not cut short; the flag is seen
        // after it.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

void Supervisor::join() {
    if (thread_.joinable()) thread_.join();
}

// False means the request was not queued and the host will get no answer for it from here. After
// true, the running thread answers it, by running it or by a refusal. Checking stopping_ under the
// same lock as the push lets the last answerAll() in run() find whatever was accepted.
bool Supervisor::submit(CommandRequest request) {
    {
        std::lock_guard lock(mutex_);
        if (commands_.size() >= maxWaitingCommands || stopping_) return false;
        commands_.push_back(std::move(request));
    }
    wake_.notify_all();
    return true;
}

ReaderCounters Supervisor::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

std::string Supervisor::statusJson() const {
    std::lock_guard lock(mutex_);
    nlohmann::json status = {
        {"gateway", gateway_},
        {"reader", reader_.name},
        {"state", stateName(counters_.state)},
        {"since", since_},
        {"uri", reader_.location.text},
        {"inventory", counters_.state == ReaderState::Running ? "running" : "stopped"},
        {"reconnects", counters_.reconnects}};
    if (!counters_.lastError.empty()) status["lastError"] = counters_.lastError;
    return status.dump();
}

void Supervisor::setState(ReaderState state, std::string lastError) {
    // A reader with a link, or one stopped, has no error to show; one without a link keeps its
    // last reason until another comes. Down time runs from the first state without a link.
    const bool linked = state == ReaderState::Running || state == ReaderState::Idle ||
                        state == ReaderState::Stopped;
    {
        std::lock_guard lock(mutex_);
        std::string error = linked              ? std::string()
                            : lastError.empty() ? counters_.lastError
                                                : std::move(lastError);
        // Repeated calls with nothing new publish nothing, so callers may report their state
        // freely.
        if (counters_.state == state && counters_.lastError == error) return;
        // A new error in the same state is published but leaves since_ alone, which dates the
        // state.
        if (counters_.state != state) since_ = rfc3339(wallMicros());
        counters_.state = state;
        counters_.lastError = std::move(error);
        if (linked)
            counters_.downSinceMicros = 0;
        else if (counters_.downSinceMicros == 0)
            counters_.downSinceMicros = steadyMicros();
    }
    // Outside the locked block because statusJson() takes mutex_ itself.
    host_.publishStatus(reader_.name, statusJson());
}

void Supervisor::onTag(TagReport* report, int, void* self) {
    if (!report || !self) return;
    auto* supervisor = static_cast<Supervisor*>(self);
    supervisor->reads_.push_back({.epc = report->epcText ? report->epcText : "",
                                  .antenna = VarnelAntennaNumber(report->antenna),
                                  .rssi = report->rssi,
                                  .micros = wallMicros()});
}

// Waits out the duration and returns false only when stopping. With forCommands a waiting command
// ends the pause early, for the caller to handle; without it there is no link to run commands on,
// so they are refused at once and the wait goes on to the same end time.
bool Supervisor::pause(std::chrono::milliseconds duration, bool forCommands) {
    const auto end = std::chrono::steady_clock::now() + duration;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return false;
        if (forCommands && !commands_.empty()) return true;
        if (!forCommands && !commands_.empty()) {
            // answerAll() locks mutex_ itself and calls the host, so the lock is given up first;
            // the loop then checks stopping_ and the queue again.
            lock.unlock();
            answerAll(VARNEL_COMM_ERROR, "the reader is not connected");
            lock.lock();
            continue;
        }
        if (wake_.wait_until(lock, end) == std::cv_status::timeout) return !stopping_;
    }
}

std::chrono::milliseconds Supervisor::nextBackoff() {
    // Doubling from the initial delay up to the cap; each wait is drawn from its upper half so
    // that readers lost together do not all come back in the same instant.
    const ReconnectConfig reconnect = this->reconnect();
    const auto initial = reconnect.initial.count();
    const auto cap = reconnect.maximum.count();
    std::int64_t delay = initial;
    // With initial 1000, maximum 5000 and step 3, the delay goes 1000, 2000, 4000, 8000, is cut to
    // 5000, and the wait falls between 2500 and 5000. Stopping at the cap keeps the doubling from
    // overflowing.
    for (int i = 0; i < backoffStep_ && delay < cap; ++i) delay *= 2;
    delay = std::min<std::int64_t>(delay, cap);
    if (backoffStep_ < 30) ++backoffStep_;
    std::uniform_int_distribution<std::int64_t> jitter(delay / 2, delay);
    return std::chrono::milliseconds(jitter(random_));
}

bool Supervisor::connect() {
    {
        std::lock_guard lock(mutex_);
        // Counts each attempt after the first, whether or not the first one worked: a failed open
        // followed by a good one gives one reconnect and one connect.
        if (opened_) ++counters_.reconnects;
    }
    const bool again = opened_;
    opened_ = true;
    setState(again ? ReaderState::Reconnecting : ReaderState::Connecting);
    int result;
    {
        std::lock_guard lock(openLock);
        // Each attempt starts from the same address, not from what an earlier connection left in
        // address_.
        address_ = 0xFF;
        result = varnel::tools::openReader(reader_.location, address_, handle_);
    }
    if (result != VARNEL_RESULT_OK) {
        handle_ = -1;
        openFailed(result);
        return false;
    }
    InitRFIDCallBackEx(onTag, 1, this, handle_);
    bool reconnected;
    {
        std::lock_guard lock(mutex_);
        // Tests the count before adding to it. Carried-over counters make it non-zero, so the
        // first connection after such a start also logs ", resuming".
        reconnected = counters_.connects++ > 0;
    }
    logInfo("reader {}: connected to {} (address {:02X}){}", reader_.name, reader_.location.text,
            address_, reconnected ? ", resuming" : "");
    // Forgotten on success, so the same cause is logged again when the link is next lost.
    loggedFailure_.reset();
    if (reader_.inventory.power) {
        const int power =
            WriteRfPower(&address_, static_cast<unsigned char>(*reader_.inventory.power), handle_);
        // A refused power setting is only a warning; the link is kept and the rounds go ahead.
        if (power != VARNEL_RESULT_OK)
            logWarning("reader {}: setting the power {} failed: {}", reader_.name,
                       *reader_.inventory.power, VarnelResultText(power));
    }
    // Only the failure count starts afresh here. backoffStep_ waits for a round without failure,
    // so a reader that accepts connections but fails its rounds is still retried ever more slowly.
    failuresInRow_ = 0;
    setState(inventoryRunning_ ? ReaderState::Running : ReaderState::Idle);
    return true;
}

void Supervisor::openFailed(int result) {
    // The cause is looked for outside the open lock: it may take the connect limit.
    const varnel::tools::OpenProblem problem = varnel::tools::openProblem(reader_.location, result);
    {
        std::lock_guard lock(mutex_);
        ++counters_.openFailures;
    }
    // Once per cause: a reader that stays away is one line, not one per attempt.
    if (loggedFailure_ != problem.kind) {
        logWarning("reader {}: cannot open {}: {}; trying again", reader_.name,
                   reader_.location.text, problem.text);
        loggedFailure_ = problem.kind;
    }
    // The state carries the reason on each attempt, even when the log line was held back.
    setState(ReaderState::Reconnecting,
             fmt::format("cannot open {}: {}", reader_.location.text, problem.text));
}

// Refreshes link_ and the published totals. When the library gives no figures, link_ keeps the
// last good sample.
void Supervisor::sampleLink() {
    VarnelLinkStatistics now{};
    now.size = sizeof now;
    if (handle_ < 0 || GetLinkStatistics(handle_, &now) != VARNEL_RESULT_OK) return;
    link_ = now;
    std::lock_guard lock(mutex_);
    counters_.link = linkBefore_.plus(now);
}

void Supervisor::disconnect() {
    if (handle_ < 0) return;
    // A capture is of one connection: the next one may get the same handle, and a file that
    // went on across a reconnection would hide the gap. A new start-capture makes a new file.
    if (const nlohmann::json figures = stopCapture(capture_); !figures.is_null())
        logInfo("reader {}: capture {} closed with the connection: {} packet(s), {} lost",
                reader_.name, figures["file"].get<std::string>(),
                figures["packetsWritten"].get<std::uint64_t>(),
                figures["packetsLost"].get<std::uint64_t>());
    // The order matters: the last sample needs the open handle, and link_ must be added to
    // linkBefore_ before it is cleared. With 100 frames before and 40 on this link, the base
    // becomes 140, and a first sample of 5 on the next link shows 145. Clearing link_ keeps the 40
    // from being added twice.
    sampleLink();
    linkBefore_ = linkBefore_.plus(link_);
    link_ = {};
    link_.size = sizeof link_;
    varnel::tools::closeReader(reader_.location.kind, handle_);
    handle_ = -1;
}

// Runs one pass per configured antenna, or a single one when none is listed, then makes events of
// the reads. Returns false when the link is to be given up; a failure that is still tolerated
// returns true.
bool Supervisor::inventoryRound() {
    const InventoryOptions& inventory = reader_.inventory;
    reads_.clear();
    bool answered = false;
    int failure = VARNEL_RESULT_OK;
    static unsigned char epcList[65536];  // untouched with callbackMode 1; room the export wants
    unsigned char noMask[2]{};
    auto runOnce = [&](unsigned char antenna, unsigned char trailer) {
        unsigned char antennaOut = 0;
        int totalLength = 0, tagCount = 0;
        const int result =
            Inventory_G2(&address_, static_cast<unsigned char>(inventory.q),
                         static_cast<unsigned char>(inventory.session), 0, noMask, 0, noMask, 0, 0,
                         0, 0, static_cast<unsigned char>(inventory.target), antenna,
                         static_cast<unsigned char>(inventory.scanTime), trailer, epcList,
                         &antennaOut, &totalLength, &tagCount, handle_);
        if (readerAnswered(result))
            answered = true;
        else
            failure = result;
    };
    if (inventory.antennas.empty()) {
        runOnce(0, 0);
    } else {
        for (int antenna : inventory.antennas) {
            runOnce(static_cast<unsigned char>(VarnelAntennaSelector(antenna)), 1);
            // The passes left are skipped after a failure. If antenna 1 answered and antenna 2
            // failed, both answered and failure are set, and the round counts in rounds and in
            // roundErrors.
            if (failure != VARNEL_RESULT_OK) break;
        }
    }
    // Must come before the verdict below, which reads linkDead and lastErrorText from link_.
    sampleLink();
    const std::int64_t now = wallMicros();
    std::vector<TagEvent> events;
    if (reader_.report.policy == ReportPolicy::EveryRead) {
        events.reserve(reads_.size());
        for (TagRead& read : reads_) {
            events.push_back({.kind = EventKind::Read,
                              .epc = std::move(read.epc),
                              .antenna = read.antenna,
                              .rssi = read.rssi,
                              .micros = read.micros,
                              .lastSeen = read.micros});
        }
    } else if (answered) {
        presence_.round(reads_, now, events);
    }
    {
        std::lock_guard lock(mutex_);
        // The EPC strings may have been moved out by now, but the number of entries is unchanged.
        counters_.reads += reads_.size();
        if (answered) ++counters_.rounds;
        if (failure != VARNEL_RESULT_OK) ++counters_.roundErrors;
        counters_.present = presence_.present();
    }
    // Failed rounds take a number too, and it rises before publishing so that the events carry
    // their own round's number.
    ++round_;
    publishEvents(events, now);
    if (failure == VARNEL_RESULT_OK) {
        failuresInRow_ = 0;
        backoffStep_ = 0;
        return true;
    }
    ++failuresInRow_;
    // A closed or reset link is dead at once; calls that fail on a link still up (a reader that
    // stopped answering) count to comm_errors first.
    const bool dead = failure == VARNEL_INVALID_HANDLE || link_.linkDead != 0 ||
                      failuresInRow_ >= reconnect().commErrors;
    if (dead) {
        // The system's word for it (a reset, a refused or unreachable peer) when there is one;
        // a link the peer closed is said to be closed, not to have timed out.
        const std::string_view system(link_.lastErrorText,
                                      strnlen(link_.lastErrorText, sizeof link_.lastErrorText));
        std::string why;
        if (link_.linkDead != 0)
            why = system.empty() ? "the reader closed the connection" : std::string(system);
        else if (system.empty())
            why = VarnelResultText(failure);
        else
            why = fmt::format("{} ({})", VarnelResultText(failure), system);
        setState(ReaderState::Reconnecting, fmt::format("link lost: {}", why));
        logWarning("reader {}: link lost ({}); reconnecting", reader_.name, why);
    }
    return !dead;
}

void Supervisor::publishEvents(std::vector<TagEvent>& events, std::int64_t now) {
    if (events.empty()) return;
    // A round that ended past the lease (the process was paused inside it): another gateway
    // may hold the reader by now, so what it read is not this gateway's to report.
    if (fence_ && bootMicros() >= fence_->until.load()) {
        logWarning("reader {}: a round ended after its lease: {} event(s) not reported",
                   reader_.name, events.size());
        return;
    }
    {
        std::lock_guard lock(mutex_);
        counters_.events += events.size();
    }
    host_.publishTags(reader_.name, {.round = round_, .micros = now, .epoch = leaseNumber_}, events,
                      reader_.report);
}

// Upper estimate of a round, used to ask whether the lease lasts long enough to begin one. Two
// antennas with scanTime 10 give 2 * 10 * 100,000 + 500,000 = 2,500,000 microseconds, or 2.5 s. An
// empty antenna list counts as one pass, as in inventoryRound().
std::int64_t Supervisor::roundBoundMicros() const {
    const std::int64_t passes = std::max<std::size_t>(1, reader_.inventory.antennas.size());
    return passes * reader_.inventory.scanTime * 100'000 + 500'000;
}

bool Supervisor::leaseAllows(std::int64_t micros) const {
    return !fence_ || fence_->allows(leaseNumber_, micros);
}

// Needs a fence. Returns true once a lease is held with time for a round, and false when stopping.
// The number taken here stays in leaseNumber_ for the whole connection, for later lease checks and
// as the epoch of published tags.
bool Supervisor::awaitLease() {
    for (;;) {
        const std::uint64_t number = fence_->number.load();
        if (number != 0 && fence_->allows(number, roundBoundMicros())) {
            leaseNumber_ = number;
            fence_->driving = true;
            return true;
        }
        // Polls every 100 ms but wakes at once for a command, which is then refused instead of
        // waiting for the lease.
        if (!pause(std::chrono::milliseconds(100), true)) return false;
        answerAll(VARNEL_CONNECTION_BUSY, "this gateway does not hold the reader's lease now");
    }
}

void Supervisor::answerAll(int result, std::string_view why) {
    std::deque<CommandRequest> waiting;
    {
        std::lock_guard lock(mutex_);
        // Taking the whole queue in one step lets the answers go out without the lock, so submit()
        // is not held up by the host.
        waiting.swap(commands_);
    }
    for (const CommandRequest& request : waiting)
        host_.answer(request, refusal(request.name, result, why));
}

void Supervisor::runCommands() {
    for (;;) {
        CommandRequest request;
        {
            std::lock_guard lock(mutex_);
            if (commands_.empty()) return;
            request = std::move(commands_.front());
            commands_.pop_front();
            ++counters_.commands;
        }
        // Asked again for each command, since the ones before it may have used up the lease's
        // time.
        if (!leaseAllows(roundBoundMicros())) {
            host_.answer(request, refusal(request.name, VARNEL_CONNECTION_BUSY,
                                          "this gateway's lease on the reader ends"));
            continue;
        }
        CommandContext context{.handle = handle_,
                               .address = &address_,
                               .inventory = reader_.inventory,
                               .inventoryRunning = inventoryRunning_,
                               .capture = capture_};
        const nlohmann::json reply = runCommand(request, context);
        logInfo("reader {}: command {}: {}", reader_.name, request.name,
                reply.value("resultText", std::string()));
        host_.answer(request, reply);
        // The command may have started or stopped the inventory; setState() stays quiet if it did
        // not.
        setState(inventoryRunning_ ? ReaderState::Running : ReaderState::Idle);
    }
}

void Supervisor::run() {
    for (;;) {
        if (fence_ && !awaitLease()) break;
        if (!connect()) {
            if (fence_) fence_->driving = false;
            if (!pause(nextBackoff(), false)) break;
            continue;
        }
        bool alive = true;
        while (alive) {
            runCommands();
            {
                std::lock_guard lock(mutex_);
                if (stopping_) break;
            }
            if (!leaseAllows(roundBoundMicros())) {
                logWarning("reader {}: its lease ends; closing it", reader_.name);
                break;
            }
            if (inventoryRunning_) {
                alive = inventoryRound();
                if (alive && reader_.inventory.interval.count() > 0 &&
                    !pause(reader_.inventory.interval, true))
                    break;
            } else {
                // Stopped by command: departs still fall due; wake for the next command.
                std::vector<TagEvent> events;
                const std::int64_t now = wallMicros();
                presence_.expire(now, events);
                publishEvents(events, now);
                if (!pause(std::chrono::milliseconds(100), true)) break;
            }
        }
        disconnect();
        if (fence_) {
            fence_->driving = false;
            // Goes straight back to awaitLease() without a backoff, since the link did not fail.
            if (!leaseAllows(roundBoundMicros())) continue;  // fenced: wait for the lease again
        }
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        if (!pause(nextBackoff(), false)) break;
    }
    disconnect();
    if (fence_) fence_->driving = false;
    // Each way out of the loop follows stopping_, after which submit() accepts nothing, so no
    // command is left in the queue behind this.
    answerAll(VARNEL_COMM_ERROR,
              "the reader is stopping (the gateway stops, or a reload removed or restarted it)");
    setState(ReaderState::Stopped);
}

}  // namespace varneld
