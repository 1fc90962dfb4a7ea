// The "\\.\vwin32" device of Windows 95/98/Me: DeviceIoControl runs a DOS
// interrupt with the registers of a DIOC_REGISTERS record (input and output).
// On return bit 0 of reg_Flags is the carry flag: set when the call failed,
// with the DOS error code in reg_EAX.
//
// The real record is seven 32-bit registers; registers that carry addresses
// (EBX and EDX of the calls below) hold pointers here, so every register is
// pointer-sized. Likewise the buffer address of DISKIO.
#pragma once
#include "platform/win32/windows.h"

constexpr DWORD VWIN32_DIOC_DOS_IOCTL = 1;  // INT 21h 4400h-44FFh (here: 440Dh)
constexpr DWORD VWIN32_DIOC_DOS_INT25 = 2;
constexpr DWORD VWIN32_DIOC_DOS_INT26 = 3;
constexpr DWORD VWIN32_DIOC_DOS_DRIVEINFO = 6;  // INT 21h 7305h, extended absolute disk read/write

struct DIOC_REGISTERS {
    ULONG_PTR reg_EBX;
    ULONG_PTR reg_EDX;
    ULONG_PTR reg_ECX;
    ULONG_PTR reg_EAX;
    ULONG_PTR reg_EDI;
    ULONG_PTR reg_ESI;
    ULONG_PTR reg_Flags;
};
constexpr ULONG_PTR CARRY_FLAG = 0x1;

// INT 21h 7305h parameter block (EBX): start sector relative to the volume,
// sector count, buffer address.
#pragma pack(push, 1)
struct DISKIO {
    DWORD dwStartSector;
    WORD wSectors;
    ULONG_PTR dwBuffer;
};
#pragma pack(pop)
constexpr ULONG_PTR DISKIO_WRITE = 0x0001;             // ESI bit 0: write
constexpr ULONG_PTR DISKIO_NORMAL_FILE_DATA = 0x6000;  // ESI bits 13-14 of a write: file data

// INT 21h 440Dh minor 48h (lock or unlock removable media) parameter block (EDX).
struct PARAMBLOCK {
    BYTE bOperation;  // 0 lock, 1 unlock, 2 get status
    BYTE bNumLocks;   // pending locks, filled in on return
};

// DOS error codes the calls return in EAX.
constexpr DWORD DOS_ERROR_INVALID_FUNCTION = 0x01;
constexpr DWORD DOS_ERROR_ACCESS_DENIED = 0x05;
constexpr DWORD DOS_ERROR_INVALID_DRIVE = 0x0F;
constexpr DWORD DOS_ERROR_WRITE_PROTECT = 0x13;
constexpr DWORD DOS_ERROR_NOT_READY = 0x15;
constexpr DWORD DOS_ERROR_SECTOR_NOT_FOUND = 0x1B;
constexpr DWORD DOS_ERROR_WRITE_FAULT = 0x1D;
constexpr DWORD DOS_ERROR_READ_FAULT = 0x1E;
constexpr DWORD DOS_ERROR_VOLUME_NOT_LOCKED = 0xB0;
constexpr DWORD DOS_ERROR_MEDIA_LOCKED = 0xB1;
constexpr DWORD DOS_ERROR_LOCK_COUNT_EXCEEDED = 0xB4;
