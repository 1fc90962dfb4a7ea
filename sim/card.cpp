/*
 * Implements Card. Each member locks m_ for its whole body, so each call sees the configuration,
 * storage, faults and logs in one consistent state. Sector data lives in stored_, an ordered map
 * from sector number to a 512-byte array. All-zero data is removed rather than kept, and an absent
 * sector reads as zeros. Command faults are looked up and counted down by takeCommandStatus;
 * writeSector checks the failing-write set. Writes and erases that succeed are appended to logs,
 * which the caller reads as copies and can clear.
 */
#include "sim/card.h"

#include <algorithm>

namespace sim {

// The configuration is taken as given and not checked; a card of 0 sectors refuses every sector
// access and erase.
Card::Card(CardConfig config) : config_(config) {}

std::shared_ptr<Card> Card::ofMegabytes(std::uint32_t megabytes, CardConfig config) {
    // 0xFFFFFFFF / 2048 is 2097151, and 2097151 * 2048 = 4294965248 fits; 2097152 would need
    // exactly 2^32 sectors.
    if (megabytes > 0xFFFFFFFFu / 2048u) return nullptr;  // the sector count is 32-bit
    // Overrides any sector count in config; config is a by-value copy, so the caller's object is
    // not changed.
    config.sectors = megabytes * 2048u;
    return std::make_shared<Card>(config);
}

std::uint32_t Card::sectors() const {
    std::lock_guard g(m_);
    return config_.sectors;
}

std::uint8_t Card::eraseUnit() const {
    std::lock_guard g(m_);
    return config_.eraseUnit;
}

std::uint8_t Card::type() const {
    std::lock_guard g(m_);
    return config_.type;
}

std::uint16_t Card::status() const {
    std::lock_guard g(m_);
    return config_.status;
}

void Card::setStatus(std::uint16_t status) {
    std::lock_guard g(m_);
    config_.status = status;
}

std::uint32_t Card::ocr() const {
    std::lock_guard g(m_);
    return config_.ocr;
}

std::string Card::serial() const {
    std::lock_guard g(m_);
    return config_.serial;
}

// Returned by value, so the caller keeps a copy after the lock is released.
std::array<std::uint8_t, 18> Card::cid() const {
    std::lock_guard g(m_);
    return config_.cid;
}

std::array<std::uint8_t, 16> Card::csd() const {
    std::lock_guard g(m_);
    return config_.csd;
}

void Card::setCsd(const std::array<std::uint8_t, 16>& csd) {
    std::lock_guard g(m_);
    config_.csd = csd;
}

bool Card::readSector(std::uint32_t sector, std::span<std::uint8_t> data) const {
    std::lock_guard g(m_);
    // A read of a sector that was never stored still returns true, with zeros.
    if (data.size() != kCardSectorBytes || sector >= config_.sectors) return false;
    auto it = stored_.find(sector);
    if (it == stored_.end())
        std::fill(data.begin(), data.end(), 0);
    else
        std::copy(it->second.begin(), it->second.end(), data.begin());
    return true;
}

bool Card::writeSector(std::uint32_t sector, std::span<const std::uint8_t> data) {
    std::lock_guard g(m_);
    // A refused write is checked before the log push, so it never shows up in writeLog().
    if (data.size() != kCardSectorBytes || sector >= config_.sectors || failingWrites_.count(sector)) return false;
    writeLog_.push_back(sector);
    // Zero sectors are not kept: they read back as zeros anyway.
    if (std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0; })) {
        stored_.erase(sector);
        return true;
    }
    // operator[] inserts a zero-filled array for a new sector, which the copy then overwrites
    // entirely.
    auto& s = stored_[sector];
    std::copy(data.begin(), data.end(), s.begin());
    return true;
}

bool Card::erase(std::uint32_t first, std::uint32_t last) {
    std::lock_guard g(m_);
    // first == last is a one-sector range. A refused range is not logged.
    if (first > last || last >= config_.sectors) return false;
    eraseLog_.emplace_back(first, last);
    // lower_bound(first) to upper_bound(last) spans the inclusive range; sectors with no stored
    // entry are simply not in it.
    stored_.erase(stored_.lower_bound(first), stored_.upper_bound(last));
    return true;
}

std::size_t Card::storedSectors() const {
    std::lock_guard g(m_);
    return stored_.size();
}

std::vector<std::uint32_t> Card::storedSectorNumbers() const {
    std::lock_guard g(m_);
    std::vector<std::uint32_t> numbers;
    numbers.reserve(stored_.size());
    for (const auto& entry : stored_) numbers.push_back(entry.first);
    return numbers;
}

void Card::failCommand(std::uint8_t opcode, std::uint8_t status, std::uint32_t skip) {
    std::lock_guard g(m_);
    // A new fault for the same opcode replaces the old one, skip count included.
    commandFaults_[opcode] = CommandFault{status, skip};
}

void Card::clearCommandFaults() {
    std::lock_guard g(m_);
    commandFaults_.clear();
}

std::uint8_t Card::takeCommandStatus(std::uint8_t opcode) {
    std::lock_guard g(m_);
    auto it = commandFaults_.find(opcode);
    if (it == commandFaults_.end()) return 0;
    // With skip 2, the first two commands get 0 and the third and every later one get status,
    // until clearCommandFaults.
    if (it->second.skip > 0) {
        --it->second.skip;
        return 0;
    }
    return it->second.status;
}

void Card::failWriteAt(std::uint32_t sector) {
    std::lock_guard g(m_);
    // clearCommandFaults does not remove these; once marked, a sector stays failing for the life
    // of the card.
    failingWrites_.insert(sector);
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> Card::eraseLog() const {
    std::lock_guard g(m_);
    // A copy, so the caller can hold it while other threads keep logging.
    return eraseLog_;
}

std::vector<std::uint32_t> Card::writeLog() const {
    std::lock_guard g(m_);
    return writeLog_;
}

void Card::clearLogs() {
    std::lock_guard g(m_);
    eraseLog_.clear();
    writeLog_.clear();
}

}  // namespace sim
