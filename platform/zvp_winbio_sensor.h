// The biometric framework's published layouts for sensor adapters: the
// sensor interface table, the capture and secure-connection structures a
// sensor adapter exchanges with the driver and the framework, and the
// framework's sensor result codes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zvp_devctl.h"
#include "zvp_winbio_engine.h"

using WINBIO_SENSOR_STATUS = uint32_t;
using WINBIO_SENSOR_MODE = uint32_t;
using WINBIO_INDICATOR_STATUS = uint32_t;

// The statuses run from 1 to 6 with no zero, so a zero-initialised status matches none of them.
constexpr WINBIO_SENSOR_STATUS WINBIO_SENSOR_ACCEPT = 1;
constexpr WINBIO_SENSOR_STATUS WINBIO_SENSOR_REJECT = 2;
constexpr WINBIO_SENSOR_STATUS WINBIO_SENSOR_READY = 3;
constexpr WINBIO_SENSOR_STATUS WINBIO_SENSOR_BUSY = 4;
constexpr WINBIO_SENSOR_STATUS WINBIO_SENSOR_NOT_CALIBRATED = 5;
constexpr WINBIO_SENSOR_STATUS WINBIO_SENSOR_FAILURE = 6;

// This is a bit for the 8-bit Flags field of WINBIO_CAPTURE_PARAMETERS.
constexpr uint8_t WINBIO_DATA_FLAG_RAW = 0x20;

// 32 bytes: what a capture request asks for.
struct WINBIO_CAPTURE_PARAMETERS {
    uint32_t PayloadSize;
    WINBIO_BIR_PURPOSE Purpose;
    WINBIO_REGISTERED_FORMAT Format;
    WINBIO_UUID VendorFormat;
    WINBIO_BIR_DATA_FLAGS Flags;
};
// PayloadSize fills bytes 0..3 and Purpose takes byte 4. Format needs 2-byte alignment, so a pad
// byte puts it at 6..9. The GUID needs 4-byte alignment, so VendorFormat spans 12..27. Flags sits
// at 28, and three padding bytes bring the size to 32.
static_assert(sizeof(WINBIO_CAPTURE_PARAMETERS) == 32);
static_assert(offsetof(WINBIO_CAPTURE_PARAMETERS, Format) == 6);
static_assert(offsetof(WINBIO_CAPTURE_PARAMETERS, VendorFormat) == 12);
static_assert(offsetof(WINBIO_CAPTURE_PARAMETERS, Flags) == 28);

// The capture answer: a 20-byte header, then CaptureDataSize bytes of record.
constexpr size_t WINBIO_CAPTURE_DATA_HEADER = 20;
// This minimum is four bytes more than the header.
constexpr size_t WINBIO_CAPTURE_DATA_MIN = 24;
// Each of these fields is 4 bytes wide. The last, CaptureDataSize, spans 16..19, so the record
// starts at WINBIO_CAPTURE_DATA_HEADER (20).
constexpr size_t WINBIO_CAPTURE_DATA_STATUS = 4;         // WinBioHresult
constexpr size_t WINBIO_CAPTURE_DATA_SENSOR_STATUS = 8;  // SensorStatus
constexpr size_t WINBIO_CAPTURE_DATA_REJECT = 12;        // RejectDetail
constexpr size_t WINBIO_CAPTURE_DATA_SIZE = 16;          // CaptureDataSize

constexpr size_t WINBIO_SENSOR_ATTRIBUTES_SIZE = 1580;
// The count sits at 1572 and the 4-byte entries start at 1576. Entry i is read at 1576 + 4 * i,
// which stays inside the 1580 bytes only for i = 0.
constexpr size_t WINBIO_SENSOR_ATTRIBUTES_FORMAT_COUNT = 1572;  // SupportedFormatEntries
constexpr size_t WINBIO_SENSOR_ATTRIBUTES_FORMATS = 1576;       // the formats, 4 bytes each
constexpr size_t WINBIO_DIAGNOSTICS_SIZE = 20;
// The sensor status sits at byte 8 of the 20-byte diagnostics block.
constexpr size_t WINBIO_DIAGNOSTICS_SENSOR_STATUS = 8;
constexpr size_t WINBIO_BLANK_PAYLOAD_SIZE = 8;

// 8 bytes of header; the host's random and public key follow in the
// request the sensor adapter sends.
struct WINBIO_SECURE_CONNECTION_PARAMS {
    uint32_t PayloadSize;
    uint16_t Version;
    uint16_t Flags;
};
// The header is 4 + 2 + 2 bytes with no padding, so the random and the public key start right at
// byte 8.
static_assert(sizeof(WINBIO_SECURE_CONNECTION_PARAMS) == 8);
// This flag is bit 0 of Flags.
constexpr uint16_t WINBIO_SCP_FLAG_RECONNECT = 0x0001;

// 20 bytes of header; the MCU's answer and the certificates follow.
struct WINBIO_SECURE_CONNECTION_DATA {
    uint32_t Size;
    uint16_t Version;
    uint16_t Flags;
    uint32_t ModelCertificateSize;
    uint32_t IntermediateCA1Size;
    uint32_t IntermediateCA2Size;
};
// The header is 4 + 2 + 2 + 4 + 4 + 4 = 20 bytes with no padding, so the answer starts at byte 20.
static_assert(sizeof(WINBIO_SECURE_CONNECTION_DATA) == 20);

constexpr uint32_t WINBIO_GENERIC_SENSOR_CAPABILITIES = 0x701;
constexpr size_t WINBIO_EXTENDED_SENSOR_INFO_SIZE = 1080;
// The fixed fields of the extended sensor information; the rest of its 1080
// bytes are factor-specific.
struct WINBIO_EXTENDED_SENSOR_INFO {
    uint32_t GenericSensorCapabilities;
    WINBIO_BIOMETRIC_TYPE Factor;
    // 268 x 4 = 1072 bytes, plus the two 4-byte fields, gives 1080, the value the static_assert
    // checks.
    uint32_t Specific[268];
};
static_assert(sizeof(WINBIO_EXTENDED_SENSOR_INFO) == WINBIO_EXTENDED_SENSOR_INFO_SIZE);

using PWINBIO_OVERLAPPED = zvp_overlapped*;

struct WINBIO_SENSOR_INTERFACE {
    WINBIO_ADAPTER_INTERFACE_VERSION Version;
    WINBIO_ADAPTER_TYPE Type;
    size_t Size;
    WINBIO_UUID AdapterId;
    HRESULT (*Attach)(PWINBIO_PIPELINE);
    HRESULT (*Detach)(PWINBIO_PIPELINE);
    HRESULT (*ClearContext)(PWINBIO_PIPELINE);
    HRESULT (*QueryStatus)(PWINBIO_PIPELINE, WINBIO_SENSOR_STATUS*);
    HRESULT (*Reset)(PWINBIO_PIPELINE);
    HRESULT (*SetMode)(PWINBIO_PIPELINE, WINBIO_SENSOR_MODE);
    HRESULT (*SetIndicatorStatus)(PWINBIO_PIPELINE, WINBIO_INDICATOR_STATUS);
    HRESULT (*GetIndicatorStatus)(PWINBIO_PIPELINE, WINBIO_INDICATOR_STATUS*);
    HRESULT (*StartCapture)(PWINBIO_PIPELINE, WINBIO_BIR_PURPOSE, PWINBIO_OVERLAPPED*);
    HRESULT (*FinishCapture)(PWINBIO_PIPELINE, WINBIO_REJECT_DETAIL*);
    HRESULT (*ExportSensorData)(PWINBIO_PIPELINE, WINBIO_BIR**, size_t*);
    HRESULT (*Cancel)(PWINBIO_PIPELINE);
    HRESULT (*PushDataToEngine)(PWINBIO_PIPELINE, WINBIO_BIR_PURPOSE, WINBIO_BIR_DATA_FLAGS, WINBIO_REJECT_DETAIL*);
    HRESULT (*ControlUnit)(PWINBIO_PIPELINE, uint32_t, uint8_t*, size_t, uint8_t*, size_t, size_t*, uint32_t*);
    HRESULT(*ControlUnitPrivileged)
    (PWINBIO_PIPELINE, uint32_t, uint8_t*, size_t, uint8_t*, size_t, size_t*, uint32_t*);
    HRESULT (*NotifyPowerChange)(PWINBIO_PIPELINE, uint32_t);
    HRESULT (*PipelineInit)(PWINBIO_PIPELINE);
    HRESULT (*PipelineCleanup)(PWINBIO_PIPELINE);
    HRESULT (*Activate)(PWINBIO_PIPELINE);
    HRESULT (*Deactivate)(PWINBIO_PIPELINE);
    HRESULT (*QueryExtendedInfo)(PWINBIO_PIPELINE, WINBIO_EXTENDED_SENSOR_INFO*, size_t);
    HRESULT (*QueryCalibrationFormats)(PWINBIO_PIPELINE, WINBIO_UUID*, size_t, size_t*);
    HRESULT (*SetCalibrationFormat)(PWINBIO_PIPELINE, WINBIO_UUID*);
    HRESULT (*AcceptCalibrationData)(PWINBIO_PIPELINE, uint8_t*, size_t);
    HRESULT (*AsyncImportRawBuffer)(PWINBIO_PIPELINE, uint8_t*, size_t, uint8_t**, size_t*);
    // Unlike the neighbouring slots, this one passes the UUID by value rather than through a
    // pointer.
    HRESULT (*AsyncImportSecureBuffer)(PWINBIO_PIPELINE, WINBIO_UUID, uint8_t*, size_t, uint8_t**, size_t*);
    HRESULT (*QueryPrivateSensorType)(PWINBIO_PIPELINE, uint8_t*, size_t, size_t*);
    // The connection data comes back through a pointer-to-pointer, so the callee sets where it
    // lives, not the caller.
    HRESULT(*ConnectSecure)
    (PWINBIO_PIPELINE, const WINBIO_SECURE_CONNECTION_PARAMS*, WINBIO_SECURE_CONNECTION_DATA**);
    HRESULT (*StartCaptureEx)(PWINBIO_PIPELINE, WINBIO_BIR_PURPOSE, const void*, size_t, uint8_t, PWINBIO_OVERLAPPED*);
    HRESULT (*StartNotifyWake)(PWINBIO_PIPELINE, PWINBIO_OVERLAPPED*);
    HRESULT (*FinishNotifyWake)(PWINBIO_PIPELINE, uint32_t*);
};
// The 32 header bytes plus 31 pointers of 8 give 32 + 248 = 280. The check ties the table to
// 8-byte pointers and fails on an added or removed entry.
static_assert(sizeof(WINBIO_SENSOR_INTERFACE) == 280);

using query_sensor_interface_fn = HRESULT (*)(WINBIO_SENSOR_INTERFACE**);

// The framework's sensor result codes.
constexpr HRESULT WINBIO_E_CANCELED = zvp_nt(0x80098004);
constexpr HRESULT WINBIO_E_DEVICE_BUSY = zvp_nt(0x80098010);
constexpr HRESULT WINBIO_E_NO_CAPTURE_DATA = zvp_nt(0x80098026);
constexpr HRESULT WINBIO_E_DEVICE_FAILURE = zvp_nt(0x80098036);
