// Tag commands: read, write, write-epc, lock and kill, by EPC or by mask.
#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <optional>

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
