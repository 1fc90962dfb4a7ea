#include "sim/player.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "protocol/wire.h"

namespace sim {

namespace {

constexpr std::size_t kRecoveryLimit = 8u << 20;

// Status byte of a card command sent to an empty slot.
constexpr std::uint8_t kNoCardStatus = 0xFF;

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

}  // namespace

const char* modeName(PlayerMode m) {
    switch (m) {
        case PlayerMode::Off: return "off";
        case PlayerMode::Recovery: return "recovery";
        case PlayerMode::Normal: return "normal";
        case PlayerMode::MassStorage: return "mass-storage";
    }
    return "off";
}

std::optional<PlayerMode> parseMode(const std::string& text) {
    for (PlayerMode m : {PlayerMode::Off, PlayerMode::Recovery, PlayerMode::Normal, PlayerMode::MassStorage})
        if (text == modeName(m)) return m;
    return std::nullopt;
}

Player::Player(std::unique_ptr<Nand> nand, PlayerConfig config) : nand_(std::move(nand)), config_(config) {}

Player::~Player() = default;

std::unique_ptr<Player> Player::makeFresh(unsigned sizeIndex, std::vector<std::uint32_t> factoryBad,
                                          PlayerConfig config) {
    auto id = Nand::idForSizeIndex(sizeIndex);
    if (!id) return nullptr;
    return std::make_unique<Player>(std::make_unique<Nand>(*id, std::move(factoryBad)), config);
}

bool Player::save(const std::string& imagePath, std::string* error) const {
    std::lock_guard g(m_);
    nand_->setAttribute("chip", std::to_string(config_.chip));
    nand_->setAttribute("device_version", hex(config_.deviceVersion));
    nand_->setAttribute("device_code_version", hex(config_.deviceCodeVersion));
    nand_->setAttribute("info_kind0", hex(config_.infoKind0));
    nand_->setAttribute("power", std::to_string(config_.power));
    nand_->setAttribute("mode", modeName(config_.mode));
    return nand_->save(imagePath, error);
}

std::unique_ptr<Player> Player::load(const std::string& imagePath, std::string* error) {
    auto nand = Nand::load(imagePath, error);
    if (!nand) return nullptr;
    PlayerConfig c;
    const std::string meta = imagePath + ".meta";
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
    std::uint32_t chip = c.chip;
    if (!number("chip", &chip) || !number("device_version", &c.deviceVersion) ||
        !number("device_code_version", &c.deviceCodeVersion) || !number("info_kind0", &c.infoKind0) ||
        !number("power", &c.power))
        return nullptr;
    if (chip != 2600 && chip != 2610) {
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
    return std::make_unique<Player>(std::move(nand), c);
}

void Player::insertCard(std::shared_ptr<Card> card) {
    std::lock_guard g(m_);
    card_ = std::move(card);
}

void Player::removeCard() {
    std::lock_guard g(m_);
    card_.reset();
}

std::shared_ptr<Card> Player::card() const {
    std::lock_guard g(m_);
    return card_;
}

PlayerConfig Player::config() const {
    std::lock_guard g(m_);
    return config_;
}

void Player::setConfig(const PlayerConfig& c) {
    std::lock_guard g(m_);
    config_ = c;
}

PlayerMode Player::mode() const {
    std::lock_guard g(m_);
    return config_.mode;
}

void Player::setMode(PlayerMode m) {
    std::lock_guard g(m_);
    config_.mode = m;
    reply_.reset();
    pendingWrite_.reset();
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

std::vector<std::uint8_t> Player::recoveryBytes() const {
    std::lock_guard g(m_);
    return recovery_;
}

void Player::transferCancelled() {
    std::lock_guard g(m_);
    reply_.reset();
    pendingWrite_.reset();
}

HostTransfer Player::protocolError(std::string what) {
    lastError_ = std::move(what);
    reply_.reset();
    pendingWrite_.reset();
    return {HostTransfer::Status::Failed, 0};
}

void Player::setReply(std::vector<std::uint8_t> reply) {
    // Replies go out in whole 64-byte packets.
    reply.resize(wire::packets(static_cast<std::uint32_t>(reply.size())) * wire::kPacket, 0);
    reply_ = std::move(reply);
}

bool Player::checkFlag(std::uint8_t cls, std::uint8_t flag, std::uint8_t expected) {
    std::uint8_t want = expected;
    if (cls == wire::CMD_CLASS_DEVICE) want = 0;
    if (cls == wire::CMD_CLASS_FLASH && config_.deviceCodeVersion <= 0x100) want = 0;
    if (flag == want) return true;
    lastError_ = "class " + std::to_string(cls) + " frame carries direction flag " + hex(flag) + ", device code " +
                 hex(config_.deviceCodeVersion) + " expects " + hex(want);
    return false;
}

bool Player::pageAddress(std::uint32_t address, std::uint32_t* block, std::uint32_t* page) {
    const auto& g = nand_->geometry();
    if (address % wire::kPageData) return false;
    const std::uint64_t p = address / wire::kPageData;
    if (p >= g.pages()) return false;
    *block = static_cast<std::uint32_t>(p / g.pagesPerBlock);
    *page = static_cast<std::uint32_t>(p % g.pagesPerBlock);
    return true;
}

HostTransfer Player::hostWrite(std::span<const std::uint8_t> data) {
    std::lock_guard g(m_);
    if (config_.mode == PlayerMode::Off) return {HostTransfer::Status::Failed, 0};
    if (!nand_->powered()) return {HostTransfer::Status::Pending, 0};
    const auto n = static_cast<std::uint32_t>(data.size());
    if (config_.mode == PlayerMode::Recovery) {
        if (recovery_.size() + data.size() > kRecoveryLimit) return protocolError("recovery load image too large");
        recovery_.insert(recovery_.end(), data.begin(), data.end());
        return {HostTransfer::Status::Done, n};
    }
    if (config_.mode != PlayerMode::Normal) return {HostTransfer::Status::Failed, 0};

    if (pendingWrite_) {
        const PendingWrite pending = *pendingWrite_;
        pendingWrite_.reset();
        if (const auto* c = std::get_if<CardWrite>(&pending)) return receiveCardData(data, c->sector, c->count);
        const FlashWrite w = std::get<FlashWrite>(pending);
        if (n != w.count * wire::kPageLength)
            return protocolError("write data of " + std::to_string(n) + " bytes, expected " +
                                 std::to_string(w.count * wire::kPageLength));
        const auto& geo = nand_->geometry();
        for (std::uint32_t i = 0; i < w.count; ++i) {
            const std::uint64_t p = std::uint64_t(w.block) * geo.pagesPerBlock + w.page + i;
            // A failed program leaves the page as it was; the host finds out by reading back.
            nand_->programPage(static_cast<std::uint32_t>(p / geo.pagesPerBlock),
                               static_cast<std::uint32_t>(p % geo.pagesPerBlock),
                               data.subspan(std::size_t(i) * wire::kPageLength, wire::kPageLength));
        }
        return {HostTransfer::Status::Done, n};
    }
    reply_.reset();  // a new frame discards a reply the host never read
    return executeFrame(data);
}

HostTransfer Player::hostRead(std::span<std::uint8_t> data) {
    std::lock_guard g(m_);
    if (config_.mode == PlayerMode::Off) return {HostTransfer::Status::Failed, 0};
    if (!nand_->powered() || !reply_) return {HostTransfer::Status::Pending, 0};
    // Bulk data goes out in whole packets: a read must take whole packets and the whole reply.
    if (data.size() % wire::kPacket != 0)
        return protocolError("read of " + std::to_string(data.size()) + " bytes is not a whole number of 64-byte packets");
    if (data.size() < reply_->size())
        return protocolError("read of " + std::to_string(data.size()) + " bytes for a reply of " +
                             std::to_string(reply_->size()));
    const std::size_t n = std::min(data.size(), reply_->size());
    std::memcpy(data.data(), reply_->data(), n);
    reply_.reset();
    return {HostTransfer::Status::Done, static_cast<std::uint32_t>(n)};
}

HostTransfer Player::executeFrame(std::span<const std::uint8_t> f) {
    using namespace wire;
    const auto n = static_cast<std::uint32_t>(f.size());
    if (n < 3) return protocolError("frame of " + std::to_string(n) + " bytes is shorter than one word");
    const std::uint8_t op = f[0], cls = f[1], flag = f[2];
    auto needLength = [&](std::uint32_t want, const char* name) {
        if (n == want) return true;
        lastError_ = std::string(name) + " frame of " + std::to_string(n) + " bytes, expected " + std::to_string(want);
        return false;
    };
    auto fail = [&] {
        reply_.reset();
        pendingWrite_.reset();
        return HostTransfer{HostTransfer::Status::Failed, 0};
    };
    ++frames_;
    frameLog_.emplace_back(op, cls);
    const auto& geo = nand_->geometry();

    if (cls == CMD_CLASS_DEVICE) {
        if (!checkFlag(cls, flag, 0)) return fail();
        switch (op) {
            case CMD_GET_INFO: {
                if (!needLength(kGetInfoFrame, "CMD_GET_INFO")) return fail();
                std::vector<std::uint8_t> r(kGetInfoReply, 0);
                put24(&r[0], 3);
                put24(&r[3], 0), put24(&r[6], config_.infoKind0);
                put24(&r[9], 1), put24(&r[12], config_.deviceCodeVersion);
                put24(&r[15], 2), put24(&r[18], config_.chip);
                setReply(std::move(r));
                return {HostTransfer::Status::Done, n};
            }
            case CMD_GET_POWER: {
                if (!needLength(kGetPowerFrame, "CMD_GET_POWER")) return fail();
                std::vector<std::uint8_t> r(3);
                put24(r.data(), config_.power);
                setReply(std::move(r));
                return {HostTransfer::Status::Done, n};
            }
            case CMD_GET_CHIP: {
                if (!needLength(kGetChipFrame, "CMD_GET_CHIP")) return fail();
                std::vector<std::uint8_t> r(3);
                put24(r.data(), (config_.chip == 2610 ? kModelCode2610 : kModelCode2600) << 8);
                setReply(std::move(r));
                return {HostTransfer::Status::Done, n};
            }
            default: return protocolError("unknown class 0 opcode " + hex(op));
        }
    }
    if (cls == CMD_CLASS_CARD) return executeCardFrame(f);
    if (cls != CMD_CLASS_FLASH) return protocolError("no device answers command class " + std::to_string(cls));

    switch (op) {
        case CMD_READ_ID: {
            if (!needLength(kReadIdFrame, "CMD_READ_ID") || !checkFlag(cls, flag, DIR_TO_HOST)) return fail();
            if (f[3] != 0) return protocolError("CMD_READ_ID for flash chip " + std::to_string(f[3]));
            std::vector<std::uint8_t> r(6, 0);
            put24(r.data(), config_.readIdStatus);
            r[3] = nand_->id().maker;
            r[4] = nand_->id().device;
            setReply(std::move(r));
            return {HostTransfer::Status::Done, n};
        }
        case CMD_READ_PAGES: {
            if (!needLength(kReadPagesFrame, "CMD_READ_PAGES") || !checkFlag(cls, flag, DIR_TO_HOST)) return fail();
            std::uint32_t block, page;
            const std::uint32_t addr = get32(&f[3]), len = get24(&f[9]), count = get24(&f[12]),
                                pk = get24(&f[15]);
            if (len != kPageLength) return protocolError("CMD_READ_PAGES page length " + std::to_string(len));
            if (f[18] != 0) return protocolError("CMD_READ_PAGES for media " + std::to_string(f[18]));
            if (!pageAddress(addr, &block, &page) || count == 0 ||
                std::uint64_t(block) * geo.pagesPerBlock + page + count > geo.pages())
                return protocolError("CMD_READ_PAGES outside the flash: address " + hex(addr) + ", " +
                                     std::to_string(count) + " pages");
            if (pk != packets(count * kPageLength))
                return protocolError("CMD_READ_PAGES asks for " + std::to_string(pk) + " packets for " +
                                     std::to_string(count) + " pages");
            std::vector<std::uint8_t> r(std::size_t(count) * kPageLength);
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint64_t p = std::uint64_t(block) * geo.pagesPerBlock + page + i;
                if (!nand_->readPage(static_cast<std::uint32_t>(p / geo.pagesPerBlock),
                                     static_cast<std::uint32_t>(p % geo.pagesPerBlock),
                                     std::span(r).subspan(std::size_t(i) * kPageLength, kPageLength)))
                    return fail();  // the flash stopped answering
            }
            setReply(std::move(r));
            return {HostTransfer::Status::Done, n};
        }
        case CMD_READ_SPARE_INFO: {
            if (!needLength(kReadSpareInfoFrame, "CMD_READ_SPARE_INFO") || !checkFlag(cls, flag, DIR_TO_HOST))
                return fail();
            std::uint32_t block, page;
            const std::uint32_t addr = get32(&f[3]), len = get24(&f[9]), count = get24(&f[12]),
                                perBlock = get24(&f[15]), pk = get24(&f[18]);
            if (len != kPageLength || perBlock != kPageData * geo.pagesPerBlock || f[21] != 0)
                return protocolError("CMD_READ_SPARE_INFO with page length " + std::to_string(len) +
                                     ", block bytes " + std::to_string(perBlock) + ", media " +
                                     std::to_string(f[21]));
            if (!pageAddress(addr, &block, &page) || page != 0 || count == 0)
                return protocolError("CMD_READ_SPARE_INFO at address " + hex(addr));
            if (pk != packets(count * kSpareInfoEntry))
                return protocolError("CMD_READ_SPARE_INFO asks for " + std::to_string(pk) + " packets");
            std::vector<std::uint8_t> r(std::size_t(count) * kSpareInfoEntry, 0xFF);
            std::vector<std::uint8_t> pg(kPageLength);
            for (std::uint32_t i = 0; i < count && block + i < geo.blocks; ++i) {
                if (!nand_->readPage(block + i, 0, pg)) return fail();
                std::uint8_t* e = &r[std::size_t(i) * kSpareInfoEntry];
                e[0] = pg[kPageData + 4];
                e[1] = pg[kPageData + 5];
                e[2] = pg[kPageData + 6];
                e[3] = pg[kPageData + 7];
                e[4] = pg[kPageData + 11];  // the block address field's second copy
                e[5] = pg[kPageData + 12];
            }
            setReply(std::move(r));
            return {HostTransfer::Status::Done, n};
        }
        case CMD_ERASE_BLOCK: {
            if (!needLength(kEraseBlockFrame, "CMD_ERASE_BLOCK") || !checkFlag(cls, flag, DIR_TO_DEVICE)) return fail();
            std::uint32_t block, page;
            const std::uint32_t addr = get32(&f[3]);
            if (!pageAddress(addr, &block, &page) || page != 0 || get16(&f[9]) != geo.pagesPerBlock || f[12] != 0)
                return protocolError("CMD_ERASE_BLOCK at address " + hex(addr) + " with " +
                                     std::to_string(get16(&f[9])) + " pages per block");
            std::vector<std::uint8_t> r(kEraseReply, 0);
            if (!nand_->eraseBlock(block)) {
                put24(r.data(), 1);
                r[3] = 0x01;
            }
            if (!nand_->powered()) return fail();
            setReply(std::move(r));
            return {HostTransfer::Status::Done, n};
        }
        case CMD_WRITE_PAGE:
        case CMD_WRITE_PAGES: {
            const bool one = op == CMD_WRITE_PAGE;
            if (!needLength(one ? kWritePageFrame : kWritePagesFrame, one ? "CMD_WRITE_PAGE" : "CMD_WRITE_PAGES") ||
                !checkFlag(cls, flag, DIR_TO_DEVICE))
                return fail();
            std::uint32_t block, page;
            const std::uint32_t addr = get32(&f[3]);
            const std::uint32_t len = one ? get16(&f[9]) : get24(&f[9]);
            const std::uint32_t count = one ? 1 : get24(&f[12]);
            const std::uint8_t media = one ? f[12] : f[18];
            if (len != kPageLength || media != 0) return protocolError("write frame with page length " +
                                                                       std::to_string(len) + ", media " +
                                                                       std::to_string(media));
            if (!pageAddress(addr, &block, &page) || count == 0 ||
                std::uint64_t(block) * geo.pagesPerBlock + page + count > geo.pages())
                return protocolError("write outside the flash: address " + hex(addr));
            if (!one && get24(&f[15]) != packets(count * kPageLength))
                return protocolError("CMD_WRITE_PAGES announces " + std::to_string(get24(&f[15])) + " packets");
            pendingWrite_ = FlashWrite{block, page, count};
            return {HostTransfer::Status::Done, n};
        }
        default: return protocolError("unknown class 1 opcode " + hex(op));
    }
}

HostTransfer Player::executeCardFrame(std::span<const std::uint8_t> f) {
    using namespace wire;
    const auto n = static_cast<std::uint32_t>(f.size());
    const std::uint8_t op = f[0], flag = f[2];
    const CardFrameShape cmd = cardFrameShape(op);
    if (!cmd.name) return protocolError("unknown class 2 opcode " + hex(op));
    const std::string name = cmd.name;
    if (n != cmd.length)
        return protocolError(name + " frame of " + std::to_string(n) + " bytes, expected " + std::to_string(cmd.length));
    if (!checkFlag(CMD_CLASS_CARD, flag, cmd.flag)) return protocolError(lastError_);
    // One slot: a frame for another slot finds it as empty as an empty slot 0.
    Card* card = f[3] == 0 ? card_.get() : nullptr;
    const std::uint8_t status = card ? card->takeCommandStatus(op) : kNoCardStatus;
    const auto done = [n] { return HostTransfer{HostTransfer::Status::Done, n}; };

    // Byte address of a sector field; the card is addressed in whole sectors.
    const auto sectorAt = [&](std::size_t offset, std::uint32_t* sector) {
        const std::uint32_t address = get32(&f[offset]);
        *sector = address / kCardSectorBytes;
        return address % kCardSectorBytes == 0;
    };

    switch (op) {
        case CMD_CARD_DETECT: {
            std::vector<std::uint8_t> r(15, 0);
            r[0] = status;
            if (status == 0) {
                put32(&r[3], card->sectors());
                r[9] = card->type();
                r[12] = card->eraseUnit();
            }
            setReply(std::move(r));
            return done();
        }
        case CMD_CARD_STATUS: {
            if (!card) return protocolError(name + ": no card in slot " + std::to_string(f[3]));
            std::vector<std::uint8_t> r(3, 0);
            put16(r.data(), card->status());
            setReply(std::move(r));
            return done();
        }
        case CMD_CARD_READ_CID:
        case CMD_CARD_READ_CSD: {
            std::vector<std::uint8_t> r(21, 0);
            r[0] = status;
            if (status == 0) {
                if (op == CMD_CARD_READ_CID) {
                    const auto cid = card->cid();
                    std::copy(cid.begin(), cid.end(), r.begin() + 3);
                } else {
                    const auto csd = card->csd();
                    std::copy(csd.begin(), csd.end(), r.begin() + 3);
                }
            }
            setReply(std::move(r));
            return done();
        }
        case CMD_CARD_READ_OCR: {
            std::vector<std::uint8_t> r(9, 0);
            r[0] = status;
            if (status == 0) put32(&r[3], card->ocr());
            setReply(std::move(r));
            return done();
        }
        case CMD_CARD_PROGRAM_CSD: {
            if (status == 0) {
                std::array<std::uint8_t, 16> csd;
                std::copy(f.begin() + 6, f.begin() + 22, csd.begin());
                card->setCsd(csd);
            }
            setReply({status, 0, 0});
            return done();
        }
        case CMD_CARD_READ_BLOCK:
        case CMD_CARD_READ_BLOCKS:
        case CMD_CARD_WRITE_BLOCK:
        case CMD_CARD_WRITE_BLOCKS: {
            if (!card) return protocolError(name + ": no card in slot " + std::to_string(f[3]));
            const bool multiple = op == CMD_CARD_READ_BLOCKS || op == CMD_CARD_WRITE_BLOCKS;
            std::uint32_t sector;
            const bool aligned = sectorAt(6, &sector);
            const std::uint32_t count = multiple ? get16(&f[12]) : 1;
            if (!aligned || count == 0 || std::uint64_t(sector) + count > card->sectors())
                return protocolError(name + " outside the card: address " + hex(get32(&f[6])) + ", " +
                                     std::to_string(count) + " sectors of " + std::to_string(card->sectors()));
            // The block commands carry no status byte: a card error refuses the transfer.
            if (status != 0) return protocolError(name + ": the card answered status " + hex(status));
            if (op == CMD_CARD_WRITE_BLOCK || op == CMD_CARD_WRITE_BLOCKS) {
                pendingWrite_ = CardWrite{sector, count};
                return done();
            }
            std::vector<std::uint8_t> r(std::size_t(count) * kCardSectorBytes);
            for (std::uint32_t i = 0; i < count; ++i)
                card->readSector(sector + i, std::span(r).subspan(std::size_t(i) * kCardSectorBytes, kCardSectorBytes));
            setReply(std::move(r));
            return done();
        }
        case CMD_CARD_ERASE: {
            std::uint32_t first = 0, last = 0;
            const bool aligned = sectorAt(6, &first) && sectorAt(12, &last);
            if (card && (!aligned || first > last || last >= card->sectors()))
                return protocolError(name + " outside the card: " + hex(get32(&f[6])) + " to " +
                                     hex(get32(&f[12])));
            if (status == 0) card->erase(first, last);
            setReply({status, 0, 0});
            return done();
        }
    }
    return protocolError("unknown class 2 opcode " + hex(op));
}

HostTransfer Player::receiveCardData(std::span<const std::uint8_t> data, std::uint32_t sector, std::uint32_t count) {
    const auto n = static_cast<std::uint32_t>(data.size());
    if (n != count * kCardSectorBytes)
        return protocolError("card write data of " + std::to_string(n) + " bytes, expected " +
                             std::to_string(count * kCardSectorBytes));
    if (!card_) return protocolError("card removed before its write data arrived");
    for (std::uint32_t i = 0; i < count; ++i)
        if (!card_->writeSector(sector + i, data.subspan(std::size_t(i) * kCardSectorBytes, kCardSectorBytes)))
            return protocolError("card write failed at sector " + std::to_string(sector + i));
    return {HostTransfer::Status::Done, n};
}

}  // namespace sim
