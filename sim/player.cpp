/*
 * Simulates a player device on a host bus: a flash chip (Nand), an optional card and a
 * PlayerConfig, all guarded by the mutex m_. Host writes enter through hostWrite. Depending on
 * mode and boot state, takeWrite passes them to the boot ROM as a load image, treats them as the
 * data phase of a pending flash or card write, or decodes them as a command frame. A command frame
 * goes through executeFrame to a handler picked from a static table. Handlers either leave a
 * packet-padded reply for hostRead to hand out or record a pending write, whose data the next
 * hostWrite brings. Changes in whether the device code runs are computed under m_ as a Notice and
 * delivered to listeners after m_ is released. save and load keep the config and boot state as
 * attributes of the flash image.
 */
#include "sim/player.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "protocol/wire.h"

namespace sim {
namespace {
// The size indexes a player's flash can have (Nand::idForSizeIndex).
constexpr unsigned kFirstPlayerSizeIndex = 3;
// Inclusive bound: load tries every size index from 3 through 35 against the image's maker and
// device bytes.
constexpr unsigned kLastPlayerSizeIndex = 35;
}  // namespace

namespace {

// Status byte of a card command sent to an empty slot.
constexpr std::uint8_t kNoCardStatus = 0xFF;

// Formats as uppercase hex with a 0x prefix, e.g. 255 gives "0xFF". The 16-byte buffer holds
// "0xFFFFFFFF" and its terminator. load parses these strings back with stoul base 0, so they
// round-trip.
std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

}  // namespace

// These names are also the saved "mode" attribute that parseMode reads back, so changing one
// breaks loading of saved images; an out-of-range value falls back to "off".
const char* modeName(PlayerMode m) {
    switch (m) {
        case PlayerMode::Off: return "off";
        case PlayerMode::Recovery: return "recovery";
        case PlayerMode::Normal: return "normal";
        case PlayerMode::MassStorage: return "mass-storage";
    }
    return "off";
}

const char* bootStateName(BootState s) {
    switch (s) {
        case BootState::Off: return "off";
        case BootState::WaitingForImage: return "boot ROM, waiting for a load image";
        case BootState::ReceivingImage: return "boot ROM, receiving a load image";
        case BootState::DeviceCodeRunning: return "device code running";
    }
    return "off";
}

// Exact, case-sensitive match against modeName, e.g. "mass-storage" gives MassStorage while
// "Normal" gives nullopt.
std::optional<PlayerMode> parseMode(const std::string& text) {
    for (PlayerMode m : {PlayerMode::Off, PlayerMode::Recovery, PlayerMode::Normal, PlayerMode::MassStorage})
        if (text == modeName(m)) return m;
    return std::nullopt;
}

// reportedRunning_ is seeded from the mode alone, so noticeLocked only fires once runningLocked
// first differs from that guess.
Player::Player(std::unique_ptr<Nand> nand, PlayerConfig config) : nand_(std::move(nand)), config_(config) {
    reportedRunning_ = config_.mode == PlayerMode::Normal;
}

Player::~Player() = default;

// Returns null when the size index has no flash identity; otherwise builds a blank Nand carrying
// the given factory bad blocks.
std::unique_ptr<Player> Player::makeFresh(unsigned sizeIndex, std::vector<std::uint32_t> factoryBad,
                                          PlayerConfig config) {
    auto id = Nand::idForSizeIndex(sizeIndex);
    if (!id) return nullptr;
    return std::make_unique<Player>(std::make_unique<Nand>(*id, std::move(factoryBad)), config);
}

// Although const, this changes the attributes of the owned Nand before saving it. Numbers go out
// as hex so that load's base-0 parse reads them back, and deviceCode_ is stored as "running" or
// "boot-rom".
bool Player::save(const std::string& imagePath, std::string* error) const {
    std::lock_guard g(m_);
    nand_->setAttribute("chip", std::to_string(config_.chip));
    nand_->setAttribute("device_version", hex(config_.deviceVersion));
    nand_->setAttribute("device_code_version", hex(config_.deviceCodeVersion));
    nand_->setAttribute("info_kind0", hex(config_.infoKind0));
    nand_->setAttribute("power", std::to_string(config_.power));
    nand_->setAttribute("mode", modeName(config_.mode));
    nand_->setAttribute("card_code_version", hex(config_.cardCodeVersion));
    nand_->setAttribute("flash_serial", config_.flashSerial);
    nand_->setAttribute("device_code", deviceCode_ ? "running" : "boot-rom");
    nand_->setAttribute("refused_load_images", std::to_string(refused_));
    nand_->setAttribute("last_refusal", lastRefusal_);
    return nand_->save(imagePath, error);
}

// Validation order: flash identity first, then numeric attributes, serial length, device_code,
// chip and mode. The first failure sets *error and returns null. A missing attribute keeps the
// PlayerConfig default.
std::unique_ptr<Player> Player::load(const std::string& imagePath, std::string* error) {
    auto nand = Nand::load(imagePath, error);
    if (!nand) return nullptr;
    PlayerConfig c;
    const std::string meta = imagePath + ".meta";
    // A player's flash has the identity of its size: one changed maker or device
    // byte describes another chip, whose commands and layout the player does not use.
    bool known = false;
    // Stops at the first size index whose identity matches both the maker and the device byte.
    for (unsigned size = kFirstPlayerSizeIndex; size <= kLastPlayerSizeIndex && !known; ++size) {
        const std::optional<NandId> id = Nand::idForSizeIndex(size);
        known = id && id->maker == nand->id().maker && id->device == nand->id().device;
    }
    if (!known) {
        if (error) {
            char text[96];
            std::snprintf(text, sizeof text, "maker 0x%02X device 0x%02X", unsigned(nand->id().maker),
                          unsigned(nand->id().device));
            *error = meta + ": the flash identity (" + text + ") is not one a player's flash has";
        }
        return nullptr;
    }
    // An absent attribute returns true and leaves *out unchanged. Base 0 accepts "26" or "0x1A",
    // both giving 26. "26k" leaves used at 2, not 3, and fails, as does any value above 32 bits.
    auto number = [&](const char* name, std::uint32_t* out) {
        auto v = nand->attribute(name);
        if (!v) return true;
        try {
            std::size_t used = 0;
            unsigned long n = std::stoul(*v, &used, 0);
            if (used != v->size() || n > 0xFFFFFFFFul) throw std::invalid_argument(name);
            *out = static_cast<std::uint32_t>(n);
            return true;
        } catch (const std::exception&) {
            if (error) *error = meta + ": attribute " + name + " is not a number: '" + *v + "'";
            return false;
        }
    };
    // The chip is parsed into a local so it can be checked against the two known chips before it
    // is stored in c.
    std::uint32_t chip = c.chip;
    if (!number("chip", &chip) || !number("device_version", &c.deviceVersion) ||
        !number("device_code_version", &c.deviceCodeVersion) || !number("info_kind0", &c.infoKind0) ||
        !number("power", &c.power) || !number("card_code_version", &c.cardCodeVersion))
        return nullptr;
    std::uint32_t refused = 0;
    if (!number("refused_load_images", &refused)) return nullptr;
    if (auto serial = nand->attribute("flash_serial")) {
        // Same length limit that setConfig enforces, so a loaded serial always fits the serial
        // reply.
        if (serial->size() > wire::kMaxSerialBytes) {
            if (error)
                *error = meta + ": flash_serial of " + std::to_string(serial->size()) + " bytes is longer than " +
                         std::to_string(wire::kMaxSerialBytes);
            return nullptr;
        }
        c.flashSerial = *serial;
    }
    // An image without a device_code attribute loads with its device code running.
    bool deviceCode = true;
    if (auto d = nand->attribute("device_code")) {
        if (*d != "running" && *d != "boot-rom") {
            if (error) *error = meta + ": device_code must be running or boot-rom, not '" + *d + "'";
            return nullptr;
        }
        deviceCode = *d == "running";
    }
    if (chip != wire::kChip2600 && chip != wire::kChip2610) {
        if (error) *error = meta + ": chip must be 2600 or 2610, not " + std::to_string(chip);
        return nullptr;
    }
    c.chip = chip;
    if (auto m = nand->attribute("mode")) {
        auto mode = parseMode(*m);
        if (!mode) {
            if (error) *error = meta + ": unknown player mode '" + *m + "'";
            return nullptr;
        }
        c.mode = *mode;
    }
    // Copied out before nand is moved into the new player.
    std::string lastRefusal = nand->attribute("last_refusal").value_or("");
    auto player = std::make_unique<Player>(std::move(nand), c);
    player->deviceCode_ = deviceCode;
    // reportedRunning_ is matched to the loaded state, so the first call that computes a notice
    // does not report a change that never happened.
    player->reportedRunning_ = player->deviceCodeRunning();
    player->refused_ = refused;
    player->lastRefusal_ = std::move(lastRefusal);
    return player;
}

// Replacing one card with another also sets cardChanged_, so the next slot-0 detect reports the
// change once.
void Player::insertCard(std::shared_ptr<Card> card) {
    std::lock_guard g(m_);
    card_ = std::move(card);
    cardChanged_ = true;
}

void Player::removeCard() {
    std::lock_guard g(m_);
    card_.reset();
    cardChanged_ = true;
}

std::shared_ptr<Card> Player::card() const {
    std::lock_guard g(m_);
    return card_;
}

PlayerConfig Player::config() const {
    std::lock_guard g(m_);
    return config_;
}

// An over-long serial is refused before any state changes. A mode change goes through
// enterModeLocked so pending replies, writes and boot ROM state are dropped. The notice is
// computed under m_ but delivered after it is released, so listeners run without m_ held.
bool Player::setConfig(const PlayerConfig& c) {
    if (c.flashSerial.size() > wire::kMaxSerialBytes) return false;
    Notice n;
    {
        std::lock_guard g(m_);
        const PlayerMode before = config_.mode;
        config_ = c;
        if (before != c.mode) enterModeLocked(c.mode);
        n = noticeLocked();
    }
    notify(n);
    return true;
}

PlayerMode Player::mode() const {
    std::lock_guard g(m_);
    return config_.mode;
}

// Every mode entry discards the reply, the pending write and the boot ROM progress, and marks the
// device code as running. powerOnIntoBootRom clears deviceCode_ afterwards. Entering Normal makes
// the next READ_ID report a changed flash, and the next detect report a card if one is inserted.
void Player::enterModeLocked(PlayerMode m) {
    config_.mode = m;
    reply_.reset();
    pendingWrite_.reset();
    rom_.reset();
    // Normal mode without a load: the device code runs from the start.
    deviceCode_ = true;
    if (m == PlayerMode::Normal) {
        flashChanged_ = true;
        cardChanged_ = card_ != nullptr;
    }
}

void Player::setMode(PlayerMode m) {
    Notice n;
    {
        std::lock_guard g(m_);
        enterModeLocked(m);
        n = noticeLocked();
    }
    notify(n);
}

// Flash power is restored before the lock is taken. deviceCode_ must be cleared after
// enterModeLocked, which sets it, leaving a Normal-mode player waiting in the boot ROM for a load
// image.
void Player::powerOnIntoBootRom() {
    nand_->restorePower();
    Notice n;
    {
        std::lock_guard g(m_);
        enterModeLocked(PlayerMode::Normal);
        deviceCode_ = false;
        n = noticeLocked();
    }
    notify(n);
}

// Example: Recovery with bytes already received gives ReceivingImage, while Normal with
// deviceCode_ false and nothing received gives WaitingForImage. Mass storage reports Off even when
// powered.
BootState Player::bootState() const {
    std::lock_guard g(m_);
    if (!onTheBus() || config_.mode == PlayerMode::MassStorage) return BootState::Off;
    if (config_.mode == PlayerMode::Normal && deviceCode_) return BootState::DeviceCodeRunning;
    return rom_.received() ? BootState::ReceivingImage : BootState::WaitingForImage;
}

bool Player::deviceCodeRunning() const {
    std::lock_guard g(m_);
    return runningLocked();
}

// Caller must hold m_; all three conditions are needed, so a Normal player that lost flash power
// is not running.
bool Player::runningLocked() const { return onTheBus() && config_.mode == PlayerMode::Normal && deviceCode_; }

std::uint64_t Player::refusedLoadImages() const {
    std::lock_guard g(m_);
    return refused_;
}

std::string Player::lastRefusal() const {
    std::lock_guard g(m_);
    return lastRefusal_;
}

LoadedImage Player::lastLoadedImage() const {
    std::lock_guard g(m_);
    return loadedImage_;
}

// Ids come from a counter that only increases, so an id is not reused while this Player lives.
std::uint64_t Player::addDeviceCodeListener(DeviceCodeListener listener) {
    std::lock_guard g(m_);
    listeners_.emplace_back(nextListener_, std::move(listener));
    return nextListener_++;
}

// notifyMutex_ is taken before m_, the same order notify uses. A delivery already in progress
// finishes before the listener is removed.
void Player::removeDeviceCodeListener(std::uint64_t id) {
    std::lock_guard n(notifyMutex_);
    std::lock_guard g(m_);
    std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

void Player::setDeviceCodeListener(DeviceCodeListener listener) {
    std::lock_guard n(notifyMutex_);
    std::lock_guard g(m_);
    kernelListener_ = std::move(listener);
}

void Player::markFlashChanged() {
    std::lock_guard g(m_);
    flashChanged_ = true;
}

// Reports transitions only. With reportedRunning_ false and the player now running, this returns
// {true, true} and records it, so an immediate second call returns an empty notice.
Player::Notice Player::noticeLocked() {
    const bool running = runningLocked();
    if (running == reportedRunning_) return {};
    reportedRunning_ = running;
    return {true, running};
}

// Listeners are copied under m_ and called without it. notifyMutex_ serializes deliveries so
// listeners see transitions in the order they were computed. The kernel listener is called after
// the others.
void Player::notify(Notice n) {
    if (!n.due) return;
    std::lock_guard serial(notifyMutex_);
    std::vector<DeviceCodeListener> targets;
    {
        std::lock_guard g(m_);
        for (const auto& l : listeners_) targets.push_back(l.second);
        if (kernelListener_) targets.push_back(kernelListener_);
    }
    for (const auto& t : targets) t(n.running);
}

std::string Player::lastProtocolError() const {
    std::lock_guard g(m_);
    return lastError_;
}

std::uint64_t Player::framesExecuted() const {
    std::lock_guard g(m_);
    return frames_;
}

std::vector<std::pair<std::uint8_t, std::uint8_t>> Player::frameLog() const {
    std::lock_guard g(m_);
    return frameLog_;
}

void Player::clearFrameLog() {
    std::lock_guard g(m_);
    frameLog_.clear();
}

// Drops any reply and pending write without recording an error.
void Player::transferCancelled() {
    std::lock_guard g(m_);
    reply_.reset();
    pendingWrite_.reset();
}

// Records the message and drops the reply and any pending write, so the host's next transfer
// starts fresh. It returns Failed with zero bytes moved, and lastError_ keeps the message until
// the next protocol error.
HostTransfer Player::protocolError(std::string what) {
    lastError_ = std::move(what);
    reply_.reset();
    replyInPieces_ = false;
    pendingWrite_.reset();
    return {HostTransfer::Status::Failed, 0};
}

// Pads with zeros up to whole packets; with 64-byte packets a 70-byte reply becomes 128 bytes. The
// reply is marked as read-whole, and callers that allow pieces set replyInPieces_ afterwards.
void Player::setReply(std::vector<std::uint8_t> reply) {
    // Replies go out in whole 64-byte packets.
    reply.resize(wire::packets(static_cast<std::uint32_t>(reply.size())) * wire::kPacket, 0);
    reply_ = std::move(reply);
    replyInPieces_ = false;
}

// Device-class frames always expect flag 0, and flash-class frames expect 0 when the device code
// version is at most 0x100. Otherwise the shape's direction is expected. On mismatch the message
// is left in lastError_ for executeFrame.
bool Player::checkFlag(std::uint8_t cls, std::uint8_t flag, std::uint8_t expected) {
    std::uint8_t want = expected;
    if (cls == wire::CMD_CLASS_DEVICE) want = 0;
    if (cls == wire::CMD_CLASS_FLASH && config_.deviceCodeVersion <= 0x100) want = 0;
    if (flag == want) return true;
    lastError_ = "class " + std::to_string(cls) + " frame carries direction flag " + hex(flag) + ", device code " +
                 hex(config_.deviceCodeVersion) + " expects " + hex(want);
    return false;
}

// Addresses count data bytes only (flashpage::kData per page). With 32 pages per block, address 33
// * kData gives block 1, page 1. Unaligned addresses and pages past the end are rejected.
bool Player::pageAddress(std::uint32_t address, std::uint32_t* block, std::uint32_t* page) {
    const auto& g = nand_->geometry();
    if (address % flashpage::kData) return false;
    const std::uint64_t p = address / flashpage::kData;
    if (p >= g.pages()) return false;
    *block = static_cast<std::uint32_t>(p / g.pagesPerBlock);
    *page = static_cast<std::uint32_t>(p % g.pagesPerBlock);
    return true;
}

// Power is checked again after takeWrite, because a flash operation during the transfer can leave
// the chip unpowered.
HostTransfer Player::hostWrite(std::span<const std::uint8_t> data) {
    HostTransfer t;
    Notice n;
    {
        std::lock_guard g(m_);
        // A player without power is gone from the bus, and so is one whose power
        // failed while it took this transfer: the host must not count it as done.
        if (!onTheBus()) {
            t = refuse();
        } else {
            t = takeWrite(data);
            if (!onTheBus()) t = refuse();
        }
        n = noticeLocked();
    }
    notify(n);
    return t;
}

bool Player::onTheBus() const { return config_.mode != PlayerMode::Off && nand_->powered(); }

// Routing: Recovery, or Normal before the device code starts, feeds the boot ROM. A pending write
// consumes this transfer as its data phase. Anything else in Normal mode is a new command frame.
HostTransfer Player::takeWrite(std::span<const std::uint8_t> data) {
    const auto n = static_cast<std::uint32_t>(data.size());
    if (config_.mode == PlayerMode::Recovery || (config_.mode == PlayerMode::Normal && !deviceCode_))
        return takeLoadImage(data);
    if (config_.mode != PlayerMode::Normal) return {HostTransfer::Status::Failed, 0};

    // The pending flash write is cleared before the size check, so a data phase of the wrong size
    // cancels the write instead of waiting for another try.
    if (pendingWrite_) {
        if (std::holds_alternative<CardWrite>(*pendingWrite_)) return receiveCardData(data);
        const FlashWrite w = std::get<FlashWrite>(*pendingWrite_);
        pendingWrite_.reset();
        if (n != w.count * flashpage::kLength)
            return protocolError("write data of " + std::to_string(n) + " bytes, expected " +
                                 std::to_string(w.count * flashpage::kLength));
        const auto& geo = nand_->geometry();
        for (std::uint32_t i = 0; i < w.count; ++i) {
            // A linear page index lets a run cross block boundaries. With 64 pages per block,
            // block 2 page 62 with count 3 writes (2,62), (2,63) and (3,0).
            const std::uint64_t p = std::uint64_t(w.block) * geo.pagesPerBlock + w.page + i;
            // A failed program leaves the page as it was; the host finds out by reading back.
            nand_->programPage(static_cast<std::uint32_t>(p / geo.pagesPerBlock),
                               static_cast<std::uint32_t>(p % geo.pagesPerBlock),
                               data.subspan(std::size_t(i) * flashpage::kLength, flashpage::kLength));
        }
        return {HostTransfer::Status::Done, n};
    }
    reply_.reset();  // a new frame discards a reply the host never read
    return executeFrame(data);
}

HostTransfer Player::hostRead(std::span<std::uint8_t> data) {
    HostTransfer t;
    Notice n;
    {
        std::lock_guard g(m_);
        t = onTheBus() ? takeRead(data) : refuse();
        n = noticeLocked();
    }
    notify(n);
    return t;
}

// Pending means no reply yet. Example: with a 128-byte reply readable in pieces, a 64-byte read
// returns 64 bytes and leaves 64. The same read of a whole-only reply is a protocol error. A read
// larger than the reply copies only the reply.
HostTransfer Player::takeRead(std::span<std::uint8_t> data) {
    if (!reply_) return {HostTransfer::Status::Pending, 0};
    // Bulk data goes out in whole packets: a read must take whole packets, and the
    // whole reply unless the reply is a data phase that may be read in pieces.
    if (data.size() % wire::kPacket != 0 || data.empty())
        return protocolError("read of " + std::to_string(data.size()) +
                             " bytes is not a whole number of 64-byte packets");
    if (data.size() < reply_->size() && !replyInPieces_)
        return protocolError("read of " + std::to_string(data.size()) + " bytes for a reply of " +
                             std::to_string(reply_->size()));
    const std::size_t n = std::min(data.size(), reply_->size());
    std::memcpy(data.data(), reply_->data(), n);
    if (n == reply_->size()) {
        reply_.reset();
        replyInPieces_ = false;
    } else {
        reply_->erase(reply_->begin(), reply_->begin() + std::ptrdiff_t(n));
    }
    return {HostTransfer::Status::Done, static_cast<std::uint32_t>(n)};
}

// Every accepted chunk reports all its bytes as done. A refusal increments the refusal count and
// keeps the boot ROM's explanation for lastRefusal and save.
HostTransfer Player::takeLoadImage(std::span<const std::uint8_t> data) {
    const auto n = static_cast<std::uint32_t>(data.size());
    switch (rom_.take(data)) {
        case BootRom::Outcome::NeedMore: return {HostTransfer::Status::Done, n};
        case BootRom::Outcome::Start:
            deviceCodeStarted();
            return {HostTransfer::Status::Done, n};
        case BootRom::Outcome::Refused:
            ++refused_;
            lastRefusal_ = rom_.problem();
            return protocolError("the boot ROM refused the load image: " + lastRefusal_);
    }
    return {HostTransfer::Status::Failed, 0};
}

// The loaded image is kept for lastLoadedImage. Like a Normal mode entry, this drops transfer
// state and makes the next READ_ID, and the next detect when a card is present, report a change.
void Player::deviceCodeStarted() {
    loadedImage_ = rom_.loaded();
    // A player loaded in recovery mode comes back as a normal device.
    config_.mode = PlayerMode::Normal;
    deviceCode_ = true;
    reply_.reset();
    pendingWrite_.reset();
    flashChanged_ = true;
    cardChanged_ = card_ != nullptr;
}

// The device code's command set: one handler per frame shape.
const Player::Handler* Player::handlerFor(std::uint8_t cls, std::uint8_t op) {
    struct Entry {
        std::uint8_t cls, op;
        Handler handler;
    };
    using namespace wire;
    // Searched linearly; the returned pointer refers to this static table and stays valid. Several
    // opcodes share a handler (writePages, cardRegister, cardBlocks), which tells them apart by
    // the frame's op.
    static constexpr Entry kHandlers[] = {
        {CMD_CLASS_DEVICE, CMD_GET_INFO, &Player::getInfo},
        {CMD_CLASS_DEVICE, CMD_GET_POWER, &Player::getPower},
        {CMD_CLASS_DEVICE, CMD_GET_CHIP, &Player::getChip},
        {CMD_CLASS_FLASH, CMD_READ_ID, &Player::readId},
        {CMD_CLASS_FLASH, CMD_READ_SERIAL, &Player::readSerial},
        {CMD_CLASS_FLASH, CMD_READ_PAGES, &Player::readPages},
        {CMD_CLASS_FLASH, CMD_READ_SPARE_INFO, &Player::readSpareInfo},
        {CMD_CLASS_FLASH, CMD_ERASE_BLOCK, &Player::eraseBlock},
        {CMD_CLASS_FLASH, CMD_WRITE_PAGE, &Player::writePages},
        {CMD_CLASS_FLASH, CMD_WRITE_PAGES, &Player::writePages},
        {CMD_CLASS_CARD, CMD_CARD_DETECT, &Player::cardDetect},
        {CMD_CLASS_CARD, CMD_CARD_STATUS, &Player::cardStatus},
        {CMD_CLASS_CARD, CMD_CARD_READ_CID, &Player::cardRegister},
        {CMD_CLASS_CARD, CMD_CARD_READ_OCR, &Player::cardOcr},
        {CMD_CLASS_CARD, CMD_CARD_READ_CSD, &Player::cardRegister},
        {CMD_CLASS_CARD, CMD_CARD_PROGRAM_CSD, &Player::cardProgramCsd},
        {CMD_CLASS_CARD, CMD_CARD_READ_BLOCK, &Player::cardBlocks},
        {CMD_CLASS_CARD, CMD_CARD_READ_BLOCKS, &Player::cardBlocks},
        {CMD_CLASS_CARD, CMD_CARD_WRITE_BLOCK, &Player::cardBlocks},
        {CMD_CLASS_CARD, CMD_CARD_WRITE_BLOCKS, &Player::cardBlocks},
        {CMD_CLASS_CARD, CMD_CARD_ERASE, &Player::cardErase},
        {CMD_CLASS_CARD, CMD_CARD_READ_SERIAL, &Player::cardReadSerial},
    };
    for (const Entry& e : kHandlers)
        if (e.cls == cls && e.op == op) return &e.handler;
    return nullptr;
}

// Bytes 0, 1 and 2 are opcode, class and direction flag. The frame is counted and logged before
// validation, so rejected frames still show in framesExecuted and frameLog.
HostTransfer Player::executeFrame(std::span<const std::uint8_t> bytes) {
    const auto n = static_cast<std::uint32_t>(bytes.size());
    if (n < 3) return protocolError("frame of " + std::to_string(n) + " bytes is shorter than one word");
    const std::uint8_t op = bytes[0], cls = bytes[1], flag = bytes[2];
    ++frames_;
    frameLog_.emplace_back(op, cls);

    const wire::FrameShape* shape = wire::frameShape(cls, op);
    const Handler* handler = handlerFor(cls, op);
    // The class check comes first so an out-of-range class gets its own message before the
    // unknown-opcode one.
    if (cls > wire::CMD_CLASS_CARD) return protocolError("no device answers command class " + std::to_string(cls));
    if (!shape || !handler) return protocolError("unknown class " + std::to_string(cls) + " opcode " + hex(op));
    if (n != shape->length)
        return protocolError(std::string(shape->name) + " frame of " + std::to_string(n) + " bytes, expected " +
                             std::to_string(shape->length));
    if (!checkFlag(cls, flag, shape->direction)) return protocolError(lastError_);

    // For card frames the card's status for this opcode is fetched before the handler runs. Each
    // handler decides whether a nonzero status fails the transfer or goes into its reply.
    Exchange x{wire::decodeFrame(*shape, bytes), *shape, n};
    if (cls == wire::CMD_CLASS_CARD) {
        // One slot: a frame for another slot finds it as empty as an empty slot 0.
        x.card = x.frame.unit == 0 ? card_.get() : nullptr;
        x.cardStatus = x.card ? x.card->takeCommandStatus(op) : kNoCardStatus;
    }
    return (this->*(*handler))(x);
}

// Like protocolError but leaves lastError_ untouched; used when the player is off the bus or the
// flash stops answering.
HostTransfer Player::refuse() {
    reply_.reset();
    replyInPieces_ = false;
    pendingWrite_.reset();
    return {HostTransfer::Status::Failed, 0};
}

// The transfer reports the command frame's length as done, not the reply's; the reply waits for
// hostRead.
HostTransfer Player::answer(const Exchange& x, std::span<const std::uint8_t> reply) {
    setReply(std::vector<std::uint8_t>(reply.begin(), reply.end()));
    return {HostTransfer::Status::Done, x.length};
}

HostTransfer Player::getInfo(const Exchange& x) {
    const wire::InfoEntry entries[] = {{wire::kInfoKindIdentification, config_.infoKind0},
                                       {wire::kInfoKindDeviceCode, config_.deviceCodeVersion},
                                       {wire::kInfoKindCardCode, config_.cardCodeVersion}};
    return answer(x, wire::encodeInfoReply(entries));
}

HostTransfer Player::getPower(const Exchange& x) { return answer(x, wire::encodePowerReply(config_.power)); }

HostTransfer Player::getChip(const Exchange& x) {
    return answer(x, wire::encodeChipReply(wire::modelCodeOf(config_.chip)));
}

// The reply is extended to hold the changed byte. flashChanged_ is read and cleared, so only the
// first READ_ID after a mode entry, a load or markFlashChanged reports 1.
HostTransfer Player::readId(const Exchange& x) {
    if (x.frame.unit != 0) return protocolError("CMD_READ_ID for flash chip " + std::to_string(x.frame.unit));
    const auto id = wire::encodeIdReply(
        {.status = config_.readIdStatus, .maker = nand_->id().maker, .device = nand_->id().device});
    std::vector<std::uint8_t> r(id.begin(), id.end());
    r.resize(wire::kIdChangedAt + 1, 0);
    // The device code reports a changed flash once.
    r[wire::kIdChangedAt] = flashChanged_ ? 1 : 0;
    flashChanged_ = false;
    setReply(std::move(r));
    return {HostTransfer::Status::Done, x.length};
}

HostTransfer Player::readSerial(const Exchange& x) {
    if (x.frame.unit != 0) return protocolError("CMD_READ_SERIAL for media " + std::to_string(x.frame.unit));
    const std::string& s = config_.flashSerial;
    return answer(x, wire::encodeSerialReply(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())));
}

// Example: on a flash of 1024 pages, start page 1020 with count 4 reaches 1024 and passes, while
// count 5 fails. A count of 0 always fails.
bool Player::pagesOnTheFlash(std::uint32_t address, std::uint32_t count, std::uint32_t* block, std::uint32_t* page) {
    const auto& geo = nand_->geometry();
    return pageAddress(address, block, page) && count != 0 &&
           std::uint64_t(*block) * geo.pagesPerBlock + *page + count <= geo.pages();
}

// The announced packet count must equal the packets needed for count whole pages. The pages are
// read into one buffer that answer pads and queues.
HostTransfer Player::readPages(const Exchange& x) {
    using namespace wire;
    const Frame& f = x.frame;
    const auto& geo = nand_->geometry();
    std::uint32_t block, page;
    if (f.pageLength != flashpage::kLength)
        return protocolError("CMD_READ_PAGES page length " + std::to_string(f.pageLength));
    if (f.unit != 0) return protocolError("CMD_READ_PAGES for media " + std::to_string(f.unit));
    if (!pagesOnTheFlash(f.address, f.count, &block, &page))
        return protocolError("CMD_READ_PAGES outside the flash: address " + hex(f.address) + ", " +
                             std::to_string(f.count) + " pages");
    if (f.packets != packets(f.count * flashpage::kLength))
        return protocolError("CMD_READ_PAGES asks for " + std::to_string(f.packets) + " packets for " +
                             std::to_string(f.count) + " pages");
    std::vector<std::uint8_t> r(std::size_t(f.count) * flashpage::kLength);
    for (std::uint32_t i = 0; i < f.count; ++i) {
        const std::uint64_t p = std::uint64_t(block) * geo.pagesPerBlock + page + i;
        if (!nand_->readPage(static_cast<std::uint32_t>(p / geo.pagesPerBlock),
                             static_cast<std::uint32_t>(p % geo.pagesPerBlock),
                             std::span(r).subspan(std::size_t(i) * flashpage::kLength, flashpage::kLength)))
            return refuse();  // the flash stopped answering
    }
    return answer(x, r);
}

// Must start at page 0 of a block. The reply is prefilled with 0xFF, so entries for blocks past
// the end stay 0xFF. With 1024 blocks, start block 1022 and count 4, only two entries are filled.
// Each entry is encoded from the spare bytes of the block's page 0.
HostTransfer Player::readSpareInfo(const Exchange& x) {
    using namespace wire;
    const Frame& f = x.frame;
    const auto& geo = nand_->geometry();
    std::uint32_t block, page;
    if (f.pageLength != flashpage::kLength || f.blockBytes != flashpage::kData * geo.pagesPerBlock || f.unit != 0)
        return protocolError("CMD_READ_SPARE_INFO with page length " + std::to_string(f.pageLength) + ", block bytes " +
                             std::to_string(f.blockBytes) + ", media " + std::to_string(f.unit));
    if (!pageAddress(f.address, &block, &page) || page != 0 || f.count == 0)
        return protocolError("CMD_READ_SPARE_INFO at address " + hex(f.address));
    if (f.packets != packets(f.count * kSpareInfoEntry))
        return protocolError("CMD_READ_SPARE_INFO asks for " + std::to_string(f.packets) + " packets");
    std::vector<std::uint8_t> r(std::size_t(f.count) * kSpareInfoEntry, 0xFF);
    std::vector<std::uint8_t> pg(flashpage::kLength);
    for (std::uint32_t i = 0; i < f.count && block + i < geo.blocks; ++i) {
        if (!nand_->readPage(block + i, 0, pg)) return refuse();
        encodeSpareInfoEntry(&pg[flashpage::kData], &r[std::size_t(i) * kSpareInfoEntry]);
    }
    return answer(x, r);
}

// The frame's count must equal pages per block, so one erase covers exactly one block. A failed
// erase still answers, with status 1 and detail 0x01. Power is checked afterwards because the
// erase can leave the chip unpowered, which refuses the transfer.
HostTransfer Player::eraseBlock(const Exchange& x) {
    const wire::Frame& f = x.frame;
    std::uint32_t block, page;
    if (!pageAddress(f.address, &block, &page) || page != 0 || f.count != nand_->geometry().pagesPerBlock ||
        f.unit != 0)
        return protocolError("CMD_ERASE_BLOCK at address " + hex(f.address) + " with " + std::to_string(f.count) +
                             " pages per block");
    wire::EraseReply r;
    if (!nand_->eraseBlock(block)) r = {.status = 1, .detail = 0x01};
    if (!nand_->powered()) return refuse();
    return answer(x, wire::encodeEraseReply(r));
}

// CMD_WRITE_PAGE always writes one page and carries no checked packet count. Either opcode only
// records the pending write; the page data comes in the next hostWrite.
HostTransfer Player::writePages(const Exchange& x) {
    const wire::Frame& f = x.frame;
    const bool one = f.op == wire::CMD_WRITE_PAGE;
    const std::uint32_t count = one ? 1 : f.count;
    std::uint32_t block, page;
    if (f.pageLength != flashpage::kLength || f.unit != 0)
        return protocolError("write frame with page length " + std::to_string(f.pageLength) + ", media " +
                             std::to_string(f.unit));
    if (!pagesOnTheFlash(f.address, count, &block, &page))
        return protocolError("write outside the flash: address " + hex(f.address));
    if (!one && f.packets != wire::packets(count * flashpage::kLength))
        return protocolError("CMD_WRITE_PAGES announces " + std::to_string(f.packets) + " packets");
    pendingWrite_ = FlashWrite{block, page, count};
    return {HostTransfer::Status::Done, x.length};
}

// Sectors, type and erase unit are filled only when the card answered status 0. The changed byte
// is set and cleared only for slot 0; other units always read 0 there.
HostTransfer Player::cardDetect(const Exchange& x) {
    wire::CardDetectReply r{.status = x.cardStatus};
    if (x.cardStatus == 0) r = {x.cardStatus, x.card->sectors(), x.card->type(), x.card->eraseUnit()};
    const auto detect = wire::encodeCardDetectReply(r);
    std::vector<std::uint8_t> reply(detect.begin(), detect.end());
    reply.resize(wire::kCardChangedAt + 1, 0);
    // Slot 0 is the only slot; a card inserted or removed is reported once.
    if (x.frame.unit == 0) {
        reply[wire::kCardChangedAt] = cardChanged_ ? 1 : 0;
        cardChanged_ = false;
    }
    setReply(std::move(reply));
    return {HostTransfer::Status::Done, x.length};
}

// With no usable card this answers an empty serial instead of failing.
HostTransfer Player::cardReadSerial(const Exchange& x) {
    const std::string s = x.card ? x.card->serial() : std::string();
    return answer(x, wire::encodeSerialReply(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())));
}

// Unlike the other card handlers, this fails the transfer when the slot is empty and does not look
// at the fetched status.
HostTransfer Player::cardStatus(const Exchange& x) {
    if (!x.card) return protocolError(std::string(x.shape.name) + ": no card in slot " + std::to_string(x.frame.unit));
    return answer(x, wire::encodeCardStatusReply(x.card->status()));
}

// A nonzero status answers an empty register. Otherwise the opcode picks CID or CSD, since both
// read opcodes share this handler.
HostTransfer Player::cardRegister(const Exchange& x) {
    if (x.cardStatus != 0) return answer(x, wire::encodeCardRegisterReply(x.cardStatus, {}));
    if (x.frame.op == wire::CMD_CARD_READ_CID) return answer(x, wire::encodeCardRegisterReply(0, x.card->cid()));
    return answer(x, wire::encodeCardRegisterReply(0, x.card->csd()));
}

// The OCR value is 0 whenever the status is nonzero.
HostTransfer Player::cardOcr(const Exchange& x) {
    return answer(x, wire::encodeCardOcrReply(x.cardStatus, x.cardStatus == 0 ? x.card->ocr() : 0));
}

// The CSD is replaced only on status 0; the status is echoed either way.
HostTransfer Player::cardProgramCsd(const Exchange& x) {
    if (x.cardStatus == 0) x.card->setCsd(x.frame.payload);
    return answer(x, wire::encodeCardResultReply(x.cardStatus));
}

// Reads are fully buffered and marked readable in pieces, so the host may fetch them over several
// transfers. Writes only record a pending CardWrite for the next hostWrite.
HostTransfer Player::cardBlocks(const Exchange& x) {
    using namespace wire;
    const Frame& f = x.frame;
    const std::string name = x.shape.name;
    if (!x.card) return protocolError(name + ": no card in slot " + std::to_string(f.unit));
    const bool multiple = f.op == CMD_CARD_READ_BLOCKS || f.op == CMD_CARD_WRITE_BLOCKS;
    // The card is addressed in whole sectors, by their byte addresses.
    const std::uint32_t sector = f.address / kCardSectorBytes;
    const bool aligned = f.address % kCardSectorBytes == 0;
    const std::uint32_t count = multiple ? f.count : 1;
    if (!aligned || count == 0 || std::uint64_t(sector) + count > x.card->sectors())
        return protocolError(name + " outside the card: address " + hex(f.address) + ", " + std::to_string(count) +
                             " sectors of " + std::to_string(x.card->sectors()));
    // The block commands carry no status byte: a card error refuses the transfer.
    if (x.cardStatus != 0) return protocolError(name + ": the card answered status " + hex(x.cardStatus));
    if (f.op == CMD_CARD_WRITE_BLOCK || f.op == CMD_CARD_WRITE_BLOCKS) {
        pendingWrite_ = CardWrite{sector, count};
        return {HostTransfer::Status::Done, x.length};
    }
    std::vector<std::uint8_t> r(std::size_t(count) * kCardSectorBytes);
    for (std::uint32_t i = 0; i < count; ++i)
        x.card->readSector(sector + i, std::span(r).subspan(std::size_t(i) * kCardSectorBytes, kCardSectorBytes));
    setReply(std::move(r));
    replyInPieces_ = true;
    return {HostTransfer::Status::Done, x.length};
}

// The erase range is inclusive from first to last. Bounds are checked only when a card is present.
// With no card the status is kNoCardStatus, so nothing is erased and the reply carries that
// status.
HostTransfer Player::cardErase(const Exchange& x) {
    const wire::Frame& f = x.frame;
    const std::uint32_t first = f.address / kCardSectorBytes, last = f.lastAddress / kCardSectorBytes;
    const bool aligned = f.address % kCardSectorBytes == 0 && f.lastAddress % kCardSectorBytes == 0;
    if (x.card && (!aligned || first > last || last >= x.card->sectors()))
        return protocolError(std::string(x.shape.name) + " outside the card: " + hex(f.address) + " to " +
                             hex(f.lastAddress));
    if (x.cardStatus == 0) x.card->erase(first, last);
    return answer(x, wire::encodeCardResultReply(x.cardStatus));
}

// Data may arrive in transfers of any size up to the bytes still expected. With two 512-byte
// sectors, a 700-byte transfer writes sector 0 and buffers 188 bytes, leaving 324. card_ is
// checked instead of the frame's card, so removing the card mid-write fails the transfer.
HostTransfer Player::receiveCardData(std::span<const std::uint8_t> data) {
    CardWrite& w = std::get<CardWrite>(*pendingWrite_);
    const auto n = static_cast<std::uint32_t>(data.size());
    const std::uint32_t total = w.count * std::uint32_t(kCardSectorBytes);
    const std::uint32_t left = total - w.received - std::uint32_t(w.partSector.size());
    if (n == 0 || n > left)
        return protocolError("card write data of " + std::to_string(n) + " bytes, expected " + std::to_string(left) +
                             (left == total ? "" : " more of " + std::to_string(total)));
    if (!card_) return protocolError("card removed before its write data arrived");
    // Each sector is written once all its bytes are in; one may span two writes.
    for (std::uint8_t b : data) {
        w.partSector.push_back(b);
        if (w.partSector.size() < kCardSectorBytes) continue;
        // received counts only whole sectors already written, so it gives the offset of the sector
        // being filled.
        const std::uint32_t sector = w.sector + w.received / std::uint32_t(kCardSectorBytes);
        if (!card_->writeSector(sector, w.partSector))
            return protocolError("card write failed at sector " + std::to_string(sector));
        w.partSector.clear();
        w.received += std::uint32_t(kCardSectorBytes);
    }
    // The pending write stays until every sector is written; a shorter transfer returns Done and
    // waits for more.
    if (w.received == total) pendingWrite_.reset();
    return {HostTransfer::Status::Done, n};
}

}  // namespace sim
