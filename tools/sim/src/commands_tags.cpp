// Commands that act on one tag: Gen2 memory and security, ISO 18000-6B, GB/JB, sensor and LED
// tags, the Fd family and the identify commands.
#include <algorithm>
#include <cmath>

#include "handlers.hpp"

namespace varnel::sim {
namespace {

// After the command's fields: the mask of a mask-mode target, the length check and the tag.
// Null when it answered already (bad request, no such tag).
Tag* targetTag(Context& context, Target& target, TagKind kind, bool includeHidden = false) {
    // The mask sits behind the command's own fields, so a handler must read those fields, password
    // included, before it calls this. Called earlier, finishTarget would take command bytes for
    // the mask. It has to run before the length check too, as the mask bytes are part of the
    // request.
    finishTarget(context.in, target);
    if (!target.valid) {
        context.reply(status::ParameterError);
        return nullptr;
    }
    if (!context.complete()) return nullptr;
    Tag* tag = resolve(context, target, kind, includeHidden);
    if (tag == nullptr) context.noTag();
    return tag;
}

// targetTag, then the password check: null when it answered already.
Tag* accessibleTag(Context& context, Target& target, std::uint32_t password) {
    Tag* tag = targetTag(context, target, TagKind::Gen2);
    if (tag == nullptr) return nullptr;
    // A TagResult that holds a value is the refusal; an empty one lets the command go on.
    if (auto refused = secure(*tag, password)) {
        context.tagError(*refused);
        return nullptr;
    }
    return tag;
}

// Ends a command from its result: a set result is the error to send, and data is then ignored.
// Callers can therefore pass a reply buffer without looking at the result first, as readG2 and
// getQt do.
void answer(Context& context, TagResult result, std::span<const std::uint8_t> data = {}) {
    if (result) return context.tagError(*result);
    context.ok(data);
}

// What a change of tag state asks of the password: the secured state, or only no wrong one.
enum class Access { Secured, Password };

// Resolves the target, checks the password, makes the change, answers.
template <typename Change>
void changeTag(Context& context, Target& target, std::uint32_t password, Access access,
               Change change, bool includeHidden = false) {
    // includeHidden lets the lookup find tags that are otherwise hidden. protectedMode passes
    // true, because it must reach a tag it has hidden before.
    Tag* tag = targetTag(context, target, TagKind::Gen2, includeHidden);
    if (tag == nullptr) return;
    const TagResult result =
        access == Access::Secured ? requireSecured(*tag, password) : secure(*tag, password);
    // The change runs only after the password check has passed, so a refused command leaves the
    // tag as it was.
    if (!result) change(*tag);
    answer(context, result);
}

TagKind kindOf(std::uint8_t cmd) {
    // Both ends count: 0x58 and 0x5C are GB commands, 0x57 and 0x5D fall to Gen2. The handlers
    // shared by both kinds take the tag kind, the target limit and the pointer width from this one
    // test.
    return cmd >= 0x58 && cmd <= 0x5C ? TagKind::Gb : TagKind::Gen2;
}
std::uint8_t limitOf(std::uint8_t cmd) {
    return kindOf(cmd) == TagKind::Gb ? 15 : 31;
}
// Tells whether the word pointer takes two bytes, which lets it go past word 255. A code missing
// here would have its pointer read as one byte, and the fields after it, password included, would
// be read one byte too early.
bool wideWordPointer(std::uint8_t cmd) {
    return cmd == 0x15 || cmd == 0x16 || cmd == 0xCF || kindOf(cmd) == TagKind::Gb;
}

Bytes littleEndian16(int value) {
    // Going through int16_t keeps the two's complement form of a negative value: -53 becomes
    // 0xFFCB and is sent as CB FF. The value must fit in 16 signed bits.
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

int tenths(const Context& context, const Tag& tag) {
    // Rounds to the nearest tenth, halves away from zero: 25.34 degrees gives 253.
    return static_cast<int>(std::lround(context.field.temperatureOf(tag, context.now) * 10.0));
}

// Matches the whole 8-byte UID. The size is tested before std::equal, so a shorter span is not
// read past its end.
Tag* find6b(Context& context, std::span<const std::uint8_t> uid) {
    for (Tag& tag : context.field.tags())
        if (tag.kind == TagKind::Iso6B && context.field.present(tag, context.now) &&
            uid.size() == 8 && std::equal(uid.begin(), uid.end(), tag.uid.begin()))
            return &tag;
    return nullptr;
}

// After the fields: the length check and the 6B tag of that UID; null when it answered already.
Tag* target6b(Context& context, std::span<const std::uint8_t> uid) {
    // A 6B command names its tag by UID alone, so no mask has to be read. The length check comes
    // first, so the search runs only on a complete request.
    if (!context.complete()) return nullptr;
    Tag* tag = find6b(context, uid);
    if (tag == nullptr) context.noTag();
    return tag;
}

// Picks the tag for commands that carry no target. The strict comparison means that of two equally
// strong tags the earlier one in the list wins. Null when no Gen2 tag is visible.
Tag* strongestVisible(Context& context) {
    Tag* best = nullptr;
    for (Tag& tag : context.field.tags())
        if (tag.kind == TagKind::Gen2 && context.field.visible(tag, context.now) &&
            (best == nullptr || tag.rssi > best->rssi))
            best = &tag;
    return best;
}

}  // namespace

VARNEL_SIM_HANDLER(readG2) {
    // 0x02, 0x15, 0x58: T, memBank, wordPtr (1, or 2), wordCount, password
    RequestReader& in = context.in;
    // The fields are read in wire order and nothing is judged until targetTag has checked the
    // length. A rule about one field belongs after that call.
    Target target = readTarget(in, limitOf(context.cmd));
    const std::uint8_t bank = in.u8();
    const std::uint32_t wordPtr = wideWordPointer(context.cmd) ? in.u16() : in.u8();
    const std::uint8_t count = in.u8();
    const std::uint32_t password = be32(in.password());
    Tag* tag = targetTag(context, target, kindOf(context.cmd));
    if (tag == nullptr) return;
    // 125 words make 250 bytes of reply data. The test comes after the tag lookup, so an oversized
    // count for an absent tag is answered as no tag, not as a parameter error.
    if (count > 125) return context.reply(status::ParameterError);
    Bytes out;
    const TagResult result = readWords(*tag, bank, wordPtr, count, password, out);
    answer(context, result, out);
}

VARNEL_SIM_HANDLER(writeG2) {
    // 0x03, 0x10, 0x16, 0xCF, 0x59: wordCount, T, memBank, wordPtr (1, or 2), data, password
    RequestReader& in = context.in;
    // The word count leads the request because it gives the size of the data field: a count of 3
    // means 6 data bytes, and the password starts right behind them.
    const std::uint8_t count = in.u8();
    Target target = readTarget(in, limitOf(context.cmd));
    const std::uint8_t bank = in.u8();
    const std::uint32_t wordPtr = wideWordPointer(context.cmd) ? in.u16() : in.u8();
    const auto data = in.bytes(count * 2u);
    const std::uint32_t password = be32(in.password());
    Tag* tag = targetTag(context, target, kindOf(context.cmd));
    if (tag == nullptr) return;
    answer(context, writeWords(*tag, bank, wordPtr, data, password));
}

VARNEL_SIM_HANDLER(writeEpcG2) {
    // wordCount, password, EPC: the strongest tag in the field takes the new EPC and PC length.
    RequestReader& in = context.in;
    const std::uint8_t count = in.u8();
    const std::uint32_t password = be32(in.password());
    const auto epc = in.bytes(count * 2u);
    // There is no target and so no mask to read; the length check is made directly instead of
    // through targetTag.
    if (!context.complete()) return;
    // The length field in the PC word has five bits, so 31 words is the most it can express.
    if (count > 31) return context.reply(status::ParameterError);
    Tag* tag = strongestVisible(context);
    if (tag == nullptr) return context.noTag();
    // Word 2 of bank 1 is where the EPC starts, behind the CRC and PC words. The write goes first:
    // if it is refused, the length below must stay unchanged, or the tag would announce a length
    // that does not fit its old EPC.
    if (auto refused = writeWords(*tag, 1, 2, epc, password)) return context.tagError(*refused);
    Bytes& bank = tag->banks[1];
    // Byte 2 is the high byte of the PC word. Its upper five bits take the new word count and the
    // lower three are kept: with a count of 6 and an old value of 0x14 the result is 0x34.
    bank[2] = static_cast<std::uint8_t>((count << 3) | (bank[2] & 0x07));
    context.ok();
}

VARNEL_SIM_HANDLER(eraseG2) {
    // 0x07: T, memBank, wordPtr, wordCount, password; 0x5A: T, memBank, wordPtr (2), count (2),
    // password
    RequestReader& in = context.in;
    const bool gb = kindOf(context.cmd) == TagKind::Gb;
    Target target = readTarget(in, limitOf(context.cmd));
    const std::uint8_t bank = in.u8();
    // The GB form has two-byte pointer and count, the other form one byte each. Both widths must
    // follow the same test, or the password is read from the wrong place.
    const std::uint32_t wordPtr = gb ? in.u16() : in.u8();
    const std::uint32_t count = gb ? in.u16() : in.u8();
    const std::uint32_t password = be32(in.password());
    Tag* tag = targetTag(context, target, kindOf(context.cmd));
    if (tag == nullptr) return;
    // Limits the buffer allocated below to 8192 bytes. Only the two-byte GB count can get this
    // high, and it is answered as a memory overrun without trying the write.
    if (count > 4096) return context.tagError(tagerror::MemoryOverrun);
    // Erasing is a write of zeros, so writeWords applies the same checks as for writeG2.
    const Bytes zeros(count * 2, 0);
    answer(context, writeWords(*tag, bank, wordPtr, zeros, password));
}

VARNEL_SIM_HANDLER(killG2) {
    // 0x05, 0x5C: T, kill password. A killed tag leaves the field for good.
    RequestReader& in = context.in;
    Target target = readTarget(in, limitOf(context.cmd));
    const std::uint32_t password = be32(in.password());
    Tag* tag = targetTag(context, target, kindOf(context.cmd));
    if (tag == nullptr) return;
    // The password here is the kill password, so it goes to killTag and not through the access
    // password check that changeTag would make.
    answer(context, killTag(*tag, password));
}

VARNEL_SIM_HANDLER(lockG2) {
    // 0x06: T, lockSelect, lockAction, password; 0x5B: T, select, action, a third byte, password
    RequestReader& in = context.in;
    Target target = readTarget(in, limitOf(context.cmd));
    const std::uint8_t select = in.u8();
    const std::uint8_t action = in.u8();
    // The extra GB byte is read only to bring the reader to the password; its value is not used.
    if (context.cmd == 0x5B) in.u8();
    const std::uint32_t password = be32(in.password());
    Tag* tag = targetTag(context, target, kindOf(context.cmd));
    if (tag == nullptr) return;
    // Values above the last known selection or action are refused before lockTag sees them. This
    // too follows the tag lookup, so an absent tag is reported first.
    if (select > LockUser || action > PermaLocked) return context.reply(status::ParameterError);
    answer(context, lockTag(*tag, select, action, password));
}

VARNEL_SIM_HANDLER(privacyByEpc) {
    RequestReader& in = context.in;
    Target target = readTarget(in, 31);
    const std::uint32_t password = be32(in.password());
    changeTag(context, target, password, Access::Secured, [&](Tag& tag) { tag.privacy = true; });
}

VARNEL_SIM_HANDLER(privacyWithoutEpc) {
    const std::uint32_t password = be32(context.in.password());
    if (!context.complete()) return;
    // With no EPC in the request one tag is chosen by signal strength. Others in the field keep
    // their state, whereas resetPrivacy goes through all of them.
    Tag* tag = strongestVisible(context);
    if (tag == nullptr) return context.noTag();
    // changeTag needs a target, which this command lacks, so its sequence is repeated here: check,
    // change only when not refused, answer.
    const TagResult result = requireSecured(*tag, password);
    if (!result) tag->privacy = true;
    answer(context, result);
}

VARNEL_SIM_HANDLER(resetPrivacy) {
    // Every tag in privacy whose access password this is comes back.
    const std::uint32_t password = be32(context.in.password());
    if (!context.complete()) return;
    int reset = 0;
    for (Tag& tag : context.field.tags()) {
        // A tag with another password is passed over without an error, since the request may be
        // meant for its neighbours. The search uses present() and not visible(), as the tags
        // sought are those with privacy on.
        if (tag.kind == TagKind::Gen2 && tag.privacy && context.field.present(tag, context.now) &&
            !requireSecured(tag, password)) {
            tag.privacy = false;
            ++reset;
        }
    }
    // The note is set before the test for zero, so a request that matched nothing still records "0
    // reset".
    context.note = std::to_string(reset) + " reset";
    if (reset == 0) return context.noTag();
    context.ok();
}

VARNEL_SIM_HANDLER(checkPrivacy) {
    if (!context.complete()) return;
    bool any = false;
    bool privacy = false;
    // Looks at all present Gen2 tags: the answer is 1 if at least one has privacy on and 0 if none
    // has. With no such tag it is no tag, which is why presence is tracked apart from privacy.
    for (const Tag& tag : context.field.tags()) {
        if (tag.kind != TagKind::Gen2 || !context.field.present(tag, context.now)) continue;
        any = true;
        privacy = privacy || tag.privacy;
    }
    if (!any) return context.noTag();
    context.ok({static_cast<std::uint8_t>(privacy ? 1 : 0)});
}

VARNEL_SIM_HANDLER(easConfigure) {
    RequestReader& in = context.in;
    Target target = readTarget(in, 31);
    const std::uint32_t password = be32(in.password());
    const std::uint8_t setting = in.u8();
    // Only bit 0 counts: 0x03 switches EAS on and 0x02 switches it off.
    changeTag(context, target, password, Access::Secured,
              [&](Tag& tag) { tag.eas = (setting & 0x01) != 0; });
}

VARNEL_SIM_HANDLER(easAlarm) {
    // Status 0 while a tag with EAS set is in the field, else no tag.
    if (!context.complete()) return;
    // The first match is enough, and the answer carries nothing that tells which tag it was.
    for (const Tag& tag : context.field.tags())
        if (tag.kind == TagKind::Gen2 && tag.eas && context.field.present(tag, context.now))
            return context.ok();
    context.reply(status::NoTag);
}

VARNEL_SIM_HANDLER(blockLock) {
    // T, password, blockLockParam: bit n permalocks user-bank words 4n to 4n + 3.
    RequestReader& in = context.in;
    Target target = readTarget(in, 31);
    const std::uint32_t password = be32(in.password());
    const std::uint8_t blocks = in.u8();
    // The bits are added to those already set, so a later request with a bit at 0 does not release
    // its block. A value of 0x05 locks words 0 to 3 and 8 to 11.
    changeTag(context, target, password, Access::Secured,
              [&](Tag& tag) { tag.blockLocks |= blocks; });
}

VARNEL_SIM_HANDLER(getQt) {
    RequestReader& in = context.in;
    Target target = readTarget(in, 31);
    const std::uint32_t password = be32(in.password());
    Tag* tag = targetTag(context, target, TagKind::Gen2);
    if (tag == nullptr) return;
    const TagResult result = requireSecured(*tag, password);
    // The payload is built even when the check refused the password; answer() then sends the error
    // alone. The second byte is the control value as setQt stored it.
    answer(context, result, Bytes{0x00, tag->qtControl});
}

VARNEL_SIM_HANDLER(setQt) {
    RequestReader& in = context.in;
    Target target = readTarget(in, 31);
    // The first of the two control bytes is skipped; the second is the one stored and later
    // returned by getQt.
    in.u8();
    const std::uint8_t control = in.u8();
    const std::uint32_t password = be32(in.password());
    changeTag(context, target, password, Access::Secured,
              [&](Tag& tag) { tag.qtControl = control; });
}

VARNEL_SIM_HANDLER(untraceable) {
    RequestReader& in = context.in;
    Target target = readTarget(in, 31);
    in.bytes(6);
    const std::uint32_t password = be32(in.password());
    Tag* tag = targetTag(context, target, TagKind::Gen2);
    if (tag == nullptr) return;
    answer(context, requireSecured(*tag, password));
}

VARNEL_SIM_HANDLER(authenticate) {
    // T, four parameters, message (6), password: the tag's reply is 10 bytes derived from
    // its TID and the message.
    RequestReader& in = context.in;
    Target target = readTarget(in, 31);
    in.bytes(4);
    const auto message = in.bytes(6);
    const std::uint32_t password = be32(in.password());
    // Returns only after the length check, so message is known to hold its 6 bytes when the loop
    // below indexes it.
    Tag* tag = accessibleTag(context, target, password);
    if (tag == nullptr) return;
    std::uint64_t seed = 0;
    // Folds the whole TID bank into one number, so the same tag gives the same seed each time.
    for (std::uint8_t b : tag->banks[2]) seed = mix(seed, b);
    Bytes reply;
    // Message bytes are reused after the sixth: reply byte 7 takes message byte 1. The index goes
    // into the mix as well, so positions 1 and 7 are not computed from identical input. The same
    // tag and message give the same reply.
    for (std::size_t i = 0; i < 10; ++i)
        reply.push_back(static_cast<std::uint8_t>(mix(seed, message[i % 6], i) >> 32));
    context.ok(reply);
}

VARNEL_SIM_HANDLER(protectedMode) {
    // A protected tag stays out of inventories until the mode is switched off again.
    RequestReader& in = context.in;
    Target target = readTarget(in, 31);
    const std::uint8_t mode = in.u8();
    const std::uint32_t password = be32(in.password());
    // The final true includes hidden tags in the lookup. Without it a tag in protected mode could
    // not be found again to switch the mode off.
    changeTag(
        context, target, password, Access::Secured,
        [&](Tag& tag) { tag.protectedMode = mode != 0; }, true);
}

VARNEL_SIM_HANDLER(read6b) {
    RequestReader& in = context.in;
    const std::uint8_t start = in.u8();
    const auto uid = in.bytes(8);
    const std::uint8_t count = in.u8();
    Tag* tag = target6b(context, uid);
    if (tag == nullptr) return;
    Bytes out;
    // The four arguments select the memory function of the same name, not this handler, which
    // takes only the context.
    const TagResult result = sim::read6b(*tag, start, count, out);
    answer(context, result, out);
}

VARNEL_SIM_HANDLER(write6b) {
    RequestReader& in = context.in;
    const std::uint8_t start = in.u8();
    const auto uid = in.bytes(8);
    // The data has no length field; it is whatever follows the UID, so it must be read last.
    const auto data = in.bytes(in.remaining());
    Tag* tag = target6b(context, uid);
    if (tag == nullptr) return;
    answer(context, sim::write6b(*tag, start, data));
}

VARNEL_SIM_HANDLER(lock6b) {
    // 0x55 locks the byte for good, 0x54 asks whether it is locked.
    RequestReader& in = context.in;
    const std::uint8_t address = in.u8();
    const auto uid = in.bytes(8);
    Tag* tag = target6b(context, uid);
    if (tag == nullptr) return;
    // The lock path hands the address on to sim::lock6b. The query path indexes locked6b itself
    // and so needs its own range check first.
    if (context.cmd == 0x55) return answer(context, sim::lock6b(*tag, address));
    if (address >= tag->memory6b.size()) return context.tagError(tagerror::MemoryOverrun);
    context.ok({static_cast<std::uint8_t>(tag->locked6b[address] ? 1 : 0)});
}

VARNEL_SIM_HANDLER(tagTemperature) {
    // 0x13: E, EPC, two parameters, [two more]; 0x14 adds 6 time bytes after the first two.
    // The answer: the sensor word (4 bytes) and its calibration (3 bytes).
    RequestReader& in = context.in;
    Target target = readTarget(in, 14);
    // Mask mode is not accepted here. Marking the target invalid makes targetTag answer with a
    // parameter error.
    if (target.maskMode) target.valid = false;
    in.bytes(2);
    if (context.cmd == 0x14) in.bytes(6);
    // The last two parameters are optional and taken only when exactly two bytes are left. Another
    // remainder stays unread for the length check to judge.
    if (in.remaining() == 2) in.bytes(2);
    Tag* tag = targetTag(context, target, TagKind::Gen2);
    if (tag == nullptr) return;
    // The tag was found but has no sensor, so this is a tag error and not a missing tag.
    if (!tag->temperatureSensor) return context.tagError(tagerror::Other);
    context.ok(sensorWord(context.field.temperatureOf(*tag, context.now)));
}

VARNEL_SIM_HANDLER(bxTemperature) {
    // E, EPC (no mask mode): whole degrees, low byte first.
    RequestReader& in = context.in;
    const std::uint8_t words = in.u8();
    // The target is filled by hand because the first byte is a plain word count here: 6 means 12
    // EPC bytes. readTarget could take some values of it for mask mode.
    Target target;
    const auto epc = in.bytes(words * 2u);
    target.epc.assign(epc.begin(), epc.end());
    Tag* tag = targetTag(context, target, TagKind::Gen2);
    if (tag == nullptr) return;
    if (!tag->temperatureSensor) return context.tagError(tagerror::Other);
    context.ok(littleEndian16(
        static_cast<int>(std::lround(context.field.temperatureOf(*tag, context.now)))));
}

VARNEL_SIM_HANDLER(tempData) {
    // 0xCD, 0xE8: T, password; tenths of a degree, low byte first.
    RequestReader& in = context.in;
    Target target = readTarget(in, 31);
    const std::uint32_t password = be32(in.password());
    Tag* tag = accessibleTag(context, target, password);
    if (tag == nullptr) return;
    if (!tag->temperatureSensor) return context.tagError(tagerror::Other);
    // Tenths keep one decimal in the integer: 25.3 degrees is 253, sent as FD 00.
    context.ok(littleEndian16(tenths(context, *tag)));
}

VARNEL_SIM_HANDLER(ledControl) {
    // 0xCC, 0xE5: T, parameter, password; 0xCE: T, two parameters, password.
    RequestReader& in = context.in;
    Target target = readTarget(in, 31);
    const std::uint8_t led = in.u8();
    // The second parameter of 0xCE is skipped to reach the password; the first is what gets
    // stored.
    if (context.cmd == 0xCE) in.u8();
    const std::uint32_t password = be32(in.password());
    changeTag(context, target, password, Access::Password, [&](Tag& tag) { tag.led = led; });
}

VARNEL_SIM_HANDLER(ledOrSwitchProtocol) {
    // Two commands share this code and the request length tells them apart: one byte is the
    // setting, more is the LED command. The test must come before a field is read.
    if (otherLayout(context, context.in.size() == 1, "SwitchProtocol", setting)) return;
    context.name = "YL_LED_Controll";
    ledControl(context);
}

VARNEL_SIM_HANDLER(fdCommand) {
    // 0xC0 to 0xCA: T (limit 14) first, except the memory write whose length comes before it.
    RequestReader& in = context.in;
    // The work is split into two switches. The first only reads fields, because the password comes
    // after them and must be checked before the second one touches the tag. A new command needs a
    // case in both, or its fields would be taken for the password.
    const std::uint8_t cmd = context.cmd;
    // The data length of 0xC4 stands before the target, so it has to be read here and kept until
    // the data is reached.
    const std::uint8_t writeLength = cmd == 0xC4 ? in.u8() : 0;
    Target target = readTarget(in, 14);
    std::uint16_t address = 0;
    std::uint16_t value = 0;
    std::uint8_t length = 0;
    std::span<const std::uint8_t> data;
    std::uint8_t parameter = 0;
    switch (cmd) {
        case 0xC1:
            address = in.u16();
            break;
        case 0xC2:
            address = in.u16();
            value = in.u16();
            break;
        case 0xC3:
            address = in.u16();
            length = in.u8();
            break;
        case 0xC4:
            address = in.u16();
            data = in.bytes(writeLength);
            break;
        case 0xC5:
            in.bytes(5);
            break;
        case 0xC6:
            in.bytes(4);
            break;
        case 0xC7:
            in.bytes(4);
            break;
        case 0xC8:
        case 0xC9:
            parameter = in.u8();
            break;
        default:
            break;
    }
    const std::uint32_t password = be32(in.password());
    if (cmd == 0xC3 || cmd == 0xC4) in.bytes(5);  // auxByte, auxData
    Tag* tag = targetTag(context, target, TagKind::Gen2);
    if (tag == nullptr) return;
    // A tag outside the Fd family is refused before its password is looked at.
    if (!tag->fd) return context.tagError(tagerror::Other);
    if (auto refused = secure(*tag, password)) return context.tagError(*refused);
    switch (cmd) {
        case 0xC0:
            // The reset clears registers, logging and sleep; the contents of fdMemory and the LED
            // value stay.
            tag->registers.clear();
            tag->logging = tag->sleeping = false;
            return context.ok();
        case 0xC1: {
            // count() is asked first because operator[] would create the register on a mere read.
            // A register not written yet reads as 0. The value goes out high byte first, unlike
            // the temperature and mode answers.
            const std::uint16_t v = tag->registers.count(address) ? tag->registers[address] : 0;
            return context.ok({static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
        }
        case 0xC2:
            tag->registers[address] = value;
            return context.ok({0x00});
        case 0xC3: {
            // A range that ends exactly at the end of the memory is allowed, and one that goes
            // past it is refused whole, not shortened.
            if (address + static_cast<std::size_t>(length) > tag->fdMemory.size())
                return context.tagError(tagerror::MemoryOverrun);
            return context.ok(std::span(tag->fdMemory).subspan(address, length));
        }
        case 0xC4:
            // Checked before the copy, so a write that does not fit changes nothing.
            if (address + data.size() > tag->fdMemory.size())
                return context.tagError(tagerror::MemoryOverrun);
            std::copy(data.begin(), data.end(), tag->fdMemory.begin() + address);
            return context.ok({0x00});
        case 0xC5:
            return context.ok(littleEndian16(tenths(context, *tag)));
        case 0xC6:
            tag->logging = true;
            return context.ok({0x00});
        case 0xC7:
            tag->logging = false;
            return context.ok();
        case 0xC8: {
            // Low byte: bit 0 logging, bit 1 sleeping, bit 2 a non-zero LED value. High byte: the
            // request's parameter echoed. Logging with the LED on and parameter 2 gives 0x0205,
            // sent as 05 02.
            const int mode = (tag->logging ? 1 : 0) | (tag->sleeping ? 2 : 0) | (tag->led ? 4 : 0) |
                             (parameter << 8);
            return context.ok(littleEndian16(mode));
        }
        case 0xC9:
            tag->led = parameter;
            return context.ok();
        // Within this handler only the reset, 0xC0, clears the flag again.
        case 0xCA:
            tag->sleeping = true;
            return context.ok();
        default:
            return context.reply(status::UnknownCommand);
    }
}

VARNEL_SIM_HANDLER(fdExtReadMemory) {
    // T, memAddr (2), readLen (2), password, auxByte, auxData (4): the memory in numbered chunks.
    RequestReader& in = context.in;
    Target target = readTarget(in, 14);
    const std::uint16_t address = in.u16();
    const std::uint16_t length = in.u16();
    const std::uint32_t password = be32(in.password());
    in.bytes(5);
    // The steps of targetTag are done one by one because this command reports its failures as
    // plain statuses: a tag that is absent or not of the Fd family is no tag, and a refused
    // password or a range past the end is a parameter error.
    finishTarget(in, target);
    if (!target.valid || !context.complete()) return;
    Tag* tag = resolve(context, target, TagKind::Gen2);
    if (tag == nullptr || !tag->fd) return context.reply(status::NoTag);
    if (secure(*tag, password) || address + static_cast<std::size_t>(length) > tag->fdMemory.size())
        return context.reply(status::ParameterError);
    // Each frame carries its data size in one byte, so a chunk must not exceed 255.
    constexpr std::size_t chunk = 240;
    std::size_t at = 0;
    std::uint16_t sequence = 0;
    // The body runs at least once, so a length of 0 still gets a final frame with an empty chunk.
    // A length of 500 gives chunks of 240, 240 and 20 with sequence numbers 0, 1 and 2.
    do {
        const std::size_t size = std::min<std::size_t>(chunk, length - at);
        Bytes data{static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence),
                   static_cast<std::uint8_t>(size)};
        data.insert(data.end(), tag->fdMemory.begin() + address + at,
                    tag->fdMemory.begin() + address + at + size);
        // The position moves on before the status is chosen, so the frame that reaches the length
        // is the one marked final. A length of 480 ends with its second frame and needs no empty
        // third.
        at += size;
        ++sequence;
        context.reply(at >= length ? status::Final : status::MoreFrames, data);
    } while (at < length);
}

VARNEL_SIM_HANDLER(queryAndIdentify) {
    // E, EPC: 0x00, identity length 8, the TID's first 8 bytes, 0x01, 2 more TID bytes, 12 user
    // bytes.
    RequestReader& in = context.in;
    Target target = readTarget(in, 15);
    if (target.maskMode) target.valid = false;
    Tag* tag = targetTag(context, target, TagKind::Gen2);
    if (tag == nullptr) return;
    // Works on copies, so the padding does not alter the tag. Banks shorter than 12 bytes are
    // filled with zeros, which keeps the iterator ranges below valid and the answer at 25 bytes.
    Bytes tid = tag->banks[2];
    tid.resize(12, 0);
    Bytes user = tag->banks[3];
    user.resize(12, 0);
    Bytes data{0x00, 0x08};
    data.insert(data.end(), tid.begin(), tid.begin() + 8);
    data.push_back(0x01);
    data.insert(data.end(), tid.begin() + 8, tid.begin() + 10);
    data.insert(data.end(), user.begin(), user.end());
    context.ok(data);
}

VARNEL_SIM_HANDLER(firstIdentifyOrSetQs) {
    // The request length decides between the two commands: exactly two bytes are the QS setting,
    // stored as received for GetQS to return.
    if (context.in.size() == 2) {
        context.name = "SetQS";
        context.state.set("qs", context.in.all());
        context.changed = true;
        return context.ok();
    }
    context.name = "FirstIdentify";
    if (!context.complete()) return;
    // The counter is raised before use, so successive calls mix different input, while a run with
    // the same seed and the same order of calls repeats the same words.
    const std::uint64_t word =
        mix(context.field.options().seed, 0x1D, ++context.core.identifyCounter);
    context.ok({static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
                static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)});
}

VARNEL_SIM_HANDLER(secondIdentifyOrGetQs) {
    // An empty request is GetQS; otherwise an 8-byte challenge is expected.
    if (context.in.size() == 0) {
        context.name = "GetQS";
        return context.ok(context.state.get("qs"));
    }
    context.name = "SecondIdentify";
    const auto challenge = context.in.bytes(8);
    if (!context.complete()) return;
    Bytes reply;
    // Each challenge byte is XORed with a byte made from the field's seed and its position. The
    // identify counter plays no part, so the same challenge gets the same reply throughout a run.
    for (std::size_t i = 0; i < 8; ++i)
        reply.push_back(static_cast<std::uint8_t>(
            challenge[i] ^ (mix(context.field.options().seed, 0x2D, i) >> 40)));
    reply.push_back(0x90);
    reply.push_back(0x00);
    context.ok(reply);
}

VARNEL_SIM_HANDLER(emTemperatureOrSetFTime) {
    if (otherLayout(context, context.in.size() == 1, "SetFTime", setting)) return;
    context.name = "GetEMTmpData";
    // T, two parameters, password: with a non-zero first parameter a 4-byte lead block (the
    // sensor word), then the temperature in tenths and the tag's RSSI as two 4-byte values.
    RequestReader& in = context.in;
    Target target = readTarget(in, 15);
    const std::uint8_t lead = in.u8();
    in.u8();
    const std::uint32_t password = be32(in.password());
    Tag* tag = accessibleTag(context, target, password);
    if (tag == nullptr) return;
    if (!tag->temperatureSensor) return context.tagError(tagerror::Other);
    const double celsius = context.field.temperatureOf(*tag, context.now);
    Bytes data;
    if (lead != 0) {
        // Only the first 4 bytes, the sensor word, are sent; the calibration behind them is left
        // out. The answer is 12 bytes with this block and 8 without.
        const Bytes word = sensorWord(celsius);
        data.assign(word.begin(), word.begin() + 4);
    }
    // The signed step keeps negative temperatures in two's complement: -5.3 degrees is -53, sent
    // as FF FF FF CB. The high byte goes first here, unlike in tempData.
    const auto value =
        static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(celsius * 10.0)));
    for (int i = 3; i >= 0; --i) data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    data.insert(data.end(), {0x00, 0x00, 0x00, tag->rssi});
    context.ok(data);
}

VARNEL_SIM_HANDLER(spiOrGetFTime) {
    // GetFTime is the empty request on this code, so the test comes before the first field is
    // read.
    if (otherLayout(context, context.in.size() == 0, "GetFTime", getSetting)) return;
    context.name = "GetSPI";
    // cmdLen, T, respLen, three parameters, command bytes, password: the reply is the command
    // bytes inverted, repeated to respLen.
    RequestReader& in = context.in;
    // The command length stands before the target and is needed later to size the command bytes.
    const std::uint8_t commandLength = in.u8();
    Target target = readTarget(in, 15);
    const std::uint8_t replyLength = in.u8();
    in.bytes(3);
    const auto command = in.bytes(commandLength);
    const std::uint32_t password = be32(in.password());
    Tag* tag = accessibleTag(context, target, password);
    if (tag == nullptr) return;
    Bytes reply;
    // The reply stops at 250 bytes even when more is asked for. Command bytes 9F 00 with a reply
    // length of 4 give 60 FF 60 FF. An empty command gives 0xFF bytes, which also avoids a
    // remainder by zero.
    for (std::size_t i = 0; i < replyLength && i < 250; ++i)
        reply.push_back(command.empty() ? 0xFF
                                        : static_cast<std::uint8_t>(~command[i % command.size()]));
    context.ok(reply);
}

VARNEL_SIM_HANDLER(resetAlarm) {
    RequestReader& in = context.in;
    Target target = readTarget(in, 15);
    const std::uint32_t password = be32(in.password());
    // Access::Password asks only that the password is not wrong, as for the LED; the privacy and
    // EAS changes ask for the secured state.
    changeTag(context, target, password, Access::Password, [&](Tag& tag) { tag.alarm = false; });
}

}  // namespace varnel::sim
