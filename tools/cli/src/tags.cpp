// Tag commands: read, write, write-epc, lock and kill, by EPC or by mask.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "commands.hpp"

namespace varnel::cli {
namespace {

// Which tag a command acts on: --epc, or --mask for the first tag that matches.
struct TargetOptions {
    std::string epc;
    std::string mask;
};

struct Target {
    Bytes epc;
    unsigned char epcWords = 0;
    TagMask mask;
};

void addTargetOptions(CLI::App& command, TargetOptions& options) {
    auto* epc = command.add_option("--epc", options.epc, "the tag's EPC in hex")->group("Tag");
    command
        .add_option("--mask", options.mask, "or the first tag matching BANK:BITADDRESS:HEX[:BITS]")
        ->excludes(epc)
        ->group("Tag");
}

Target resolveTarget(const TargetOptions& options) {
    Target target;
    if (!options.epc.empty()) {
        target.epc = parseHex(options.epc, "--epc");
        if (target.epc.size() % 2 != 0 || target.epc.size() > 62) {
            usageError(fmt::format("--epc must be whole 16-bit words, at most 31 ({} bytes given)",
                                   target.epc.size()));
        }
        target.epcWords = static_cast<unsigned char>(target.epc.size() / 2);
    } else if (!options.mask.empty()) {
        target.mask = parseMask(options.mask);
        target.epcWords = 255;  // mask mode
    } else {
        usageError(
            "say which tag: --epc HEX or --mask BANK:BITADDRESS:HEX (see `varnel inventory`)");
    }
    return target;
}

// A 4-byte tag password from --password, --password-stdin or a prompt; wiped when it goes.
struct PasswordOptions {
    std::string hexText;
    bool fromStdin = false;
    bool prompt = false;
};

class Password {
  public:
    Password(PasswordOptions& options, const char* what) {
        std::string text;
        if (options.fromStdin) {
            std::getline(std::cin, text);
        } else if (options.prompt) {
            text = readSecret(fmt::format("{} (8 hex digits): ", what));
        } else {
            text.swap(options.hexText);
        }
        wipe(options.hexText);
        if (text.empty()) text = "00000000";  // a tag without a password takes zeros
        try {
            Bytes bytes = parseHex(text, what);
            wipe(text);
            if (bytes.size() != 4) {
                wipe(bytes);
                usageError(fmt::format("the {} is 4 bytes (8 hex digits)", what));
            }
            std::copy(bytes.begin(), bytes.end(), bytes_.begin());
            wipe(bytes);
        } catch (const CliError&) {
            // The parser's message quotes the offending digit: not for a secret.
            wipe(text);
            usageError(fmt::format("the {} is 8 hex digits", what));
        }
    }
    ~Password() { wipe(bytes_); }
    Password(const Password&) = delete;
    Password& operator=(const Password&) = delete;
    unsigned char* data() { return bytes_.data(); }

  private:
    std::array<unsigned char, 4> bytes_{};
};

void addPasswordOptions(CLI::App& command, PasswordOptions& options, const char* what) {
    const char* group = "Password";
    auto* text =
        command
            .add_option(
                "--password", options.hexText,
                fmt::format("{}, 8 hex digits (visible to other users: prefer the prompt)", what))
            ->group(group);
    auto* stdinFlag = command
                          .add_flag("--password-stdin", options.fromStdin,
                                    "read the password from standard input")
                          ->excludes(text)
                          ->group(group);
    command
        .add_flag("-p,--ask-password", options.prompt,
                  "ask for the password on the terminal, without echo")
        ->excludes(text)
        ->excludes(stdinFlag)
        ->group(group);
}

struct MemoryOptions {
    std::string bank = "user";
    int wordPtr = 0;
    int words = 1;
    std::string data;
};

// What every command on one named tag starts with: the target, the connection, the password.
struct TagJob {
    TagJob(const TargetOptions& targetOptions, const ConnectionOptions& connection,
           PasswordOptions& passwordOptions, const char* passwordName)
        : target(resolveTarget(targetOptions)),
          reader(connection),
          password(passwordOptions, passwordName) {}
    unsigned char* epc() { return target.epc.data(); }
    TagMask& mask() { return target.mask; }

    Target target;
    Reader reader;
    Password password;
    int errorCode = 0;
};

void addMemoryOptions(CLI::App& command, MemoryOptions& memory) {
    command.add_option("--bank", memory.bank, "reserved, epc, tid, user or 0..3")
        ->capture_default_str();
    command.add_option("--word-ptr", memory.wordPtr, "first word")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
}

constexpr unsigned char epcBank = 1, tidBank = 2;
constexpr unsigned char pcWord = 1;

std::string targetText(const TargetOptions& options) {
    return options.epc.empty() ? "mask " + options.mask : options.epc;
}

// The text, or the JSON object with --json.
void report(const Context& context, const nlohmann::json& object, const std::string& text) {
    if (context.json) {
        printJson(object);
    } else {
        fmt::print("{}\n", text);
    }
}

// One inventory round: how many tags answer (that match the mask, when given).
int tagsInField(Reader& reader, const TagMask* mask) {
    static std::array<unsigned char, 65536> epcList;
    TagMask m = mask ? *mask : TagMask{};
    unsigned char antenna = 0;
    int totalLength = 0, tagCount = 0;
    const int result = Inventory_G2(
        reader.address(), 4, 0, m.bank, m.bitAddress.data(), m.bits, m.data.data(), mask ? 1 : 0, 0,
        0, 0, 0, 0, 0, 0, epcList.data(), &antenna, &totalLength, &tagCount, reader.handle());
    if (result == VARNEL_STATUS_NO_TAG) return 0;
    if (result != VARNEL_STATUS_INVENTORY_DONE && result != VARNEL_STATUS_SCAN_TIME_OVER)
        reader.check(result, "the inventory that counts the tags in the field");
    return tagCount;
}

// The new EPC and its length in the PC word, written to the tag the mask names.
void writeEpcByMask(Reader& reader, TagMask& mask, const Bytes& epc, unsigned char* password,
                    int& errorCode) {
    std::array<unsigned char, 2> pc{};
    reader.checkTag(ReadData_G2(reader.address(), nullptr, 255, epcBank, pcWord, 1, password,
                                mask.bank, mask.bitAddress.data(), mask.bits, mask.data.data(),
                                pc.data(), &errorCode, reader.handle()),
                    errorCode, "reading the PC word");
    const unsigned words = static_cast<unsigned>(epc.size() / 2);
    const unsigned newPc = (((pc[0] << 8) | pc[1]) & 0x07FFu) | (words << 11);
    Bytes data = {static_cast<std::uint8_t>(newPc >> 8), static_cast<std::uint8_t>(newPc)};
    data.insert(data.end(), epc.begin(), epc.end());
    reader.checkTag(
        WriteData_G2(reader.address(), nullptr, static_cast<unsigned char>(words + 1), 255, epcBank,
                     pcWord, data.data(), password, mask.bank, mask.bitAddress.data(), mask.bits,
                     mask.data.data(), &errorCode, reader.handle()),
        errorCode, "the EPC write");
}

const std::map<std::string, unsigned char> lockTargets = {
    {"kill", 0}, {"access", 1}, {"epc", 2}, {"tid", 3}, {"user", 4}};
const std::map<std::string, unsigned char> lockActions = {
    {"open", 0}, {"permanently-open", 1}, {"secured", 2}, {"permanently-locked", 3}};

unsigned char named(const std::map<std::string, unsigned char>& names, const std::string& text,
                    const char* what) {
    if (const auto found = names.find(text); found != names.end()) return found->second;
    std::string known;
    for (const auto& [name, value] : names)
        known += fmt::format("{}{} ({})", known.empty() ? "" : ", ", name, value);
    if (text.find_first_not_of("0123456789xX") != std::string::npos) {
        usageError(fmt::format("{} must be one of {}, or a number", what, known));
    }
    return static_cast<unsigned char>(parseNumber(text, 0, 255, what));
}

// --- the encode station ---------------------------------------------------------------------

struct EncodeOptions {
    std::string gtin;
    int prefixDigits = 7;
    int filter = 1;
    long long serialFrom = 1;
    int count = 1;
    std::string epc;     // one EPC instead of the GTIN series: a tag URI or hex
    std::string scheme;  // a '+' scheme: the series, or --epc as a Digital Link or element string
    std::string tid;
    int retries = 2;
    bool lock = false;
    std::string log = "varnel-encode.csv";
    bool dryRun = false;
    double waitSeconds = 0;  // 0: wait for each tag until interrupted
};

// The SGTIN-96 tag URI of a GTIN-14 and serial: the company prefix is its first prefixDigits
// digits after the indicator.
std::string sgtinUri(const EncodeOptions& o, long long serial) {
    const std::string& g = o.gtin;
    return fmt::format("urn:epc:tag:sgtin-96:{}.{}.{}{}.{}", o.filter,
                       g.substr(1, static_cast<std::size_t>(o.prefixDigits)), g[0],
                       g.substr(1 + static_cast<std::size_t>(o.prefixDigits),
                                12 - static_cast<std::size_t>(o.prefixDigits)),
                       serial);
}

void checkGtin(const std::string& gtin) {
    if (gtin.size() != 14 || gtin.find_first_not_of("0123456789") != std::string::npos)
        usageError("--gtin is a GTIN-14: 14 digits (pad shorter GTINs with leading zeros)");
    int sum = 0;
    for (std::size_t i = 0; i < 13; ++i) sum += (gtin[i] - '0') * (i % 2 == 0 ? 3 : 1);
    if ((10 - sum % 10) % 10 != gtin[13] - '0')
        usageError(fmt::format("GTIN {} has a wrong check digit", gtin));
}

Bytes epcOf(const std::string& text) {
    if (text.rfind("urn:", 0) != 0) return parseHex(text, "the EPC");
    unsigned char epc[64];
    int bytes = 0;
    const int result = VarnelEpcFromTagUri(text.c_str(), epc, sizeof epc, &bytes);
    if (result != VARNEL_RESULT_OK)
        usageError(fmt::format("\"{}\" does not encode: {}", text, VarnelResultText(result)));
    return Bytes(epc, epc + bytes);
}

const char* outcomeName(int outcome) {
    switch (outcome) {
        case VARNEL_ENCODE_VERIFIED:
            return "verified";
        case VARNEL_ENCODE_READ_BACK_DIFFERS:
            return "read-back-differs";
        case VARNEL_ENCODE_NOT_WRITTEN:
            return "not-written";
        case VARNEL_ENCODE_NO_TAG:
            return "no-tag";
        case VARNEL_ENCODE_SEVERAL_TAGS:
            return "several-tags";
        case VARNEL_ENCODE_LOCK_FAILED:
            return "lock-failed";
        default:
            return "unknown";
    }
}

std::string outcomeDetail(const VarnelEncodeReport& r) {
    if (r.tagError >= 0) return VarnelTagErrorText(r.tagError);
    if (r.result != VARNEL_RESULT_OK) return VarnelResultText(r.result);
    if (r.outcome == VARNEL_ENCODE_READ_BACK_DIFFERS)
        return "read back " + hex({r.readBack, static_cast<std::size_t>(r.readBackBytes)});
    return "";
}

}  // namespace

void addTagCommands(CLI::App& app, Context& context) {
    static TargetOptions target;
    static PasswordOptions password;
    static MemoryOptions memory;

    auto* read = app.add_subcommand("read", "Read words of a tag's memory bank");
    addTargetOptions(*read, target);
    addMemoryOptions(*read, memory);
    read->add_option("--words", memory.words, "number of words")
        ->check(CLI::Range(1, 120))
        ->capture_default_str();
    addPasswordOptions(*read, password, "access password");
    addJsonOption(*read, context);
    addConnectionOptions(*read, context.connection);
    setExample(
        *read,
        "varnel read --tcp 192.168.1.190 --epc E2000017221101441890ABCD --bank tid --words 6");
    onRun(read, [&context] {
        const unsigned char bank = parseBank(memory.bank);
        TagJob job(target, context.connection, password, "access password");
        std::array<unsigned char, 256> data{};
        TagMask& m = job.mask();
        const int result = ReadData_G2(
            job.reader.address(), job.epc(), job.target.epcWords, bank,
            static_cast<unsigned char>(memory.wordPtr), static_cast<unsigned char>(memory.words),
            job.password.data(), m.bank, m.bitAddress.data(), m.bits, m.data.data(), data.data(),
            &job.errorCode, job.reader.handle());
        job.reader.checkTag(result, job.errorCode, "the read");
        const std::string words =
            hex(std::span(data).first(static_cast<std::size_t>(memory.words) * 2));
        if (!context.json) {
            fmt::print("{}\n", words);
            return;
        }
        nlohmann::json out = {
            {"command", "read"}, {"reader", job.reader.where()}, {"target", targetText(target)},
            {"bank", bank},      {"wordPtr", memory.wordPtr},    {"words", memory.words},
            {"data", words}};
        if (bank == tidBank) out["tid"] = words;
        printJson(out);
    });

    auto* write = app.add_subcommand("write", "Write words to a tag's memory bank");
    addTargetOptions(*write, target);
    addMemoryOptions(*write, memory);
    write->add_option("--data", memory.data, "the words to write, in hex")->required();
    addPasswordOptions(*write, password, "access password");
    addJsonOption(*write, context);
    addConnectionOptions(*write, context.connection);
    setExample(*write,
               "varnel write --tcp 192.168.1.190 --epc E2000017221101441890ABCD --bank user --data "
               "12345678");
    onRun(write, [&context] {
        const unsigned char bank = parseBank(memory.bank);
        Bytes data = parseHex(memory.data, "--data");
        if (data.empty() || data.size() % 2 != 0 || data.size() > 2 * 120) {
            usageError("--data must be whole 16-bit words (4 hex digits each), 1 to 120 of them");
        }
        TagJob job(target, context.connection, password, "access password");
        TagMask& m = job.mask();
        const int result = WriteData_G2(
            job.reader.address(), job.epc(), static_cast<unsigned char>(data.size() / 2),
            job.target.epcWords, bank, static_cast<unsigned char>(memory.wordPtr), data.data(),
            job.password.data(), m.bank, m.bitAddress.data(), m.bits, m.data.data(), &job.errorCode,
            job.reader.handle());
        job.reader.checkTag(result, job.errorCode, "the write");
        report(context,
               {{"command", "write"},
                {"reader", job.reader.where()},
                {"target", targetText(target)},
                {"bank", bank},
                {"wordPtr", memory.wordPtr},
                {"words", data.size() / 2}},
               fmt::format("wrote {} words to bank {} at word {}", data.size() / 2, memory.bank,
                           memory.wordPtr));
    });

    auto* writeEpc = app.add_subcommand("write-epc", "Give a tag a new EPC");
    static std::string newEpc, epcMask;
    writeEpc->add_option("EPC", newEpc, "the new EPC in hex")->required();
    writeEpc
        ->add_option("--mask", epcMask,
                     "the tag matching BANK:BITADDRESS:HEX[:BITS] (else the one in the field)")
        ->group("Tag");
    writeEpc->add_flag("--yes", context.confirmed,
                       "write even when several tags answer (whichever answers first gets it)");
    addPasswordOptions(*writeEpc, password, "access password");
    addJsonOption(*writeEpc, context);
    addConnectionOptions(*writeEpc, context.connection);
    writeEpc->footer(
        "Without --mask it acts on whichever tag answers: it refuses when more than one tag is in\n"
        "the field, unless --yes. With --mask it writes the EPC and its length (the PC word) of\n"
        "the tag that matches, and refuses when several match, unless --yes.");
    setExample(*writeEpc,
               "varnel write-epc --reader tcp://192.168.1.190 300833B2DDD9014000000001\n"
               "varnel write-epc --reader tcp://192.168.1.190 --mask epc:32:E200 "
               "300833B2DDD9014000000001");
    onRun(writeEpc, [&context] {
        Bytes epc = parseHex(newEpc, "the EPC");
        if (epc.empty() || epc.size() % 2 != 0 || epc.size() > 62) {
            usageError("the EPC must be whole 16-bit words, 1 to 31 of them");
        }
        std::optional<TagMask> mask;
        if (!epcMask.empty()) mask = parseMask(epcMask);
        Reader reader(context.connection);
        const int inField = tagsInField(reader, mask ? &*mask : nullptr);
        if (inField == 0) {
            throw CliError(ExitRefused,
                           mask ? "no tag in the field matches the mask" : "no tag in the field");
        }
        if (inField > 1 && !context.confirmed) {
            usageError(fmt::format(
                "{} tags {}; write-epc would give the new EPC to whichever answers first: {}, or "
                "add --yes",
                inField, mask ? "match the mask" : "are in the field",
                mask ? "make the mask match one tag"
                     : "keep one tag in the field, name it with --mask"));
        }
        Password pwd(password, "access password");
        int errorCode = 0;
        if (mask) {
            writeEpcByMask(reader, *mask, epc, pwd.data(), errorCode);
        } else {
            const int result = WriteEPC_G2(reader.address(), pwd.data(), epc.data(),
                                           static_cast<unsigned char>(epc.size() / 2), &errorCode,
                                           reader.handle());
            reader.checkTag(result, errorCode, "the EPC write");
        }
        report(context, {{"command", "write-epc"}, {"reader", reader.where()}, {"epc", hex(epc)}},
               fmt::format("new EPC {}", hex(epc)));
    });

    auto* encodeCommand = app.add_subcommand(
        "encode",
        "Encode tags one at a time with new EPCs, verified and logged (an encode station)");
    static EncodeOptions encode;
    static PasswordOptions encodePassword;
    encodeCommand->add_option("--gtin", encode.gtin, "the GTIN-14 of the SGTIN-96 series")
        ->group("EPC");
    encodeCommand
        ->add_option("--prefix-digits", encode.prefixDigits, "digits of its GS1 company prefix")
        ->check(CLI::Range(6, 12))
        ->capture_default_str()
        ->group("EPC");
    encodeCommand
        ->add_option("--filter", encode.filter, "the SGTIN filter value (1: point-of-sale item)")
        ->check(CLI::Range(0, 7))
        ->capture_default_str()
        ->group("EPC");
    encodeCommand->add_option("--serial-from", encode.serialFrom, "the first serial")
        ->check(CLI::Range(0LL, (1LL << 38) - 1))
        ->capture_default_str()
        ->group("EPC");
    encodeCommand->add_option("--count", encode.count, "how many tags to encode")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str()
        ->group("EPC");
    encodeCommand->add_option("--epc", encode.epc, "one EPC instead: a tag URI or hex")
        ->group("EPC");
    encodeCommand
        ->add_option("--scheme", encode.scheme,
                     "a '+' scheme (sgtin+, ...): the series as SGTIN+ EPCs, or --epc a Digital "
                     "Link URI or element string")
        ->group("EPC");
    encodeCommand->add_option("--tid", encode.tid, "write the tag with this TID (hex, from word 0)")
        ->group("Tag");
    encodeCommand->add_option("--retries", encode.retries, "further write and read-back attempts")
        ->check(CLI::Range(0, 10))
        ->capture_default_str();
    encodeCommand->add_flag("--lock", encode.lock,
                            "lock the EPC bank afterwards (with the access password)");
    encodeCommand
        ->add_option("--log", encode.log,
                     "the CSV log: time,tid,old_epc,new_epc,result,detail (appended)")
        ->capture_default_str();
    encodeCommand->add_flag("--dry-run", encode.dryRun,
                            "show the EPCs that would be written; touch nothing");
    encodeCommand
        ->add_option("--wait", encode.waitSeconds,
                     "seconds to wait for each tag (0: until interrupted)")
        ->check(CLI::NonNegativeNumber);
    addPasswordOptions(*encodeCommand, encodePassword, "access password");
    addJsonOption(*encodeCommand, context);
    addConnectionOptions(*encodeCommand, context.connection);
    encodeCommand->footer(
        "Present one tag at a time: each gets the next EPC, is read back and, with --lock, "
        "locked.\n"
        "A tag is taken only when it is alone in the field (or is the one --tid names); it must "
        "be\n"
        "taken away before the next is written. Every tag tried is a line of the log, with the\n"
        "outcome: verified, read-back-differs, not-written or lock-failed; a tag that does not\n"
        "take its EPC ends the run at once, saying what failed. The password is never logged or\n"
        "shown.");
    setExample(
        *encodeCommand,
        "varnel encode --reader tcp://192.168.1.190 --gtin 00614141123452 --serial-from 1000 "
        "--count 50");
    onRun(encodeCommand, [&context] {
        if (encode.gtin.empty() == encode.epc.empty())
            usageError("give --gtin (a series) or --epc (one EPC)");
        if (!encode.epc.empty() && encode.count != 1)
            usageError("--epc writes one tag: leave out --count");
        if (!encode.tid.empty() && encode.count != 1)
            usageError("--tid names one tag: leave out --count");
        if (!encode.gtin.empty()) checkGtin(encode.gtin);
        if (!encode.gtin.empty() && !encode.scheme.empty() && encode.scheme != "sgtin+")
            usageError("a --gtin series is SGTIN-96 or, with --scheme sgtin+, SGTIN+");
        const auto epcFor = [&](int i) {
            const long long serial = encode.serialFrom + i;
            if (!encode.scheme.empty())
                return plusEpcOf(encode.epc.empty()
                                     ? fmt::format("(01){}(21){}", encode.gtin, serial)
                                     : encode.epc,
                                 encode.scheme, encode.filter);
            return encode.epc.empty() ? epcOf(sgtinUri(encode, serial)) : epcOf(encode.epc);
        };
        if (encode.scheme.empty() && encode.serialFrom + encode.count - 1 >= (1LL << 38))
            usageError("the serials run past the SGTIN-96 limit (2^38 - 1)");
        if (encode.dryRun) {
            for (int i = 0; i < encode.count; ++i) {
                const Bytes epc = epcFor(i);
                // A '+' EPC's tag URI is its raw URI: its Digital Link says more.
                char uri[512];
                (encode.scheme.empty() ? VarnelEpcToTagUri : VarnelEpcToUri)(
                    epc.data(), static_cast<int>(epc.size()), uri, sizeof uri);
                report(
                    context,
                    {{"command", "encode"}, {"dryRun", true}, {"epc", hex(epc)}, {"tagUri", uri}},
                    fmt::format("{}  {}", hex(epc), uri));
            }
            return;
        }
        const Bytes tid = encode.tid.empty() ? Bytes{} : parseHex(encode.tid, "the TID");
        Password pwd(encodePassword, "access password");
        Reader reader(context.connection);
        std::ofstream log(encode.log, std::ios::app);
        if (!log) throw CliError(ExitUsage, fmt::format("cannot write the log {}", encode.log));
        if (log.tellp() == 0) log << "time,tid,old_epc,new_epc,result,detail\n";
        installInterruptHandler();
        Bytes lastTid;
        int done = 0;
        while (done < encode.count && !interrupted()) {
            const Bytes epc = epcFor(done);
            VarnelEncodeRequest request{};
            request.size = sizeof request;
            request.tid = tid.empty() ? nullptr : tid.data();
            request.tidBytes = static_cast<int>(tid.size());
            request.epc = epc.data();
            request.epcBytes = static_cast<int>(epc.size());
            request.password = pwd.data();
            request.retries = encode.retries;
            request.lock = encode.lock ? 1 : 0;
            request.lastTid = lastTid.empty() ? nullptr : lastTid.data();
            request.lastTidBytes = static_cast<int>(lastTid.size());
            // Wait for a tag: alone in the field and not the one written last.
            VarnelEncodeReport r{};
            r.size = sizeof r;
            const auto start = std::chrono::steady_clock::now();
            int result = VARNEL_ENCODE_INCOMPLETE;
            int shown = -1;
            for (;;) {
                result = VarnelEncodeTag(reader.address(), &request, &r, reader.handle());
                if (result == VARNEL_PARAMETER_ERROR) reader.check(result, "the encode request");
                const bool waiting =
                    r.outcome == VARNEL_ENCODE_NO_TAG || r.outcome == VARNEL_ENCODE_SEVERAL_TAGS;
                if (!waiting) break;
                if (r.outcome == VARNEL_ENCODE_SEVERAL_TAGS && shown != r.tagsSeen &&
                    !context.json) {
                    fmt::print(stderr, "{} tags are in the field: present one at a time\n",
                               r.tagsSeen);
                    shown = r.tagsSeen;
                }
                const double waited =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (interrupted() || (encode.waitSeconds > 0 && waited >= encode.waitSeconds))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (r.outcome == VARNEL_ENCODE_NO_TAG || r.outcome == VARNEL_ENCODE_SEVERAL_TAGS) {
                throw CliError(
                    ExitRefused,
                    fmt::format("{} after encoding {} of {}",
                                r.outcome == VARNEL_ENCODE_SEVERAL_TAGS
                                    ? fmt::format("{} tags stayed in the field", r.tagsSeen)
                                    : std::string(tid.empty() ? "no tag was presented"
                                                              : "no tag has that TID"),
                                done, encode.count));
            }
            const std::string tidText = hex({r.tid, static_cast<std::size_t>(r.tidBytes)});
            const std::string oldText = hex({r.oldEpc, static_cast<std::size_t>(r.oldEpcBytes)});
            const std::string detail = outcomeDetail(r);
            log << fmt::format("{},{},{},{},{},\"{}\"\n", isoTime(std::chrono::system_clock::now()),
                               tidText, oldText, hex(epc), outcomeName(r.outcome), detail);
            log.flush();
            report(context,
                   {{"command", "encode"},
                    {"reader", reader.where()},
                    {"tid", tidText},
                    {"oldEpc", oldText},
                    {"epc", hex(epc)},
                    {"result", outcomeName(r.outcome)},
                    {"attempts", r.attempts},
                    {"detail", detail}},
                   fmt::format("tid {}  {} -> {}  {}{}", tidText, oldText, hex(epc),
                               outcomeName(r.outcome), detail.empty() ? "" : " (" + detail + ")"));
            lastTid.assign(r.tid, r.tid + r.tidBytes);
            if (result != VARNEL_RESULT_OK) {
                // The tag was tried and did not take the EPC (not written, read back wrong,
                // not locked): say so now, rather than wait for a next tag that the station
                // would refuse as the one just tried.
                throw CliError(
                    ExitRefused,
                    fmt::format("tag {} was not encoded with {}: {}{} (encoded {} of {})",
                                tidText.empty() ? "(no TID)" : tidText, hex(epc),
                                outcomeName(r.outcome), detail.empty() ? "" : ", " + detail, done,
                                encode.count));
            }
            ++done;
            if (!tid.empty()) break;  // the one tag named: no next
        }
        if (interrupted())
            throw CliError(ExitInterrupted,
                           fmt::format("stopped after encoding {} of {}", done, encode.count));
        if (done < encode.count)
            throw CliError(ExitRefused, fmt::format("encoded {} of {}", done, encode.count));
    });

    auto* lock = app.add_subcommand("lock", "Lock or unlock a part of a tag's memory");
    static std::string lockTarget, lockAction;
    addTargetOptions(*lock, target);
    lock->add_option("--select", lockTarget, "kill, access, epc, tid, user (or the byte)")
        ->required();
    lock->add_option("--action", lockAction,
                     "open, permanently-open, secured, permanently-locked (or the byte)")
        ->required();
    addPasswordOptions(*lock, password, "access password");
    addJsonOption(*lock, context);
    addConnectionOptions(*lock, context.connection);
    setExample(*lock,
               "varnel lock --tcp 192.168.1.190 --epc E2000017221101441890ABCD --select user "
               "--action secured -p");
    onRun(lock, [&context] {
        const unsigned char select = named(lockTargets, lockTarget, "--select");
        const unsigned char action = named(lockActions, lockAction, "--action");
        TagJob job(target, context.connection, password, "access password");
        TagMask& m = job.mask();
        const int result = Lock_G2(job.reader.address(), job.epc(), job.target.epcWords, select,
                                   action, job.password.data(), m.bank, m.bitAddress.data(), m.bits,
                                   m.data.data(), &job.errorCode, job.reader.handle());
        job.reader.checkTag(result, job.errorCode, "the lock");
        report(context,
               {{"command", "lock"},
                {"reader", job.reader.where()},
                {"target", targetText(target)},
                {"select", lockTarget},
                {"action", lockAction}},
               fmt::format("{} memory is now {}", lockTarget, lockAction));
    });

    auto* kill = app.add_subcommand("kill", "Kill a tag for good (it never answers again)");
    addTargetOptions(*kill, target);
    addPasswordOptions(*kill, password, "kill password");
    kill->add_flag("--yes", context.confirmed, "really kill it: there is no way back");
    addJsonOption(*kill, context);
    addConnectionOptions(*kill, context.connection);
    setExample(
        *kill,
        "varnel kill --tcp 192.168.1.190 --epc E2000017221101441890ABCD --ask-password --yes");
    onRun(kill, [&context] {
        if (!context.confirmed) usageError("killing a tag cannot be undone: add --yes to go ahead");
        TagJob job(target, context.connection, password, "kill password");
        TagMask& m = job.mask();
        const int result = KillTag_G2(job.reader.address(), job.epc(), job.target.epcWords,
                                      job.password.data(), m.bank, m.bitAddress.data(), m.bits,
                                      m.data.data(), &job.errorCode, job.reader.handle());
        job.reader.checkTag(result, job.errorCode, "the kill");
        report(context,
               {{"command", "kill"},
                {"reader", job.reader.where()},
                {"target", targetText(target)},
                {"killed", true}},
               "tag killed");
    });
}

}  // namespace varnel::cli
