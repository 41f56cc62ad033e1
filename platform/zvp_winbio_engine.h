// The biometric framework's published layouts for engine adapters and for the
// samples a sensor hands them: the biometric record (BIR) and its header, the
// extended engine and enrollment records, the engine interface table, and the
// framework's result codes the engine returns.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zvp_winbio.h"

using WINBIO_REJECT_DETAIL = uint32_t;
using WINBIO_BIR_PURPOSE = uint8_t;
using WINBIO_BIR_DATA_FLAGS = uint8_t;
using WINBIO_BOOLEAN = uint8_t;

// Apart from WINBIO_NO_PURPOSE_AVAILABLE, each purpose is a single distinct bit, the highest being
// 128, so every one fits the 8-bit WINBIO_BIR_PURPOSE.
constexpr WINBIO_BIR_PURPOSE WINBIO_NO_PURPOSE_AVAILABLE = 0;
constexpr WINBIO_BIR_PURPOSE WINBIO_PURPOSE_VERIFY = 1;
constexpr WINBIO_BIR_PURPOSE WINBIO_PURPOSE_IDENTIFY = 2;
constexpr WINBIO_BIR_PURPOSE WINBIO_PURPOSE_ENROLL = 4;
constexpr WINBIO_BIR_PURPOSE WINBIO_PURPOSE_ENROLL_FOR_VERIFICATION = 8;
constexpr WINBIO_BIR_PURPOSE WINBIO_PURPOSE_ENROLL_FOR_IDENTIFICATION = 16;
constexpr WINBIO_BIR_PURPOSE WINBIO_PURPOSE_AUDIT = 128;

// Reject details of a fingerprint touch.
constexpr WINBIO_REJECT_DETAIL WINBIO_FP_TOO_HIGH = 1;
constexpr WINBIO_REJECT_DETAIL WINBIO_FP_TOO_LOW = 2;
constexpr WINBIO_REJECT_DETAIL WINBIO_FP_TOO_LEFT = 3;
constexpr WINBIO_REJECT_DETAIL WINBIO_FP_TOO_RIGHT = 4;
constexpr WINBIO_REJECT_DETAIL WINBIO_FP_POOR_QUALITY = 7;
constexpr WINBIO_REJECT_DETAIL WINBIO_FP_TOO_SHORT = 9;

// Two 16-bit halves make 4 bytes. That size is also the per-entry width of the format list in the
// sensor attributes.
struct WINBIO_REGISTERED_FORMAT {
    uint16_t Owner;
    uint16_t Type;
};

// A block of a biometric record: size and offset from the record's start.
struct WINBIO_BIR_DATA {
    uint32_t Size;
    uint32_t Offset;
};

struct WINBIO_BIR {
    WINBIO_BIR_DATA HeaderBlock;
    WINBIO_BIR_DATA StandardDataBlock;
    WINBIO_BIR_DATA VendorDataBlock;
    WINBIO_BIR_DATA SignatureBlock;
};
// Four blocks of 8 bytes each give 32; adding a block breaks the build.
static_assert(sizeof(WINBIO_BIR) == 32);

// The record header's fields before the data format take 40 bytes.
constexpr size_t WINBIO_BIR_HEADER_FORMAT_OFFSET = 40;
// The format begins at byte 40 of this 48-byte header, which leaves 8 bytes from there to the
// header's end.
constexpr size_t WINBIO_BIR_HEADER_SIZE = 48;

struct WINBIO_EXTENDED_ENGINE_INFO {
    uint32_t GenericEngineCapabilities;
    WINBIO_BIOMETRIC_TYPE Factor;
    struct {
        uint32_t Capabilities;
        struct {
            uint32_t GeneralSamples;
            uint32_t Center;
            uint32_t TopEdge;
            uint32_t BottomEdge;
            uint32_t LeftEdge;
            uint32_t RightEdge;
        } EnrollmentRequirements;
    } Fingerprint;
};
// Two 4-byte fields come first, then the fingerprint part: 4 bytes of capabilities plus six 4-byte
// requirements (24). That gives 4 + 4 + 28 = 36.
static_assert(sizeof(WINBIO_EXTENDED_ENGINE_INFO) == 36);

// 376 bytes: template status, then factor-specific fields; the engine fills
// the status (offset 0), the factor (12) and the sub-factor (16).
constexpr size_t WINBIO_EXTENDED_ENROLLMENT_STATUS_SIZE = 376;
// The factor is a 4-byte WINBIO_BIOMETRIC_TYPE spanning bytes 12..15, so the 1-byte sub-factor
// follows directly at 16. Both lie well inside the 376 bytes.
constexpr size_t WINBIO_EXTENDED_ENROLLMENT_STATUS_FACTOR = 12;
constexpr size_t WINBIO_EXTENDED_ENROLLMENT_STATUS_SUBFACTOR = 16;

// A 64-bit size, then the sub-factor.
struct WINBIO_EXTENDED_ENROLLMENT_PARAMETERS {
    uint64_t Size;
    // The 8-byte Size gives the struct 8-byte alignment. This single byte is therefore followed by
    // 7 bytes of padding, and sizeof is 16, not 9.
    WINBIO_BIOMETRIC_SUBTYPE SubFactor;
};

// These incomplete types are used only through pointers, by IdentifyAll and SetAccountPolicy.
struct WINBIO_PRESENCE;
struct WINBIO_ACCOUNT_POLICY;

struct WINBIO_ENGINE_INTERFACE {
    WINBIO_ADAPTER_INTERFACE_VERSION Version;
    WINBIO_ADAPTER_TYPE Type;
    size_t Size;
    WINBIO_UUID AdapterId;
    HRESULT (*Attach)(PWINBIO_PIPELINE);
    HRESULT (*Detach)(PWINBIO_PIPELINE);
    HRESULT (*ClearContext)(PWINBIO_PIPELINE);
    HRESULT (*QueryPreferredFormat)(PWINBIO_PIPELINE, WINBIO_REGISTERED_FORMAT*, WINBIO_UUID*);
    HRESULT (*QueryIndexVectorSize)(PWINBIO_PIPELINE, size_t*);
    HRESULT (*QueryHashAlgorithms)(PWINBIO_PIPELINE, size_t*, size_t*, uint8_t**);
    HRESULT (*SetHashAlgorithm)(PWINBIO_PIPELINE, size_t, uint8_t*);
    HRESULT (*QuerySampleHint)(PWINBIO_PIPELINE, size_t*);
    HRESULT (*AcceptSampleData)(PWINBIO_PIPELINE, WINBIO_BIR*, size_t, WINBIO_BIR_PURPOSE, WINBIO_REJECT_DETAIL*);
    // The record comes back through the WINBIO_BIR** and its length through the size_t*, rather
    // than in a buffer the caller supplies.
    HRESULT (*ExportEngineData)(PWINBIO_PIPELINE, WINBIO_BIR_DATA_FLAGS, WINBIO_BIR**, size_t*);
    HRESULT(*VerifyFeatureSet)
    (PWINBIO_PIPELINE, WINBIO_IDENTITY*, WINBIO_BIOMETRIC_SUBTYPE, WINBIO_BOOLEAN*, uint8_t**, size_t*, uint8_t**,
     size_t*, WINBIO_REJECT_DETAIL*);
    HRESULT(*IdentifyFeatureSet)
    (PWINBIO_PIPELINE, WINBIO_IDENTITY*, WINBIO_BIOMETRIC_SUBTYPE*, uint8_t**, size_t*, uint8_t**, size_t*,
     WINBIO_REJECT_DETAIL*);
    HRESULT (*CreateEnrollment)(PWINBIO_PIPELINE);
    HRESULT (*UpdateEnrollment)(PWINBIO_PIPELINE, WINBIO_REJECT_DETAIL*);
    HRESULT (*GetEnrollmentStatus)(PWINBIO_PIPELINE, WINBIO_REJECT_DETAIL*);
    HRESULT (*GetEnrollmentHash)(PWINBIO_PIPELINE, uint8_t**, size_t*);
    HRESULT (*CheckForDuplicate)(PWINBIO_PIPELINE, WINBIO_IDENTITY*, WINBIO_BIOMETRIC_SUBTYPE*, WINBIO_BOOLEAN*);
    HRESULT (*CommitEnrollment)(PWINBIO_PIPELINE, WINBIO_IDENTITY*, WINBIO_BIOMETRIC_SUBTYPE, uint8_t*, size_t);
    HRESULT (*DiscardEnrollment)(PWINBIO_PIPELINE);
    HRESULT (*ControlUnit)(PWINBIO_PIPELINE, uint32_t, uint8_t*, size_t, uint8_t*, size_t, size_t*, uint32_t*);
    HRESULT(*ControlUnitPrivileged)
    (PWINBIO_PIPELINE, uint32_t, uint8_t*, size_t, uint8_t*, size_t, size_t*, uint32_t*);
    HRESULT (*NotifyPowerChange)(PWINBIO_PIPELINE, uint32_t);
    // This placeholder slot keeps PipelineInit and every entry after it at their offsets.
    HRESULT (*Reserved_1)(PWINBIO_PIPELINE, WINBIO_IDENTITY*);
    HRESULT (*PipelineInit)(PWINBIO_PIPELINE);
    HRESULT (*PipelineCleanup)(PWINBIO_PIPELINE);
    HRESULT (*Activate)(PWINBIO_PIPELINE);
    HRESULT (*Deactivate)(PWINBIO_PIPELINE);
    HRESULT (*QueryExtendedInfo)(PWINBIO_PIPELINE, WINBIO_EXTENDED_ENGINE_INFO*, size_t);
    HRESULT (*IdentifyAll)(PWINBIO_PIPELINE, size_t*, WINBIO_PRESENCE**);
    HRESULT (*SetEnrollmentSelector)(PWINBIO_PIPELINE, uint64_t);
    HRESULT (*SetEnrollmentParameters)(PWINBIO_PIPELINE, WINBIO_EXTENDED_ENROLLMENT_PARAMETERS*);
    // This entry takes a raw buffer and its length rather than a struct. The buffer is laid out by
    // the WINBIO_EXTENDED_ENROLLMENT_STATUS constants, 376 bytes in all.
    HRESULT (*QueryExtendedEnrollmentStatus)(PWINBIO_PIPELINE, uint8_t*, size_t);
    HRESULT (*RefreshCache)(PWINBIO_PIPELINE);
    HRESULT (*SelectCalibrationFormat)(PWINBIO_PIPELINE, WINBIO_UUID*, size_t, WINBIO_UUID*, uint32_t*);
    HRESULT (*SelectCalibrationData)(PWINBIO_PIPELINE, uint8_t*, size_t);
    HRESULT (*SetAccountPolicy)(PWINBIO_PIPELINE, WINBIO_ACCOUNT_POLICY*, size_t);
    HRESULT (*CreateKey)(PWINBIO_PIPELINE, const uint8_t*, size_t, uint8_t*, size_t, size_t*);
    HRESULT(*IdentifyFeatureSetSecure)
    (PWINBIO_PIPELINE, const uint8_t*, size_t, const uint8_t*, size_t, WINBIO_IDENTITY*, WINBIO_BIOMETRIC_SUBTYPE*,
     WINBIO_REJECT_DETAIL*, uint8_t**, size_t*);
    HRESULT (*AcceptPrivateSensorTypeInfo)(PWINBIO_PIPELINE, const uint8_t*, size_t);
    HRESULT (*CreateEnrollmentAuthenticated)(PWINBIO_PIPELINE, uint8_t**, size_t*);
    HRESULT(*IdentifyFeatureSetAuthenticated)
    (PWINBIO_PIPELINE, const uint8_t*, size_t, WINBIO_IDENTITY*, WINBIO_BIOMETRIC_SUBTYPE*, WINBIO_REJECT_DETAIL*,
     uint8_t**, size_t*);
};
// The 32 header bytes plus 41 pointers of 8 bytes give 32 + 328 = 360. The check ties the table to
// 8-byte pointers and fails if an entry is added or removed.
static_assert(sizeof(WINBIO_ENGINE_INTERFACE) == 360);

// The framework's result codes an engine returns.
constexpr HRESULT E_NOTIMPL = zvp_nt(0x80004001);
constexpr HRESULT E_UNEXPECTED = zvp_nt(0x8000FFFF);
// This code is written as a plain literal with the top bit clear, so as an HRESULT it falls in the
// success range, unlike the 0x8 codes around it. Callers that test only for failure will treat it
// as success.
constexpr HRESULT WINBIO_I_MORE_DATA = 0x00090001;
// The gap at 0x80098004 is filled by WINBIO_E_CANCELED in the sensor header.
constexpr HRESULT WINBIO_E_UNKNOWN_ID = zvp_nt(0x80098003);
constexpr HRESULT WINBIO_E_NO_MATCH = zvp_nt(0x80098005);
constexpr HRESULT WINBIO_E_ENROLLMENT_IN_PROGRESS = zvp_nt(0x80098007);
constexpr HRESULT WINBIO_E_BAD_CAPTURE = zvp_nt(0x80098008);
constexpr HRESULT WINBIO_E_UNSUPPORTED_DATA_TYPE = zvp_nt(0x8009800D);
// This code fills the gap between the storage header's 0x80098016 and 0x8009801A codes.
constexpr HRESULT WINBIO_E_DATABASE_FULL = zvp_nt(0x80098018);
constexpr HRESULT WINBIO_E_INVALID_OPERATION = zvp_nt(0x8009802C);
constexpr HRESULT WINBIO_E_INVALID_KEY_IDENTIFIER = zvp_nt(0x80098052);
constexpr HRESULT WINBIO_E_KEY_CREATION_FAILED = zvp_nt(0x80098053);
constexpr HRESULT WINBIO_E_KEY_IDENTIFIER_BUFFER_TOO_SMALL = zvp_nt(0x80098054);
