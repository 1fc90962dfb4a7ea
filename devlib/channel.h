// Internal face of the device channel: command frames and exchanges that the
// library's other modules build on.
#pragma once
#include <cstdint>
#include <span>

namespace hvmp3 {

// Version of the device code the player runs (kind 1 of the info reply); 0 until read.
std::uint32_t DeviceCodeVersion();
void SetDeviceCodeVersion(std::uint32_t v);  // for tests of frame flags

// Sends CMD_GET_INFO and reads its 64-byte reply.
int ReadDeviceInfo(std::uint8_t* buffer64);
// Reads the device code version into DeviceCodeVersion and reports it on the debugger output.
void ReadDeviceCodeVersion();

// Direction flag of a class 1 frame for this device code: only versions after 0x100 carry one.
std::uint8_t FlashFlag(std::uint8_t direction);

// One command: the frame, then a reply read or a data write.
bool CommandWithReply(std::span<const std::uint8_t> frame, std::uint8_t* reply, std::uint32_t replyLength);
bool CommandWithData(std::span<const std::uint8_t> frame, std::uint8_t* data, std::uint32_t dataLength);

}  // namespace hvmp3
