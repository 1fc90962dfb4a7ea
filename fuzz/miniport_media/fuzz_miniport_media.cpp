// Fuzz target of the driver's media layers: everything the player answers
// (identification, serial numbers, spare records, pages, erase and detect
// replies) and every lower status comes from the input. Each operation must
// end exactly once, and no reply may make the layers read or write outside
// their buffers (the sanitizers watch).
//
// The kernel calls the layers make are stood in here: pool from the heap, no
// registry values, a silent debugger.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "miniport/flash_media.h"

namespace {

// Reads the input one byte at a time. Past its end every byte is zero, so replies never run out
// and never read beyond the input.
struct Input {
    const std::uint8_t* data;
    std::size_t size, at;
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
};
// State shared by the stubs and the driver loop. in is reset for each input, queued holds the
// status each pending lower transfer will complete with, and ended counts completion callbacks for
// the current operation.
Input in;
std::vector<NTSTATUS> queued;
int ended = 0;

// Four of the seven entries are success, so most values of a reply byte complete with success.
constexpr NTSTATUS kStatuses[] = {STATUS_SUCCESS,   STATUS_SUCCESS,     STATUS_SUCCESS,          STATUS_SUCCESS,
                                  STATUS_CANCELLED, STATUS_DEVICE_BUSY, STATUS_DEVICE_DATA_ERROR};

}  // namespace

struct AdapterExtension {};
struct LowerChannel {};

PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T n, ULONG, std::source_location) { return std::malloc(n); }
VOID ExFreePoolWithTag(PVOID p, ULONG) { std::free(p); }
NTSTATUS ZwOpenKey(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES) { return STATUS_OBJECT_NAME_NOT_FOUND; }
NTSTATUS ZwQueryValueKey(HANDLE, PUNICODE_STRING, KEY_VALUE_INFORMATION_CLASS, PVOID, ULONG, PULONG) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
}
NTSTATUS ZwClose(HANDLE) { return STATUS_SUCCESS; }
VOID RtlInitUnicodeString(PUNICODE_STRING d, PCWSTR s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    d->Buffer = const_cast<PWSTR>(s);
    // Lengths are in bytes, two per wide character, not counting the terminator: a 5-character
    // string gets 10.
    d->Length = d->MaximumLength = USHORT(n * 2);
}
VOID RtlInitAnsiString(PANSI_STRING d, PCSTR s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    d->Buffer = const_cast<PCHAR>(s);
    d->Length = d->MaximumLength = USHORT(n);
}
// Only the caller's own buffer is used here (allocate FALSE).
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING d, const ANSI_STRING* s, BOOLEAN) {
    // Fails with STATUS_BUFFER_OVERFLOW when the doubled length exceeds the caller's buffer.
    // Otherwise it widens each byte to one WCHAR without adding a terminator.
    if (USHORT(s->Length * 2) > d->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    for (USHORT i = 0; i < s->Length; ++i) d->Buffer[i] = WCHAR(static_cast<unsigned char>(s->Buffer[i]));
    d->Length = USHORT(s->Length * 2);
    return STATUS_SUCCESS;
}
ULONG DbgPrint(PCSTR, ...) { return 0; }
// The media layers run on one thread here, so the interlocked calls need no atomicity.
LONG InterlockedIncrement(LONG volatile* a) {
    // Increment and decrement return the new value, while the exchange calls return the old one.
    const LONG v = *a + 1;
    *a = v;
    return v;
}
LONG InterlockedDecrement(LONG volatile* a) {
    const LONG v = *a - 1;
    *a = v;
    return v;
}
LONG InterlockedExchange(LONG volatile* t, LONG v) {
    LONG old = *t;
    *t = v;
    return old;
}
LONG InterlockedExchangeAdd(LONG volatile* a, LONG v) {
    LONG old = *a;
    *a = old + v;
    return old;
}
LONG InterlockedCompareExchange(LONG volatile* d, LONG x, LONG c) {
    // Stores x only when the target equals c, and returns what was there in either case.
    LONG old = *d;
    if (old == c) *d = x;
    return old;
}

static BOOLEAN Lower(bool toDevice, PVOID buffer, ULONG length, NTSTATUS* status) {
    // A first reply byte of 0xFF refuses the transfer at once with FALSE. Any other byte queues
    // kStatuses[how % 7] and returns STATUS_PENDING, so 5 completes later with STATUS_DEVICE_BUSY
    // and 4 with STATUS_CANCELLED.
    const std::uint8_t how = in.byte();
    if (how == 0xFF) {  // refused at once
        *status = STATUS_DEVICE_DATA_ERROR;
        return FALSE;
    }
    if (!toDevice) {
        // A read's buffer is filled from the input before its status is queued. A write's buffer
        // is never read.
        auto* out = static_cast<std::uint8_t*>(buffer);
        for (ULONG i = 0; i < length; ++i) out[i] = in.byte();
    }
    queued.push_back(kStatuses[how % (sizeof kStatuses / sizeof kStatuses[0])]);
    *status = STATUS_PENDING;
    return TRUE;
}
BOOLEAN LowerWrite(LowerChannel*, PVOID b, ULONG n, BOOLEAN, NTSTATUS* s) { return Lower(true, b, n, s); }
BOOLEAN LowerRead(LowerChannel*, PVOID b, ULONG n, BOOLEAN, NTSTATUS* s) { return Lower(false, b, n, s); }
MediaStatus MapLowerStatus(NTSTATUS s) {
    // STATUS_SUCCESS maps to MEDIA_OK, STATUS_CANCELLED to MEDIA_STUCK, and every other status to
    // MEDIA_USB_NOT_READY.
    return s == STATUS_SUCCESS ? MEDIA_OK : s == STATUS_CANCELLED ? MEDIA_STUCK : MEDIA_USB_NOT_READY;
}
ULONG AdapterDeviceInfo(const AdapterExtension*, ULONG kind) { return kind == 0 ? 0x200 : 0x102; }
void AdapterStoreSerial(AdapterExtension*, ULONG, ULONG, const UCHAR* serial, ULONG length) {
    // Reads at most 20 bytes of the serial through a volatile sink, so the reads are kept and the
    // sanitizers check them against the serial's buffer.
    volatile UCHAR sink = 0;
    for (ULONG i = 0; i < length && i < 20; ++i) sink = sink ^ serial[i];
}
// Every completion callback counts one ending of the current operation.
void FlashQueryDone(AdapterExtension*, ULONG, MediaStatus, BOOLEAN, ULONG, BOOLEAN) { ++ended; }
void PowerCheckDone(AdapterExtension*, MediaStatus, BOOLEAN) { ++ended; }
void FlashMapDone(AdapterExtension*, BOOLEAN, MediaStatus) { ++ended; }
void FlashReadDone(AdapterExtension*, MediaStatus) { ++ended; }
void FlashWriteDone(AdapterExtension*, MediaStatus) { ++ended; }
void CardQueryDone(AdapterExtension*, ULONG, MediaStatus, BOOLEAN, ULONG, BOOLEAN) { ++ended; }
void CardReadDone(AdapterExtension*, MediaStatus) { ++ended; }
void CardWriteDone(AdapterExtension*, MediaStatus) { ++ended; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static AdapterExtension ext;
    static LowerChannel channel;
    // The media objects are made once and kept across inputs, so state left by one input carries
    // into the next.
    static FlashMedia* flash = FlashCreate(&ext, &channel);
    static CardMedia* card = CardCreate(&ext, &channel);
    in = {data, size, 0};
    queued.clear();
    // Runs at most six operations per input, and none once the input is used up. Each reads its
    // operation, row, first and count bytes, plus one more byte for a flash query.
    for (int op = 0; op < 6 && in.at < in.size; ++op) {
        ended = 0;
        const std::uint8_t what = in.byte() % 8;
        const ULONG row = in.byte() % 3;  // small rows keep mapping short
        // first is a byte times 7, from 0 to 1785, and count runs from 0 to 139. A card read
        // shifts first left by 12.
        const ULONG first = ULONG(in.byte()) * 7, count = in.byte() % 140;
        switch (what) {
            case 0: FlashQuery(flash, in.byte() % 2, kQueryTestUnitReady); break;
            case 1: FlashMap(flash, row, 0); break;
            case 2: FlashRead(flash, FlashTransferBuffer(flash), first, count, row, 0); break;
            case 3: FlashWrite(flash, FlashTransferBuffer(flash), first, count, row, 0); break;
            case 4: FlashPowerCheck(flash); break;
            case 5: CardQuery(card, 0, kQueryReadCapacity); break;
            case 6: CardRead(card, CardTransferBuffer(card), first << 12, count, 0); break;
            default: CardWrite(card, CardTransferBuffer(card), first, count, 0); break;
        }
        // Indexes rather than iterates, because a continuation can queue further lower transfers
        // and grow queued. Each status goes to both layers in order, and at most 100000 run per
        // operation.
        for (std::size_t i = 0; i < queued.size() && i < 100000; ++i) {
            const NTSTATUS s = queued[i];
            FlashContinue(flash, s);
            CardContinue(card, s);
        }
        queued.clear();
        if (ended != 1) std::abort();  // every operation ends exactly once
    }
    return 0;
}
