// The biometric framework's published layouts as the adapters use them:
// identities, storage records, the pipeline, the storage interface table and
// the framework's error codes. The engine and sensor tables join this header
// with the adapters that implement them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zvp_eventlog.h"  // zvp_guid, the in-memory GUID layout
#include "zvp_status.h"

using HANDLE = void*;
// Every bit is set, because ~uintptr_t{0} is the largest address value. This sentinel is therefore
// distinct from a null handle, and code that can see either value has to test for both.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

using WINBIO_UUID = zvp_guid;
using WINBIO_BIOMETRIC_TYPE = uint32_t;
using WINBIO_BIOMETRIC_SUBTYPE = uint8_t;
using WINBIO_ADAPTER_TYPE = uint32_t;
using WINBIO_IDENTITY_TYPE = uint32_t;

constexpr WINBIO_BIOMETRIC_TYPE WINBIO_TYPE_FINGERPRINT = 0x00000008;
constexpr WINBIO_BIOMETRIC_SUBTYPE WINBIO_SUBTYPE_NO_INFORMATION = 0x00;
// 0xFF is the largest value a uint8_t sub-factor can hold, so ANY sits at the top of the range,
// opposite NO_INFORMATION at 0.
constexpr WINBIO_BIOMETRIC_SUBTYPE WINBIO_SUBTYPE_ANY = 0xFF;
constexpr WINBIO_ADAPTER_TYPE WINBIO_ADAPTER_TYPE_SENSOR = 1;
constexpr WINBIO_ADAPTER_TYPE WINBIO_ADAPTER_TYPE_ENGINE = 2;
constexpr WINBIO_ADAPTER_TYPE WINBIO_ADAPTER_TYPE_STORAGE = 3;

// The identity type decides which member of WINBIO_IDENTITY::Value holds meaningful bytes. The
// union does not record this itself, so a reader must check Type before touching Value.
constexpr WINBIO_IDENTITY_TYPE WINBIO_ID_TYPE_NULL = 0;
constexpr WINBIO_IDENTITY_TYPE WINBIO_ID_TYPE_WILDCARD = 1;
constexpr WINBIO_IDENTITY_TYPE WINBIO_ID_TYPE_GUID = 2;
constexpr WINBIO_IDENTITY_TYPE WINBIO_ID_TYPE_SID = 3;
constexpr WINBIO_IDENTITY_TYPE WINBIO_ID_TYPE_SECURE_ID = 4;
// This value is stored in Value.Wildcard; treat it as an opaque 32-bit value.
constexpr uint32_t WINBIO_IDENTITY_WILDCARD = 0x25066282;
// This value sets the length of AccountSid.Data. With its 4-byte Size, that member spans 72 bytes,
// the widest in the union, so changing this value changes sizeof(WINBIO_IDENTITY).
constexpr size_t SECURITY_MAX_SID_SIZE = 68;
// At 32 bytes, SecureId is narrower than AccountSid, so it does not set the union's size.
constexpr size_t WINBIO_SECURE_ID_BYTES = 32;

// 76 bytes: the type, then a 72-byte value.
struct WINBIO_IDENTITY {
    WINBIO_IDENTITY_TYPE Type;
    union {
        uint32_t Null;
        uint32_t Wildcard;
        WINBIO_UUID TemplateGuid;
        struct {
            uint32_t Size;
            uint8_t Data[SECURITY_MAX_SID_SIZE];
        } AccountSid;
        uint8_t SecureId[WINBIO_SECURE_ID_BYTES];
    } Value;
};
// The 4 bytes of Type plus the 72-byte union (AccountSid: 4 + 68) give 76 with no padding. The
// build fails if a member or its alignment pushes the size past that.
static_assert(sizeof(WINBIO_IDENTITY) == 76);

// Each pointer pairs with the count that follows it. IndexVector holds IndexElementCount 32-bit
// elements, while both blobs are counted in bytes, so copying an index vector of 5 elements takes
// 20 bytes.
struct WINBIO_STORAGE_RECORD {
    WINBIO_IDENTITY* Identity;
    WINBIO_BIOMETRIC_SUBTYPE SubFactor;
    uint32_t* IndexVector;
    size_t IndexElementCount;
    uint8_t* TemplateBlob;
    size_t TemplateBlobSize;
    uint8_t* PayloadBlob;
    size_t PayloadBlobSize;
};

// Both halves are 32-bit here, unlike WINBIO_ADAPTER_INTERFACE_VERSION below, whose halves are
// 16-bit; the two types are not interchangeable.
struct WINBIO_VERSION {
    uint32_t MajorVersion;
    uint32_t MinorVersion;
};

struct WINBIO_ADAPTER_INTERFACE_VERSION {
    uint16_t MajorVersion;
    uint16_t MinorVersion;
};

// These two constants share the value 4 but go into different fields. The first goes in
// GenericStorageCapabilities, the second in Specific.Fingerprint.Capabilities.
constexpr uint32_t WINBIO_STORAGE_CAPABILITY_DATABASE = 0x00000004;  // generic storage capability
constexpr uint32_t WINBIO_FP_CAPABILITY_STORAGE = 0x00000004;        // fingerprint capability

struct WINBIO_EXTENDED_STORAGE_INFO {
    uint32_t GenericStorageCapabilities;
    WINBIO_BIOMETRIC_TYPE Factor;
    union {
        uint32_t Null;
        struct {
            uint32_t Capabilities;
        } Fingerprint;
    } Specific;
};
// Three 4-byte fields make 12 bytes: the generic capabilities, the factor, and the union, whose
// two members are each 4 bytes.
static_assert(sizeof(WINBIO_EXTENDED_STORAGE_INFO) == 12);

// These are incomplete types. The pipeline holds only pointers to them, so nothing in this header
// depends on their contents.
struct WINBIO_SENSOR_INTERFACE;
struct WINBIO_ENGINE_INTERFACE;
struct WINBIO_STORAGE_INTERFACE;
struct WINBIO_FRAMEWORK_INTERFACE;
struct WINIBIO_SENSOR_CONTEXT;
struct WINIBIO_ENGINE_CONTEXT;
struct WINIBIO_STORAGE_CONTEXT;

// The framework's record of one biometric unit, passed to every entry.
struct WINBIO_PIPELINE {
    HANDLE SensorHandle;
    HANDLE EngineHandle;
    HANDLE StorageHandle;  // INVALID_HANDLE_VALUE while no database is open
    // Each interface pointer pairs with the handle above it and the context below it that share
    // its role.
    WINBIO_SENSOR_INTERFACE* SensorInterface;
    WINBIO_ENGINE_INTERFACE* EngineInterface;
    WINBIO_STORAGE_INTERFACE* StorageInterface;
    WINIBIO_SENSOR_CONTEXT* SensorContext;
    WINIBIO_ENGINE_CONTEXT* EngineContext;
    WINIBIO_STORAGE_CONTEXT* StorageContext;
    WINBIO_FRAMEWORK_INTERFACE* FrameworkInterface;
};

using PWINBIO_PIPELINE = WINBIO_PIPELINE*;

// Callers reach each entry by its slot, so the order and count of the pointers define the layout.
// A new entry cannot go in the middle without moving every later slot.
struct WINBIO_STORAGE_INTERFACE {
    WINBIO_ADAPTER_INTERFACE_VERSION Version;
    WINBIO_ADAPTER_TYPE Type;
    size_t Size;
    WINBIO_UUID AdapterId;
    HRESULT (*Attach)(PWINBIO_PIPELINE Pipeline);
    HRESULT (*Detach)(PWINBIO_PIPELINE Pipeline);
    HRESULT (*ClearContext)(PWINBIO_PIPELINE Pipeline);
    HRESULT(*CreateDatabase)
    (PWINBIO_PIPELINE Pipeline, WINBIO_UUID* DatabaseId, WINBIO_BIOMETRIC_TYPE Factor, WINBIO_UUID* Format,
     const char16_t* FilePath, const char16_t* ConnectString, size_t IndexElementCount, size_t InitialSize);
    HRESULT(*EraseDatabase)
    (PWINBIO_PIPELINE Pipeline, WINBIO_UUID* DatabaseId, const char16_t* FilePath, const char16_t* ConnectString);
    HRESULT(*OpenDatabase)
    (PWINBIO_PIPELINE Pipeline, WINBIO_UUID* DatabaseId, const char16_t* FilePath, const char16_t* ConnectString);
    HRESULT (*CloseDatabase)(PWINBIO_PIPELINE Pipeline);
    HRESULT (*GetDataFormat)(PWINBIO_PIPELINE Pipeline, WINBIO_UUID* Format, WINBIO_VERSION* Version);
    HRESULT (*GetDatabaseSize)(PWINBIO_PIPELINE Pipeline, size_t* AvailableRecordCount, size_t* TotalRecordCount);
    HRESULT (*AddRecord)(PWINBIO_PIPELINE Pipeline, WINBIO_STORAGE_RECORD* RecordContents);
    HRESULT (*DeleteRecord)(PWINBIO_PIPELINE Pipeline, WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE SubFactor);
    HRESULT (*QueryBySubject)(PWINBIO_PIPELINE Pipeline, WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE SubFactor);
    HRESULT(*QueryByContent)
    (PWINBIO_PIPELINE Pipeline, WINBIO_BIOMETRIC_SUBTYPE SubFactor, uint32_t* IndexVector, size_t IndexElementCount);
    HRESULT (*GetRecordCount)(PWINBIO_PIPELINE Pipeline, size_t* RecordCount);
    HRESULT (*FirstRecord)(PWINBIO_PIPELINE Pipeline);
    HRESULT (*NextRecord)(PWINBIO_PIPELINE Pipeline);
    HRESULT (*GetCurrentRecord)(PWINBIO_PIPELINE Pipeline, WINBIO_STORAGE_RECORD* RecordContents);
    HRESULT(*ControlUnit)
    (PWINBIO_PIPELINE Pipeline, uint32_t ControlCode, uint8_t* SendBuffer, size_t SendBufferSize,
     uint8_t* ReceiveBuffer, size_t ReceiveBufferSize, size_t* ReceiveDataSize, uint32_t* OperationStatus);
    HRESULT(*ControlUnitPrivileged)
    (PWINBIO_PIPELINE Pipeline, uint32_t ControlCode, uint8_t* SendBuffer, size_t SendBufferSize,
     uint8_t* ReceiveBuffer, size_t ReceiveBufferSize, size_t* ReceiveDataSize, uint32_t* OperationStatus);
    HRESULT (*NotifyPowerChange)(PWINBIO_PIPELINE Pipeline, uint32_t PowerEventType);
    HRESULT (*PipelineInit)(PWINBIO_PIPELINE Pipeline);
    HRESULT (*PipelineCleanup)(PWINBIO_PIPELINE Pipeline);
    HRESULT (*Activate)(PWINBIO_PIPELINE Pipeline);
    HRESULT (*Deactivate)(PWINBIO_PIPELINE Pipeline);
    HRESULT(*QueryExtendedInfo)
    (PWINBIO_PIPELINE Pipeline, WINBIO_EXTENDED_STORAGE_INFO* StorageInfo, size_t StorageInfoSize);
    HRESULT (*NotifyDatabaseChange)(PWINBIO_PIPELINE Pipeline, uint8_t RecordsAdded);  // BOOLEAN
    // The reserved slots keep the later entries at their offsets. Removing one would shift
    // UpdateRecordBegin and UpdateRecordCommit.
    HRESULT(*Reserved1)
    (PWINBIO_PIPELINE Pipeline, WINBIO_IDENTITY* Identity, uint64_t* Reserved1, uint64_t* Reserved2);
    HRESULT (*Reserved2)(PWINBIO_PIPELINE Pipeline, WINBIO_IDENTITY* Identity);
    HRESULT(*UpdateRecordBegin)
    (PWINBIO_PIPELINE Pipeline, WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE SubFactor,
     WINBIO_STORAGE_RECORD* RecordContents);
    HRESULT (*UpdateRecordCommit)(PWINBIO_PIPELINE Pipeline, WINBIO_STORAGE_RECORD* RecordContents);
};
// Version, type, size and id take 32 bytes, followed by 30 pointers of 8 bytes: 32 + 240 = 272.
// The check ties the table to 8-byte pointers and size_t. It catches an added or removed entry but
// not a reordering.
static_assert(sizeof(WINBIO_STORAGE_INTERFACE) == 272);

// Power events the framework forwards to the adapters.
constexpr uint32_t PBT_APMSUSPEND = 4;
constexpr uint32_t PBT_APMPOWERSTATUSCHANGE = 10;
constexpr uint32_t PBT_APMRESUMEAUTOMATIC = 18;

// The framework's error codes.
constexpr HRESULT WINBIO_E_INVALID_DEVICE_STATE = zvp_nt(0x8009800F);
// Codes 0x80098017 to 0x80098019 are absent here; WINBIO_E_DATABASE_FULL at 0x80098018 is in the
// engine header. Check both headers before adding a code in a gap.
constexpr HRESULT WINBIO_E_DATABASE_CANT_CREATE = zvp_nt(0x80098011);
constexpr HRESULT WINBIO_E_DATABASE_CANT_OPEN = zvp_nt(0x80098012);
constexpr HRESULT WINBIO_E_DATABASE_CANT_CLOSE = zvp_nt(0x80098013);
constexpr HRESULT WINBIO_E_DATABASE_CANT_ERASE = zvp_nt(0x80098014);
constexpr HRESULT WINBIO_E_DATABASE_CANT_FIND = zvp_nt(0x80098015);
constexpr HRESULT WINBIO_E_DATABASE_ALREADY_EXISTS = zvp_nt(0x80098016);
constexpr HRESULT WINBIO_E_DATABASE_CORRUPTED = zvp_nt(0x8009801A);
constexpr HRESULT WINBIO_E_DATABASE_NO_SUCH_RECORD = zvp_nt(0x8009801B);
constexpr HRESULT WINBIO_E_DUPLICATE_ENROLLMENT = zvp_nt(0x8009801C);
constexpr HRESULT WINBIO_E_DATABASE_READ_ERROR = zvp_nt(0x8009801D);
constexpr HRESULT WINBIO_E_DATABASE_WRITE_ERROR = zvp_nt(0x8009801E);
constexpr HRESULT WINBIO_E_DATABASE_NO_RESULTS = zvp_nt(0x8009801F);
constexpr HRESULT WINBIO_E_DATABASE_NO_MORE_RECORDS = zvp_nt(0x80098020);
constexpr HRESULT WINBIO_E_DATABASE_BAD_INDEX_VECTOR = zvp_nt(0x80098022);
constexpr HRESULT WINBIO_E_CONFIGURATION_FAILURE = zvp_nt(0x80098033);
