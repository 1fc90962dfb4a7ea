// How the system names a disk in its Plug and Play registry, built from the
// disk's INQUIRY data (vendor bytes 8-15, product bytes 16-31, revision
// bytes 32-35) and its place on the adapter.
//
// NT family, under SYSTEM\CurrentControlSet\Enum\<enumerator>:
//   device key   "Disk&Ven_<vendor>&Prod_<product>&Rev_<revision>", each text
//                without its trailing blanks, then every remaining blank, comma
//                or unprintable byte turned into "_" ("Varneth " becomes
//                "Varneth"; "ZQ-71           " becomes "ZQ-71"; an unwritten
//                revision of zero bytes becomes "").
//   instance     "4&<hash>&0&<bus><target><lun>": the adapter's id prefix (a
//                hash of its service name and number) and the unit's address.
//   ParentIdPrefix "7&<hash>&0": a hash of the instance path; the volume on
//                the disk is named with it.
//   hardware IDs "SCSI\Disk<v8><p16><r4>", "SCSI\Disk<v8><p16>", "SCSI\Disk<v8>",
//                "SCSI\<v8><p16><r1>", "<v8><p16><r1>", "GenDisk": the fields at
//                full width, blanks and unprintable bytes as "_".
//   MountedDevices data of a removable volume: the volume's device name in
//                UTF-16, "\??\STORAGE#RemovableMedia#<ParentIdPrefix>&RM#{53f5630d-
//                b6bf-11d0-94f2-00a0c91efb8b}"; of a fixed disk's volume: the MBR's
//                disk signature (4 bytes) and the partition's byte offset (8 bytes).
// Windows 95/98/Me, under Enum\SCSI:
//   device key   the hardware ID: vendor (8) + product (16) + the revision's
//                first byte, 25 characters, blanks and unprintable bytes as "_"
//                ("Varneth ZQ-71           1" becomes "Varneth_ZQ-71___________1").
//   instance     "<ADAPTER>&<port>&<target>&<lun>" (upper-case service name, two
//                hex digits each).
//   DeviceDesc   vendor and product without trailing blanks, joined by a blank.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/storage/disk.h"

namespace storage::pnp {

inline constexpr char kDiskClassGuid[] = "{4D36E967-E325-11CE-BFC1-08002BE10318}";
inline constexpr char kRemovableMediaInterface[] = "{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}";

std::string ntField(std::string_view raw);  // trimmed, blanks as "_"
std::string paddedField(std::span<const std::uint8_t> inquiry, std::size_t offset, std::size_t length);
std::string ntDeviceKey(std::span<const std::uint8_t> inquiry);
std::string ntInstance(const TargetAddress& address);
std::string parentIdPrefix(const std::string& instancePath);
std::vector<std::string> ntHardwareIds(std::span<const std::uint8_t> inquiry);
std::string friendlyName(std::span<const std::uint8_t> inquiry, bool usb);
std::string win9xHardwareId(std::span<const std::uint8_t> inquiry);
std::string win9xInstance(const TargetAddress& address);
std::string deviceDescription(std::span<const std::uint8_t> inquiry);

std::vector<std::uint8_t> removableMountData(const std::string& parentIdPrefix);
std::vector<std::uint8_t> fixedMountData(std::uint32_t signature, std::uint64_t offsetBytes);
std::string volumeGuidName(const std::string& instancePath);  // "\??\Volume{...}"
std::vector<std::uint8_t> multiSz(const std::vector<std::string>& strings);

}  // namespace storage::pnp
