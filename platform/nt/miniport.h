// The ScsiPort miniport interface: what a miniport registers with the port
// (HW_INITIALIZATION_DATA), what the port tells it about the adapter
// (PORT_CONFIGURATION_INFORMATION) and the ScsiPort calls it makes. Our own
// declarations of what the system's miniport uses, LP64-safe.
//
// The port serialises HwStartIo, HwResetBus and the miniport's timer under
// one lock per adapter and gives the miniport one request at a time: the
// next request comes only after ScsiPortNotification(NextRequest) (or
// NextLuRequest; this port keeps one request per adapter even for a miniport
// that registers MultipleRequestPerLu). Only an abort reaches the miniport
// while its request runs. A request that outlives its TimeOutValue makes the
// port log SP_REQUEST_TIMEOUT and call HwResetBus; what the miniport leaves
// outstanding then ends with SRB_STATUS_BUS_RESET. ScsiPortNotification and
// ScsiPortCompleteRequest may only be called from those serialised routines
// (and HwInitialize); a call from anywhere else stops the machine.
#pragma once

#ifdef _WIN32
// The real headers need the kernel's first.
// clang-format off
#include "platform/nt/ntddk.h"
#include <srb.h>
// clang-format on
#else

#include "platform/nt/ntddk.h"
#include "platform/nt/srb.h"

enum INTERFACE_TYPE {
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa = 1,
    Eisa = 2,
    MicroChannel = 3,
    TurboChannel = 4,
    PCIBus = 5,
    MaximumInterfaceType = 6,
};

enum KINTERRUPT_MODE { LevelSensitive, Latched };

struct ACCESS_RANGE {
    LARGE_INTEGER RangeStart;
    ULONG RangeLength;
    BOOLEAN RangeInMemory;
};
typedef ACCESS_RANGE* PACCESS_RANGE;

struct PORT_CONFIGURATION_INFORMATION {
    ULONG Length;
    ULONG SystemIoBusNumber;
    INTERFACE_TYPE AdapterInterfaceType;
    ULONG BusInterruptLevel;
    ULONG BusInterruptVector;
    KINTERRUPT_MODE InterruptMode;
    ULONG MaximumTransferLength;  // bytes of one request; SP_UNINITIALIZED_VALUE: no limit of the miniport's
    ULONG NumberOfPhysicalBreaks;
    ULONG DmaChannel;
    ULONG DmaPort;
    ULONG AlignmentMask;
    ULONG NumberOfAccessRanges;
    ACCESS_RANGE (*AccessRanges)[];
    PVOID Reserved;
    UCHAR NumberOfBuses;
    CCHAR InitiatorBusId[8];
    BOOLEAN ScatterGather;
    BOOLEAN Master;
    BOOLEAN CachesData;
    BOOLEAN AdapterScansDown;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN DemandMode;
    BOOLEAN MapBuffers;
    BOOLEAN NeedPhysicalAddresses;
    BOOLEAN TaggedQueuing;
    BOOLEAN AutoRequestSense;
    BOOLEAN MultipleRequestPerLu;
    BOOLEAN ReceiveEvent;
    BOOLEAN RealModeInitialized;
    BOOLEAN BufferAccessScsiPortControlled;
    UCHAR MaximumNumberOfTargets;
    ULONG SlotNumber;
    ULONG DeviceExtensionSize;
    ULONG SpecificLuExtensionSize;
    ULONG SrbExtensionSize;
    UCHAR MaximumNumberOfLogicalUnits;
};
typedef PORT_CONFIGURATION_INFORMATION* PPORT_CONFIGURATION_INFORMATION;

constexpr ULONG SP_UNINITIALIZED_VALUE = 0xFFFFFFFF;

// HwFindAdapter results.
constexpr ULONG SP_RETURN_NOT_FOUND = 0;
constexpr ULONG SP_RETURN_FOUND = 1;
constexpr ULONG SP_RETURN_ERROR = 2;
constexpr ULONG SP_RETURN_BAD_CONFIG = 3;

typedef BOOLEAN NTAPI HW_INITIALIZE(PVOID deviceExtension);
typedef BOOLEAN NTAPI HW_STARTIO(PVOID deviceExtension, PSCSI_REQUEST_BLOCK srb);
typedef BOOLEAN NTAPI HW_INTERRUPT(PVOID deviceExtension);
typedef VOID NTAPI HW_TIMER(PVOID deviceExtension);
typedef VOID NTAPI HW_DMA_STARTED(PVOID deviceExtension);
typedef ULONG NTAPI HW_FIND_ADAPTER(PVOID deviceExtension, PVOID hwContext, PVOID busInformation, PCHAR argumentString,
                                    PPORT_CONFIGURATION_INFORMATION configInfo, PBOOLEAN again);
typedef BOOLEAN NTAPI HW_RESET_BUS(PVOID deviceExtension, ULONG pathId);
typedef BOOLEAN NTAPI HW_ADAPTER_STATE(PVOID deviceExtension, PVOID context, BOOLEAN saveState);
typedef ULONG NTAPI HW_ADAPTER_CONTROL(PVOID deviceExtension, ULONG controlType, PVOID parameters);
typedef HW_INITIALIZE* PHW_INITIALIZE;
typedef HW_STARTIO* PHW_STARTIO;
typedef HW_INTERRUPT* PHW_INTERRUPT;
typedef HW_TIMER* PHW_TIMER;
typedef HW_DMA_STARTED* PHW_DMA_STARTED;
typedef HW_FIND_ADAPTER* PHW_FIND_ADAPTER;
typedef HW_RESET_BUS* PHW_RESET_BUS;
typedef HW_ADAPTER_STATE* PHW_ADAPTER_STATE;
typedef HW_ADAPTER_CONTROL* PHW_ADAPTER_CONTROL;

struct HW_INITIALIZATION_DATA {
    ULONG HwInitializationDataSize;  // sizeof, or offsetof(HwAdapterControl) for a miniport without it
    INTERFACE_TYPE AdapterInterfaceType;
    PHW_INITIALIZE HwInitialize;
    PHW_STARTIO HwStartIo;
    PHW_INTERRUPT HwInterrupt;
    PHW_FIND_ADAPTER HwFindAdapter;
    PHW_RESET_BUS HwResetBus;
    PHW_DMA_STARTED HwDmaStarted;
    PHW_ADAPTER_STATE HwAdapterState;
    ULONG DeviceExtensionSize;
    ULONG SpecificLuExtensionSize;
    ULONG SrbExtensionSize;
    ULONG NumberOfAccessRanges;
    PVOID Reserved;
    BOOLEAN MapBuffers;
    BOOLEAN NeedPhysicalAddresses;
    BOOLEAN TaggedQueuing;
    BOOLEAN AutoRequestSense;
    BOOLEAN MultipleRequestPerLu;
    BOOLEAN ReceiveEvent;
    USHORT VendorIdLength;
    PVOID VendorId;
    USHORT ReservedUshort;
    USHORT DeviceIdLength;
    PVOID DeviceId;
    PHW_ADAPTER_CONTROL HwAdapterControl;
};
typedef HW_INITIALIZATION_DATA* PHW_INITIALIZATION_DATA;

enum SCSI_NOTIFICATION_TYPE {
    RequestComplete,  // (PSCSI_REQUEST_BLOCK srb)
    NextRequest,      // ()
    NextLuRequest,    // (UCHAR pathId, UCHAR targetId, UCHAR lun)
    ResetDetected,    // ()
    CallDisableInterrupts,
    CallEnableInterrupts,
    RequestTimerCall,  // (PHW_TIMER routine, ULONG microseconds); 0 microseconds cancels
};

// Error codes of ScsiPortLogError.
constexpr ULONG SP_BUS_PARITY_ERROR = 0x0001;
constexpr ULONG SP_UNEXPECTED_DISCONNECT = 0x0002;
constexpr ULONG SP_INVALID_RESELECTION = 0x0003;
constexpr ULONG SP_BUS_TIME_OUT = 0x0004;
constexpr ULONG SP_PROTOCOL_ERROR = 0x0005;
constexpr ULONG SP_INTERNAL_ADAPTER_ERROR = 0x0006;
constexpr ULONG SP_REQUEST_TIMEOUT = 0x0007;
constexpr ULONG SP_IRQ_NOT_RESPONDING = 0x0008;
constexpr ULONG SP_BAD_FW_WARNING = 0x0009;
constexpr ULONG SP_BAD_FW_ERROR = 0x000A;

constexpr UCHAR SP_UNTAGGED = 0xFF;

// Registers the miniport: validates the data, reads the argument string and
// the number of targets from the driver's service key, and for each adapter
// the miniport finds allocates the device and logical-unit extensions, calls
// HwFindAdapter and HwInitialize and scans the buses for logical units.
// argument1 is the DRIVER_OBJECT, argument2 the registry path (UNICODE_STRING)
// DriverEntry received. STATUS_SUCCESS when at least one adapter was found.
ULONG ScsiPortInitialize(PVOID argument1, PVOID argument2, PHW_INITIALIZATION_DATA hwInitializationData,
                         PVOID hwContext);
VOID ScsiPortNotification(SCSI_NOTIFICATION_TYPE notificationType, PVOID hwDeviceExtension, ...);
// Completes every outstanding request that matches (0xFF: any path, target or lun).
VOID ScsiPortCompleteRequest(PVOID hwDeviceExtension, UCHAR pathId, UCHAR targetId, UCHAR lun, UCHAR srbStatus);
// The unit's logical-unit extension, NULL for an address the port has not used.
PVOID ScsiPortGetLogicalUnit(PVOID hwDeviceExtension, UCHAR pathId, UCHAR targetId, UCHAR lun);
// Writes an entry to the system event log.
VOID ScsiPortLogError(PVOID hwDeviceExtension, PSCSI_REQUEST_BLOCK srb, UCHAR pathId, UCHAR targetId, UCHAR lun,
                      ULONG errorCode, ULONG uniqueId);
VOID ScsiPortMoveMemory(PVOID writeBuffer, PVOID readBuffer, ULONG length);

#endif  // _WIN32
