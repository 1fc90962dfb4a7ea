// ASPI for Win32 as Windows 95/98/Me programs use it: "WNASPI32.DLL", loaded
// with LoadLibraryA, its two entry points found with GetProcAddress. A request
// block (SRB) goes to SendASPI32Command; a SCSI command (SC_EXEC_SCSI_CMD)
// returns SS_PENDING and completes later, setting the SRB's status and, with
// SRB_EVENT_NOTIFY, the event whose handle is in SRB_PostProc. Until then the
// layer holds the request block and its data buffer; SC_ABORT_SRB ends it early.
#pragma once
#include "platform/win32/windows.h"

constexpr BYTE SC_HA_INQUIRY = 0x00;
constexpr BYTE SC_GET_DEV_TYPE = 0x01;
constexpr BYTE SC_EXEC_SCSI_CMD = 0x02;
constexpr BYTE SC_ABORT_SRB = 0x03;

constexpr BYTE SS_PENDING = 0x00;
constexpr BYTE SS_COMP = 0x01;
constexpr BYTE SS_ABORTED = 0x02;
constexpr BYTE SS_ABORT_FAIL = 0x03;
constexpr BYTE SS_ERR = 0x04;
constexpr BYTE SS_INVALID_CMD = 0x80;
constexpr BYTE SS_INVALID_HA = 0x81;
constexpr BYTE SS_NO_DEVICE = 0x82;
constexpr BYTE SS_INVALID_SRB = 0xE0;
constexpr BYTE SS_NO_ADAPTERS = 0xE8;

constexpr BYTE SRB_POSTING = 0x01;
constexpr BYTE SRB_DIR_IN = 0x08;
constexpr BYTE SRB_DIR_OUT = 0x10;
constexpr BYTE SRB_EVENT_NOTIFY = 0x40;

constexpr BYTE HASTAT_OK = 0x00;
constexpr BYTE HASTAT_TIMEOUT = 0x09;
constexpr BYTE HASTAT_SEL_TO = 0x11;

constexpr int SENSE_LEN = 14;

// The post routine field holds an event handle or a function address.
struct SRB_ExecSCSICmd {
    BYTE SRB_Cmd;
    BYTE SRB_Status;
    BYTE SRB_HaId;
    BYTE SRB_Flags;
    DWORD SRB_Hdr_Rsvd;
    BYTE SRB_Target;
    BYTE SRB_Lun;
    WORD SRB_Rsvd1;
    DWORD SRB_BufLen;
    BYTE* SRB_BufPointer;
    BYTE SRB_SenseLen;
    BYTE SRB_CDBLen;
    BYTE SRB_HaStat;
    BYTE SRB_TargStat;
    VOID* SRB_PostProc;
    BYTE SRB_Rsvd2[20];
    BYTE CDBByte[16];
    BYTE SenseArea[SENSE_LEN + 2];
};
// Asks the layer to end a request it still holds: the request completes with
// SS_ABORTED (its event is set) before SendASPI32Command returns.
struct SRB_Abort {
    BYTE SRB_Cmd;
    BYTE SRB_Status;
    BYTE SRB_HaId;
    BYTE SRB_Flags;
    DWORD SRB_Hdr_Rsvd;
    VOID* SRB_ToAbort;
};

typedef void* LPSRB;

// The entry points' types, for the addresses GetProcAddress returns.
typedef DWORD (*GETASPI32SUPPORTINFO)();
typedef DWORD (*SENDASPI32COMMAND)(LPSRB);
