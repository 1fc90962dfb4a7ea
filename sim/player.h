// The simulated ZQ-71 player as the USB function driver sees it: power,
// chip generation, versions, its mode, its boot ROM, and the device code that
// executes command frames on its NAND flash and on the memory card in its card
// slot.
//
// Host transfers arrive as whole writes and reads. In normal mode the device
// code takes a command frame, then either hands back its reply on the next
// read or takes the data of a write command on the next write. A read with
// nothing to return stays outstanding (the host times out), as a USB bulk
// endpoint that has nothing to send does. A frame that breaks the protocol is
// refused: the transfer fails and lastProtocolError() says why. A player that
// is switched off or has lost its power is gone from the bus: every transfer
// fails, including the one during which the power dropped.
//
// Boot ROM and device code. A player switched on with PLAY held (Recovery mode)
// or switched on with powerOnIntoBootRom() runs its boot ROM: every write is
// part of a load image (sim/boot_rom.h), reads stay outstanding, and the device
// status query answers 2. A whole, sound image starts the device code: the
// player is then in Normal mode with deviceCodeRunning() true, and its listeners
// hear it (a player that came from Recovery mode now appears as a normal
// device). A damaged image is refused: the write that shows the damage fails,
// refusedLoadImages() counts it, lastRefusal() says why, and the ROM waits for
// a new image. A player constructed, loaded or set to Normal mode without
// powerOnIntoBootRom() runs its device code from the start.
//
// The device code's data phases: the data of a card block read may be taken in
// several reads of whole packets, the data of a card block write may arrive in
// several writes (the driver splits both into transfers of at most 16896
// bytes). Replies and flash page data go in one transfer each.
//
// A power cut (Nand faults) takes the player off the bus; when the power comes
// back the device code runs on as before. Switching the player off and on again
// (setMode(Off), then powerOnIntoBootRom()) is a real restart.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "protocol/wire.h"
#include "sim/boot_rom.h"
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
    std::uint32_t cardCodeVersion = 0x101;     // kind 2 of the info reply: the card commands' version
    // What CMD_READ_SERIAL answers for the internal flash: at most wire::kMaxSerialBytes.
    // A longer one is refused by setConfig() and load(); given to the constructor,
    // it is answered as length 0.
    std::string flashSerial = "ZQ71-NAND-00000001";
};

// Where the player is between switching on and running its device code.
enum class BootState {
    Off,                // switched off, or in mass-storage mode (another firmware)
    WaitingForImage,    // the boot ROM waits for the first byte of a load image
    ReceivingImage,     // the boot ROM holds part of a load image
    DeviceCodeRunning,  // the device code executes command frames
};
const char* bootStateName(BootState s);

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
    // False, changing nothing, when the flash serial is longer than a reply holds.
    bool setConfig(const PlayerConfig& c);
    PlayerMode mode() const;
    // Normal: the device code runs from the start. Recovery: the boot ROM waits
    // for a load image. Off, MassStorage: neither.
    void setMode(PlayerMode m);

    // Switches the player on in Normal mode without device code: its boot ROM
    // waits for a load image on the normal link (the driver's download). Also
    // restores the flash's power.
    void powerOnIntoBootRom();
    BootState bootState() const;
    // The device code runs and the player is on the bus: what the device status
    // query reports as 1.
    bool deviceCodeRunning() const;
    std::uint64_t refusedLoadImages() const;
    std::string lastRefusal() const;  // why the last load image was refused; empty if none was
    LoadedImage lastLoadedImage() const;

    // Told whenever the device code starts (true) or stops running, through a
    // mode change, a started load image, switching off or a lost power. Called on
    // the thread that caused the change, outside the player's lock, so a listener
    // may call the player. Ids start at 1.
    using DeviceCodeListener = std::function<void(bool running)>;
    std::uint64_t addDeviceCodeListener(DeviceCodeListener listener);
    void removeDeviceCodeListener(std::uint64_t id);
    // One listener slot of its own, for the USB driver's kernel face (its
    // presence notice); an empty function clears it.
    void setDeviceCodeListener(DeviceCodeListener listener);

    // The medium-changed flag of the next identification: the flash was changed.
    void markFlashChanged();

    // Transfers from the host.
    HostTransfer hostWrite(std::span<const std::uint8_t> data);
    HostTransfer hostRead(std::span<std::uint8_t> data);
    void transferCancelled();

    std::string lastProtocolError() const;
    std::uint64_t framesExecuted() const;
    // Opcode and class of every frame executed, in order (for tests).
    std::vector<std::pair<std::uint8_t, std::uint8_t>> frameLog() const;
    void clearFrameLog();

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
    bool runningLocked() const;
    void enterModeLocked(PlayerMode m);
    HostTransfer takeRead(std::span<std::uint8_t> data);
    HostTransfer refuse();
    HostTransfer takeWrite(std::span<const std::uint8_t> data);
    HostTransfer executeFrame(std::span<const std::uint8_t> frame);
    HostTransfer answer(const Exchange& x, std::span<const std::uint8_t> reply);
    bool pagesOnTheFlash(std::uint32_t address, std::uint32_t count, std::uint32_t* block, std::uint32_t* page);

    HostTransfer getInfo(const Exchange& x);
    HostTransfer getPower(const Exchange& x);
    HostTransfer getChip(const Exchange& x);
    HostTransfer readId(const Exchange& x);
    HostTransfer readSerial(const Exchange& x);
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
    HostTransfer cardReadSerial(const Exchange& x);
    HostTransfer receiveCardData(std::span<const std::uint8_t> data);
    HostTransfer takeLoadImage(std::span<const std::uint8_t> data);
    void deviceCodeStarted();
    // Collects a change of deviceCodeRunning() under the lock; notify() tells the
    // listeners after the lock is released.
    struct Notice {
        bool due = false, running = false;
    };
    Notice noticeLocked();
    void notify(Notice n);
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

    // Boot ROM and device code.
    bool deviceCode_ = true;  // in Normal mode: the device code runs (else the boot ROM)
    BootRom rom_;
    std::uint64_t refused_ = 0;
    std::string lastRefusal_;
    LoadedImage loadedImage_;
    bool reportedRunning_ = false;  // what the listeners last heard
    std::vector<std::pair<std::uint64_t, DeviceCodeListener>> listeners_;
    std::uint64_t nextListener_ = 1;
    DeviceCodeListener kernelListener_;
    // Medium-changed flags of the next CMD_READ_ID and CMD_CARD_DETECT.
    bool flashChanged_ = true;
    bool cardChanged_ = false;

    // Protocol state between transfers.
    std::optional<std::vector<std::uint8_t>> reply_;
    // The data of a write command arrives with the next write: flash pages or card sectors.
    struct FlashWrite {
        std::uint32_t block, page, count;
    };
    struct CardWrite {
        std::uint32_t sector, count;
        std::uint32_t received = 0;           // bytes of the data phase taken so far
        std::vector<std::uint8_t> partSector;  // a sector whose bytes span two writes
    };
    using PendingWrite = std::variant<FlashWrite, CardWrite>;
    std::optional<PendingWrite> pendingWrite_;
    // The reply may be taken in several reads (a card block read's data phase).
    bool replyInPieces_ = false;
};

}  // namespace sim
