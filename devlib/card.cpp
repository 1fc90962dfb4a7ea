// Memory card commands: class 2 frames to the player's card slot.
#include <cstring>

#include "devlib/HvMp3.h"
#include "devlib/channel.h"
#include "protocol/wire.h"

int HvMp3MMCDetectMedia(unsigned char slot, unsigned long* sectors, unsigned char* status, unsigned char* type,
                        unsigned char* eraseUnit) {
    const std::uint8_t frame[6] = {wire::CMD_CARD_DETECT, wire::CMD_CLASS_CARD, 0, slot, 0, 0};
    std::uint8_t reply[15] = {};
    const bool ok = hvmp3::CommandWithReply(frame, reply, sizeof reply);
    const bool good = ok && reply[0] == 0;
    if (status) *status = ok ? reply[0] : 0;
    if (sectors) *sectors = good ? wire::get32(&reply[3]) : 0;
    if (type) *type = good ? reply[9] : 0;
    if (eraseUnit) *eraseUnit = good ? reply[12] : 32;
    return good ? 1 : 0;
}
