/*
 * Builds the strings the Plug and Play registry uses for a disk from its INQUIRY bytes and its
 * address on the adapter. The text fields are cleaned in two ways: trimmed with unusable bytes
 * replaced (NT device key), or kept at full width with unusable bytes replaced (hardware IDs).
 * Hashes of the adapter name, port and instance path supply the numeric parts, so the same inputs
 * always give the same names. The mount-data builders produce the raw byte values stored for a
 * volume, and multiSz packs a string list into a double-terminated block.
 */
#include "platform/storage/pnp_names.h"

#include <cctype>
#include <cstdio>

namespace storage::pnp {

namespace {

// FNV-1a over the upper-cased text: stable across runs, so a device keeps its
// names (and its remembered drive letter) from one start of the PC to the next.
std::uint32_t hashOf(const std::string& text) {
    std::uint32_t h = 2166136261u;
    for (char c : text) {
        // Upper-casing first makes "usbstor" and "USBSTOR" hash alike.
        h ^= static_cast<std::uint8_t>(std::toupper(static_cast<unsigned char>(c)));
        h *= 16777619u;
    }
    return h;
}

// Eight lower-case digits, zero-padded: 0x1f gives "0000001f"; nine bytes hold them and the
// terminator.
std::string hex8(std::uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// Space, DEL and every byte of 0x80 or above count as unprintable, so the callers turn blanks into
// "_".
bool printable(unsigned char c) { return c > 0x20 && c < 0x7F; }

std::string trimmed(std::span<const std::uint8_t> inquiry, std::size_t offset, std::size_t length) {
    // Only trailing blanks go; inner bytes stay as inquiryText returns them.
    std::string s = scsi::inquiryText(inquiry, offset, length);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

std::string ntField(std::string_view raw) {
    // Trailing blanks are removed before the replacement, so only inner ones survive as "_": "AB C
    // " becomes "AB_C".
    std::string s(raw);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    for (char& c : s)
        if (!printable(static_cast<unsigned char>(c)) || c == ',') c = '_';
    return s;
}

std::string paddedField(std::span<const std::uint8_t> inquiry, std::size_t offset, std::size_t length) {
    std::string s;
    for (std::size_t i = offset; i < offset + length; ++i) {
        // Bytes past the end of a short INQUIRY read as 0 and become "_", so the result is always
        // `length` characters: with 30 bytes the revision at 32-35 is "____".
        const unsigned char c = i < inquiry.size() ? inquiry[i] : 0;
        s += printable(c) && c != ',' ? char(c) : '_';
    }
    return s;
}

std::string ntDeviceKey(std::span<const std::uint8_t> inquiry) {
    using namespace scsi;
    return "Disk&Ven_" + ntField(inquiryText(inquiry, kVendorOffset, kVendorLength)) + "&Prod_" +
           ntField(inquiryText(inquiry, kProductOffset, kProductLength)) + "&Rev_" +
           ntField(inquiryText(inquiry, kRevisionOffset, kRevisionLength));
}

std::string ntInstance(const TargetAddress& a) {
    // The port is written in decimal after a backslash; bus, target and LUN follow as decimals
    // with no separator, so 0, 1, 0 gives "010".
    return "4&" + hex8(hashOf(a.adapter + "\\" + std::to_string(a.port))) + "&0&" + std::to_string(a.bus) +
           std::to_string(a.target) + std::to_string(a.lun);
}

std::string parentIdPrefix(const std::string& instancePath) { return "7&" + hex8(hashOf(instancePath)) + "&0"; }

std::vector<std::string> ntHardwareIds(std::span<const std::uint8_t> inquiry) {
    using namespace scsi;
    const std::string v = paddedField(inquiry, kVendorOffset, kVendorLength);
    const std::string p = paddedField(inquiry, kProductOffset, kProductLength);
    const std::string r = paddedField(inquiry, kRevisionOffset, kRevisionLength);
    // The revision is always four characters here, so substr(0, 1) always yields its first one.
    return {"SCSI\\Disk" + v + p + r,          "SCSI\\Disk" + v + p,   "SCSI\\Disk" + v,
            "SCSI\\" + v + p + r.substr(0, 1), v + p + r.substr(0, 1), "GenDisk"};
}

std::string friendlyName(std::span<const std::uint8_t> inquiry, bool usb) {
    return deviceDescription(inquiry) + (usb ? " USB Device" : " SCSI Disk Device");
}

std::string win9xHardwareId(std::span<const std::uint8_t> inquiry) {
    using namespace scsi;
    return paddedField(inquiry, kVendorOffset, kVendorLength) + paddedField(inquiry, kProductOffset, kProductLength) +
           paddedField(inquiry, kRevisionOffset, 1);
}

std::string win9xInstance(const TargetAddress& a) {
    std::string adapter;
    for (char c : a.adapter) adapter += char(std::toupper(static_cast<unsigned char>(c)));
    char buf[32];
    std::snprintf(buf, sizeof buf, "&%02X&%02X&%02X", a.port, a.target, a.lun);
    return adapter + buf;
}

std::string deviceDescription(std::span<const std::uint8_t> inquiry) {
    using namespace scsi;
    return trimmed(inquiry, kVendorOffset, kVendorLength) + " " + trimmed(inquiry, kProductOffset, kProductLength);
}

std::vector<std::uint8_t> removableMountData(const std::string& prefix) {
    // Each character becomes two bytes, itself then a zero, which is little-endian UTF-16 for
    // ASCII text; no terminator is appended.
    const std::string name = "\\??\\STORAGE#RemovableMedia#" + prefix + "&RM#" + kRemovableMediaInterface;
    std::vector<std::uint8_t> data;
    for (char c : name) {
        data.push_back(static_cast<std::uint8_t>(c));
        data.push_back(0);
    }
    return data;
}

std::vector<std::uint8_t> fixedMountData(std::uint32_t signature, std::uint64_t offsetBytes) {
    std::vector<std::uint8_t> data;
    // Twelve little-endian bytes: signature 0x12345678 and offset 32256 give 78 56 34 12 then 00
    // 7E 00 00 00 00 00 00.
    for (int i = 0; i < 4; ++i) data.push_back(std::uint8_t(signature >> (8 * i)));
    for (int i = 0; i < 8; ++i) data.push_back(std::uint8_t(offsetBytes >> (8 * i)));
    return data;
}

std::string volumeGuidName(const std::string& instancePath) {
    // Two hashes of the same path, one with a suffix, fill the GUID's fields, so a path always
    // yields the same volume name.
    const std::uint32_t a = hashOf(instancePath), b = hashOf(instancePath + "#volume");
    char buf[64];
    std::snprintf(buf, sizeof buf, "\\??\\Volume{%08x-%04x-%04x-%04x-%08x%04x}", a, b & 0xFFFF, b >> 16,
                  (a ^ b) & 0xFFFF, a ^ 0x5A5A5A5A, (b >> 8) & 0xFFFF);
    return buf;
}

std::vector<std::uint8_t> multiSz(const std::vector<std::string>& strings) {
    std::vector<std::uint8_t> data;
    for (const auto& s : strings) {
        data.insert(data.end(), s.begin(), s.end());
        data.push_back(0);
    }
    // The extra zero ends the list; an empty list gives a single zero byte.
    data.push_back(0);
    return data;
}

}  // namespace storage::pnp
