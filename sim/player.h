// The simulated ZQ-71 player as the USB function driver sees it: power,
// chip generation, versions, its mode, and the device code that executes
// command frames on its NAND flash and on the memory card in its card slot.
//
// Host transfers arrive as whole writes and reads. In normal mode the device
// code takes a command frame, then either hands back its reply on the next
// read or takes the data of a write command on the next write. A read with
// nothing to return stays outstanding (the host times out), as a USB bulk
// endpoint that has nothing to send does. A frame that breaks the protocol is
// refused: the transfer fails and lastProtocolError() says why. A player that
// is switched off or has lost its power is gone from the bus: every transfer
// fails, including the one during which the power dropped.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "protocol/wire.h"
#include "sim/card.h"
#include "sim/nand.h"

namespace sim {

enum class PlayerMode { Off, Recovery, Normal, MassStorage };
const char* modeName(PlayerMode m);
std::optional<PlayerMode> parseMode(const std::string& text);

struct PlayerConfig {
    unsigned chip = wire::kChip2610;           // controller generation: 2600 or 2610
    std::uint32_t deviceVersion = 0x0000012C;  // what the USB driver reports
    std::uint32_t deviceCodeVersion = 0x101;   // kind 1 of the info reply
    std::uint32_t infoKind0 = 0x200;           // kind 0 of the info reply
    std::uint32_t power = 0;                   // 0 = battery sufficient
    std::uint32_t readIdStatus = 0;            // status word of the CMD_READ_ID reply (bytes 0-2)
    PlayerMode mode = PlayerMode::Normal;
};

struct HostTransfer {
    enum class Status { Done, Pending, Failed } status = Status::Done;
    std::uint32_t bytes = 0;
};

class Player {
public:
    Player(std::unique_ptr<Nand> nand, PlayerConfig config);
    ~Player();

    // A factory-fresh player with a flash of the given size index.
    static std::unique_ptr<Player> makeFresh(unsigned sizeIndex, std::vector<std::uint32_t> factoryBad,
                                             PlayerConfig config);

    // Persistence: the flash image and its sidecar, with the player's own
    // settings kept as attributes of the sidecar.
    bool save(const std::string& imagePath, std::string* error) const;
    static std::unique_ptr<Player> load(const std::string& imagePath, std::string* error);

    Nand& nand() { return *nand_; }
    // The card slot (slot 0 of the class 2 frames); empty until a card is inserted.
    void insertCard(std::shared_ptr<Card> card);
    void removeCard();
    std::shared_ptr<Card> card() const;
    PlayerConfig config() const;
    void setConfig(const PlayerConfig& c);
    PlayerMode mode() const;
    void setMode(PlayerMode m);

    // Transfers from the host.
    HostTransfer hostWrite(std::span<const std::uint8_t> data);
    HostTransfer hostRead(std::span<std::uint8_t> data);
    void transferCancelled();

    std::string lastProtocolError() const;
    std::uint64_t framesExecuted() const;
    // Opcode and class of every frame executed, in order (for tests).
    std::vector<std::pair<std::uint8_t, std::uint8_t>> frameLog() const;
    void clearFrameLog();
    // Bytes received while in recovery mode (the boot ROM's load buffer).
    std::vector<std::uint8_t> recoveryBytes() const;

private:
    // One command frame as the device code takes it: its fields, its shape and,
    // for a card command, the card in the slot it names and the status it answers.
    struct Exchange {
        wire::Frame frame;
        const wire::FrameShape& shape;
        std::uint32_t length;
        Card* card = nullptr;
        std::uint8_t cardStatus = 0;
    };
    using Handler = HostTransfer (Player::*)(const Exchange&);
    static const Handler* handlerFor(std::uint8_t cls, std::uint8_t op);

    bool onTheBus() const;
    HostTransfer refuse();
    HostTransfer takeWrite(std::span<const std::uint8_t> data);
    HostTransfer executeFrame(std::span<const std::uint8_t> frame);
    HostTransfer answer(const Exchange& x, std::span<const std::uint8_t> reply);
    bool pagesOnTheFlash(std::uint32_t address, std::uint32_t count, std::uint32_t* block, std::uint32_t* page);

    HostTransfer getInfo(const Exchange& x);
    HostTransfer getPower(const Exchange& x);
    HostTransfer getChip(const Exchange& x);
    HostTransfer readId(const Exchange& x);
    HostTransfer readPages(const Exchange& x);
    HostTransfer readSpareInfo(const Exchange& x);
    HostTransfer eraseBlock(const Exchange& x);
    HostTransfer writePages(const Exchange& x);
    HostTransfer cardDetect(const Exchange& x);
    HostTransfer cardStatus(const Exchange& x);
    HostTransfer cardRegister(const Exchange& x);
    HostTransfer cardOcr(const Exchange& x);
    HostTransfer cardProgramCsd(const Exchange& x);
    HostTransfer cardBlocks(const Exchange& x);
    HostTransfer cardErase(const Exchange& x);
    HostTransfer receiveCardData(std::span<const std::uint8_t> data, std::uint32_t sector, std::uint32_t count);
    HostTransfer protocolError(std::string what);
    bool checkFlag(std::uint8_t cls, std::uint8_t flag, std::uint8_t expected);
    void setReply(std::vector<std::uint8_t> reply);
    bool pageAddress(std::uint32_t address, std::uint32_t* block, std::uint32_t* page);

    mutable std::mutex m_;
    std::unique_ptr<Nand> nand_;
    std::shared_ptr<Card> card_;
    PlayerConfig config_;
    std::string lastError_;
    std::uint64_t frames_ = 0;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> frameLog_;

    // Protocol state between transfers.
    std::optional<std::vector<std::uint8_t>> reply_;
    // The data of a write command arrives with the next write: flash pages or card sectors.
    struct FlashWrite {
        std::uint32_t block, page, count;
    };
    struct CardWrite {
        std::uint32_t sector, count;
    };
    using PendingWrite = std::variant<FlashWrite, CardWrite>;
    std::optional<PendingWrite> pendingWrite_;
    std::vector<std::uint8_t> recovery_;
};

}  // namespace sim
