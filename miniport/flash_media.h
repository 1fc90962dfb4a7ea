// The flash layer's state and the pieces its source files share.
//
// FlashMedia belongs to the media side of the driver: the port side holds only
// a pointer to it and reaches it through miniport/media.h. One operation runs
// at a time; it advances one lower transfer per step, the first step from the
// caller, every later one from the lower channel's completion DPC through
// FlashContinue.
//
// Flash layout kept by the translation layer: physical blocks in zones of
// 1024, logical blocks numbered zone x 1000 + address, page 0's spare area
// carrying the block address field that makes a block claim its logical block
// (see smartmedia/).
#pragma once
#include <array>

#include "miniport/media.h"

// ---- Geometry table --------------------------------------------------------

struct FlashGeometry {
    ULONG pageSize;        // bytes per page as transferred, data and spare
    ULONG dataSize;        // data bytes per page
    ULONG pagesPerBlock;   // pages per erase block
    ULONG physicalBlocks;  // erase blocks on the flash
    ULONG logicalBlocks;   // logical block numbers of the flash's format
};

constexpr ULONG kGeometryRows = 33;  // rows 0..32; kGeometryRowUnknown (33) is "not identified"
constexpr ULONG kPageBytes = 528;
constexpr ULONG kDataBytes = 512;
constexpr ULONG kMaxPagesPerBlock = 32;
constexpr ULONG kMaxPhysicalBlocks = 32768;
constexpr ULONG kMaxLogicalBlocks = 32000;

// Row 0: 16 pages per block, 1024 blocks. Row k (1..32): 32 pages per block,
// k x 1024 blocks and k x 1000 logical blocks, except row 9, whose chip has
// 9126 blocks (9000 logical).
constexpr std::array<FlashGeometry, kGeometryRows> kFlashGeometry = [] {
    std::array<FlashGeometry, kGeometryRows> rows{};
    rows[0] = {kPageBytes, kDataBytes, 16, 1024, 1000};
    for (ULONG k = 1; k < kGeometryRows; ++k) rows[k] = {kPageBytes, kDataBytes, 32, 1024 * k, 1000 * k};
    rows[9].physicalBlocks = 9126;
    return rows;
}();
static_assert(kFlashGeometry[32].physicalBlocks == kMaxPhysicalBlocks);
static_assert(kFlashGeometry[32].logicalBlocks == kMaxLogicalBlocks);

// Geometry row of an identification reply: by device code when the maker
// code is not 0, by size code otherwise; kGeometryRowUnknown for codes the
// table does not list.
ULONG FlashGeometryRow(UCHAR maker, UCHAR code);
// Maker index carried with the identification: 0x98 -> 0, 0xEC -> 1, else 2.
ULONG FlashMakerIndex(UCHAR maker);

// ---- Operations ------------------------------------------------------------

enum FlashOperation : ULONG {
    kOpIdle = 0,
    kOpQueryReadCapacity = kQueryReadCapacity,
    kOpQueryTestUnitReady = kQueryTestUnitReady,
    kOpSpareRead = 3,    // mapping
    kOpPageRead = 4,     // reads, and a write's read-back
    kOpPageProgram = 5,  // a write's programs
    kOpBlockErase = 6,   // a write's and the mapping's erases
    kOpPowerCheck = 7,
};

// Used-map codes beyond the library's four (BLOCK_FREE, BLOCK_ASSIGNED,
// BLOCK_CIS, BLOCK_BAD, smartmedia/block_map.h): a good block whose claim was
// superseded by a later block of the same logical block. It is erased before
// it counts as free.
constexpr UCHAR kBlockSuperseded = 0x80;

// Per-physical-block facts the used map does not hold.
constexpr UCHAR kBlockKnownErased = 0x01;  // erased by this driver since it was mapped
constexpr UCHAR kBlockUnclaimed = 0x02;    // given to a logical block at mapping, holds none of its data

constexpr ULONG kMediaNumbers = 1;  // the flash target's media number is 0
constexpr ULONG kCommandBytes = 64;
constexpr ULONG kReplyBytes = 64;  // replies come in one 64-byte packet
constexpr ULONG kTransferBytes = 64 * 1024;
constexpr ULONG kSpareBatchBlocks = 256;
constexpr ULONG kSpareRecordBytes = 6;
constexpr UCHAR kMediaFlash = 1;

// Phases of a write, for people reading the state.
enum FlashWritePhase : ULONG { kPhaseReadBack = 1, kPhaseErased = 2, kPhaseProgrammed = 3 };

struct FlashMedia {
    LowerChannel* channel;
    PUCHAR command;   // 64 bytes: outgoing frames and 64-byte replies
    PUCHAR block;     // one block of data (pages per block x 512)
    PUCHAR pages;     // one block of pages with spare areas (pages per block x 528)
    PUCHAR transfer;  // 64 KB, the adapter's flash buffer
    PUCHAR usedMap;   // one code per physical block
    PUSHORT logicalMap;
    PUCHAR blockFacts;  // kBlockKnownErased / kBlockUnclaimed per physical block

    // The operation in progress and its step. The operation is claimed back to
    // 0 exactly once when it ends (EndOperation), whichever thread ends it.
    LONG operation;  // FlashOperation; read and changed with Interlocked calls
    ULONG step;
    BOOLEAN writeActive;

    // Mapping progress.
    ULONG scanPosition;
    ULONG batchFirst, batchCount;
    BOOLEAN cisFound;
    ULONG systemBlocks;
    BOOLEAN systemAreaFound;
    ULONG mapRow, mapMedia;
    ULONG eraseCursor;      // next block to look at for superseded blocks
    ULONG settleLogical;    // logical block of the superseded block being looked at
    BOOLEAN mapComplete;    // the maps of mapRow are whole
    ULONG mapLogicalLimit;  // logical blocks the capacity may show: each zone keeps a free block

    // Read progress.
    PUCHAR readOut;
    ULONG readOffset;
    ULONG readLogical;
    ULONG readFirstPage, readPagesFirst, readBlocks, readPagesLast, readBlocksDone;
    ULONG readPagesNow, readPageFrom;  // pages and first page of the transfer in flight
    ULONG readRow;

    // Write progress.
    PUCHAR writeSource;
    ULONG writeFirst, writeLast;  // logical blocks
    BOOLEAN writeFirstPartial, writeLastPartial;
    ULONG writeConsumed;  // source bytes taken so far
    ULONG writeFirstSector, writeCount;
    ULONG writeBlocksDone;
    ULONG writePhase;
    ULONG writeRow;
    ULONG writeLogical;   // logical block being written
    ULONG writeTarget;    // physical block receiving it
    ULONG writeOld;       // its previous physical block, or kNoBlock
    PUCHAR writeData;     // its new contents (pages per block x 512)
    ULONG writeAttempts;  // new copies of this block that did not take
    // Pages of the block read back that failed their ECC (bit p for page p), kept
    // with their stored ECC so that the new copy still reads as damaged there.
    ULONG writeDamaged;
    UCHAR writeDamagedEcc[kMaxPagesPerBlock][6];

    ULONG reserved[kGeometryRows];
    AdapterExtension* adapter;

    // Identification kept while the serial number is read.
    BOOLEAN savedIdOk;
    MediaStatus savedStatus;
    ULONG savedRow;
    ULONG savedMaker;
    USHORT currentIdCommand;
    UCHAR changed[kMediaNumbers];
    ULONG queryMedia;
};

constexpr USHORT kNoBlock = 0xFFFF;

// Step routines of the operations, called by FlashContinue with the status of
// the transfer that just completed.
void FlashQueryStep(FlashMedia* f, NTSTATUS status);
void FlashPowerStep(FlashMedia* f, NTSTATUS status);
void FlashMapStep(FlashMedia* f, NTSTATUS status);
void FlashReadStep(FlashMedia* f, NTSTATUS status);
void FlashProgramStep(FlashMedia* f, NTSTATUS status);
void FlashEraseStep(FlashMedia* f, NTSTATUS status);

// Shared helpers (flash_commands.cpp).
// Starts operation `op` (the caller checked that none is in progress).
void BeginOperation(FlashMedia* f, FlashOperation op);
// Claims the end of the operation in progress: TRUE for exactly one caller,
// after which step and operation are 0.
BOOLEAN EndOperation(FlashMedia* f);
// Builds a flash frame in the command buffer; returns its length. Flash
// frames carry their direction flag only for device code after 0x100.
ULONG BuildFlashFrame(FlashMedia* f, UCHAR opcode, ULONG address, ULONG pageLength, ULONG count, ULONG blockBytes,
                      ULONG packets, ULONG mediaNumber);
// Sends or receives the next transfer of the current operation with `step` as
// its step. FALSE when the lower driver refused it at once; *failure then holds
// the mapped status. After TRUE the caller must not touch the state: the
// completion may already be running.
BOOLEAN FlashSendTo(FlashMedia* f, ULONG step, PVOID buffer, ULONG length, MediaStatus* failure);
BOOLEAN FlashReceive(FlashMedia* f, ULONG step, PVOID buffer, ULONG length, MediaStatus* failure);
ULONG PacketBytes(ULONG bytes);  // whole 64-byte packets

// Translation layer entry points used by the write (ftl_*.cpp).
USHORT FindFreeBlock(const FlashMedia* f, ULONG logicalBlock, ULONG geometryRow, ULONG mediaNumber);
// Reads pages of logical blocks into `out` as FlashRead does; the end goes to
// the write when writeActive is set.
void FlashReadStart(FlashMedia* f, PUCHAR out, ULONG firstSector, ULONG sectorCount, ULONG geometryRow);
void FlashWriteAfterRead(FlashMedia* f, MediaStatus status);
