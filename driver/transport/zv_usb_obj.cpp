// ZV_USB_OBJ: construction, opening the USB target and its pipes, release,
// and the idle/wake power policy.
#include "zv_usb_obj.h"

#include "zv_log.h"

namespace {

// Null until zv_SetProductTypesLookup stores a function; Init loads it once per call.
std::atomic<zv_product_types_fn> g_product_types{nullptr};

// Turns trait bits into the text of Init's log lines.
const char* yes_no(bool b) { return b ? "true" : "false"; }

}  // namespace

void zv_SetProductTypesLookup(zv_product_types_fn fn) { g_product_types.store(fn); }

ZV_USB_OBJ::ZV_USB_OBJ() {
    ZV_LOG_ENTER("ZV_USB_OBJ");
    // Members are cleared by their initialisers; m_IoLock is ready.
    ZV_LOG_LEAVE("ZV_USB_OBJ");
}

// Releases nothing by itself; the request, the USB device and the pipe pointers are only freed
// through DeInit.
ZV_USB_OBJ::~ZV_USB_OBJ() {
    ZV_LOG_ENTER("~ZV_USB_OBJ");
    ZV_LOG_LEAVE("~ZV_USB_OBJ");
}

// The virtual slot passes no transaction context, so a failed write always takes the pipe reset
// and is counted.
NTSTATUS ZV_USB_OBJ::BulkWrite(const uint8_t* buffer, uint16_t len) { return BulkWriteInternal(buffer, len, nullptr); }

NTSTATUS ZV_USB_OBJ::BulkRead(uint8_t* buffer, uint16_t len, uint32_t timeout_s, bool quiet) {
    // no_recovery is false, so failures of reads through this slot are counted and can run the
    // recover or a reopen.
    return BulkReadInternal(buffer, len, timeout_s, quiet, false);
}

NTSTATUS ZV_USB_OBJ::ProtocolWriteData(uint8_t cmd, const uint8_t* payload, uint16_t len) {
    return ProtocolWriteDataInternal(cmd, payload, len, nullptr);
}

NTSTATUS ZV_USB_OBJ::ProtocolReadData(uint8_t* buffer, uint16_t capacity, uint16_t* out_len, uint32_t timeout_s) {
    // A plain read: not a transaction, no result record, no detail.
    return ProtocolReadDataInternal(buffer, capacity, out_len, timeout_s, false, nullptr, false);
}

NTSTATUS ZV_USB_OBJ::UsbCreate(zvp_wdf_device* device) {
    // Calling it again keeps the existing USB device and reports success.
    if (m_UsbDevice) return STATUS_SUCCESS;
    NTSTATUS st = zvp_usb_device_create(device, &m_UsbDevice);
    if (!NT_SUCCESS(st)) {
        // On failure the pointer is left null, so a later Init tries again.
        m_UsbDevice = nullptr;
        ZV_LOG_E("WdfUsbTargetDeviceCreate(..) = '%x' failed.", st);
    }
    return st;
}

NTSTATUS ZV_USB_OBJ::ResourceCreate() {
    // The request is created without a pipe.
    NTSTATUS st = zvp_wdf_request_create(nullptr, &m_UsbRequest);
    if (!NT_SUCCESS(st)) {
        m_UsbRequest = nullptr;
        ZV_LOG_E("WdfRequestCreate(..) = '%x' failed.", st);
    }
    return st;
}

void ZV_USB_OBJ::ResourceRelease() {
    ZV_LOG_ENTER("ResourceRelease");
    if (m_UsbRequest) {
        zvp_wdf_request_delete(m_UsbRequest);
        m_UsbRequest = nullptr;
    }
    // The pipes belong to the USB device, which is why their pointers are cleared without a delete
    // of their own.
    if (m_UsbDevice) {
        zvp_usb_device_delete(m_UsbDevice);  // the pipes go with it
        m_UsbDevice = nullptr;
    }
    m_UsbInputPipe = nullptr;
    m_UsbOutputPipe = nullptr;
    // A zero packet size makes BulkReadInternal use the requested length unrounded.
    m_InMaxPacketSize = 0;
    ZV_LOG_LEAVE("ResourceRelease");
}

void ZV_USB_OBJ::DeInit() {
    ZV_LOG_ENTER("DeInit");
    // Every pointer is checked, so a second call (as after an explicit DeInit) deletes nothing
    // more.
    ResourceRelease();
    ZV_LOG_LEAVE("DeInit");
}

NTSTATUS ZV_USB_OBJ::Init(zvp_wdf_device* device) {
    ZV_LOG_ENTER("Init");
    // Stored before anything can fail, so AcquirePower and the gate see the device even after a
    // failed Init.
    m_WdfDevice = device;
    NTSTATUS st = UsbCreate(device);
    // Later failures return without releasing what was made; DeInit undoes it.
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("UsbCreate failed.");
        return st;
    }
    zvp_usb_device_descriptor(m_UsbDevice, &m_Vid, &m_Pid);
    ZV_LOG_M("USB VID: 0x%04X, PID: 0x%04X.", m_Vid, m_Pid);
    uint8_t sensor = 0, mcu = 0;
    // With no lookup set, sensor and MCU stay 0 and are logged as such.
    if (zv_product_types_fn fn = g_product_types.load()) fn(m_Pid, &sensor, &mcu);
    ZV_LOG_M("SensorType: %02X, McuType: %02X.", sensor, mcu);
    ZV_LOG_I("Found %d interfaces.", zvp_usb_interface_count(m_UsbDevice));

    // Only interface 0 is used.
    zvp_usb_interface* itf = zvp_usb_get_interface(m_UsbDevice, 0);
    if (!itf) {
        // The platform keeps no thread error code here; 0 stands in for it.
        ZV_LOG_E("WdfUsbTargetDeviceGetInterface(..) = '%x' failed.", 0u);
        return STATUS_UNSUCCESSFUL;
    }
    const uint8_t pipes = zvp_usb_configured_pipe_count(itf);
    // Exactly two configured pipes are accepted; if one of them is an interrupt pipe, the missing
    // bulk pipe fails the check after the loop.
    if (pipes != 2) {
        ZV_LOG_E("Has %d endpoints, expected %d.", pipes, 2);
        return STATUS_UNEXPECTED;
    }
    for (uint8_t i = 0; i < pipes; ++i) {
        zvp_usb_pipe_info info{};
        zvp_usb_pipe* pipe = zvp_usb_get_pipe(itf, i, &info);
        if (!pipe) continue;
        // Bit 7 of a USB endpoint address marks an IN endpoint.
        const bool in = (info.endpoint_address & 0x80) != 0;
        if (info.type == ZVP_PIPE_INTERRUPT) {
            // The maximum packet check is turned off for interrupt and bulk IN pipes, but not for
            // bulk OUT.
            zvp_usb_pipe_disable_max_packet_check(pipe);
            ZV_LOG_D("Interrupt pipe:0x%p, EndpointAddress:%x, MaximumPacketSize: %d.", static_cast<void*>(pipe),
                     info.endpoint_address, static_cast<int>(info.max_packet_size));
        } else if (info.type == ZVP_PIPE_BULK && in) {
            zvp_usb_pipe_disable_max_packet_check(pipe);
            m_UsbInputPipe = pipe;
            // This size drives BulkReadInternal's rounding of IN memory objects to whole packets.
            m_InMaxPacketSize = info.max_packet_size;
            ZV_LOG_D("BulkInput pipe:0x%p, EndpointAddress:%x, MaximumPacketSize: %d.", static_cast<void*>(pipe),
                     info.endpoint_address, static_cast<int>(info.max_packet_size));
        } else if (info.type == ZVP_PIPE_BULK) {
            m_UsbOutputPipe = pipe;
            ZV_LOG_D("BulkOutput pipe:0x%p, EndpointAddress:%x, MaximumPacketSize: %d.", static_cast<void*>(pipe),
                     info.endpoint_address, static_cast<int>(info.max_packet_size));
        }
    }
    // Catches a missing bulk direction, including pipes skipped because they came back null.
    if (!m_UsbInputPipe || !m_UsbOutputPipe) {
        ZV_LOG_E("Input or output pipe not found.");
        return STATUS_UNEXPECTED;
    }

    uint32_t traits = 0;
    // A failed traits query is not an error: the trait logging and the wake policy are both
    // skipped.
    if (NT_SUCCESS(zvp_usb_retrieve_traits(m_UsbDevice, &traits))) {
        ZV_LOG_I("DeviceInfo.Traits   : 0x%x.", traits);
        ZV_LOG_I("IsDeviceHighSpeed   : %s", yes_no(traits & ZVP_USB_HIGH_SPEED));
        ZV_LOG_I("IsDeviceSelfPowered : %s", yes_no(traits & ZVP_USB_SELF_POWERED));
        ZV_LOG_I("IsDeviceRemoteWakeable: %s", yes_no(traits & ZVP_USB_REMOTE_WAKE));
        // The idle and wake policy is applied only to a device that reports remote wake, and a
        // failure here fails Init.
        if (traits & ZVP_USB_REMOTE_WAKE) {
            st = EnableRemoteWake(device);
            if (!NT_SUCCESS(st)) {
                ZV_LOG_E("SetPowerPolicy(..) = '%x' failed.", st);
                return st;
            }
        }
    }
    st = ResourceCreate();
    // Only STATUS_SUCCESS itself passes here, not any other success code.
    if (st != STATUS_SUCCESS) {
        ZV_LOG_E("ResourceCreat failed.");
        return st;
    }
    ZV_LOG_LEAVE("Init");
    return STATUS_SUCCESS;
}

NTSTATUS ZV_USB_OBJ::EnableRemoteWake(zvp_wdf_device* device) {
    ZV_LOG_I("== Enable Remote Wakeup ==");
    zvp_s0_idle_settings s0;
    s0.idle_caps = ZVP_IDLE_USB_SELECTIVE_SUSPEND;
    s0.dx_state = ZVP_POWER_DEVICE_MAXIMUM;
    s0.idle_timeout_ms = 500;
    s0.user_control = ZVP_IDLE_ALLOW_USER_CONTROL;
    s0.timeout_type = ZVP_IDLE_SYSTEM_MANAGED_WITH_HINT;
    // If the idle policy fails, the wake settings are not applied.
    NTSTATUS st = zvp_wdf_device_set_s0_idle_policy(device, s0);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("WdfDeviceSetPowerPolicyS0IdlePolicy(..) = '%x' failed.", st);
        return st;
    }
    zvp_sx_wake_settings sx;
    sx.dx_state = ZVP_POWER_DEVICE_MAXIMUM;
    sx.user_control = ZVP_WAKE_DO_NOT_ALLOW_USER_CONTROL;
    sx.enabled = ZVP_TRI_TRUE;
    // Enables wake from a system sleep state, without user control.
    st = zvp_wdf_device_assign_sx_wake_settings(device, sx);
    if (!NT_SUCCESS(st)) ZV_LOG_E("WdfDeviceAssignSxWakeSettings(..) = '%x' failed.", st);
    return st;
}

NTSTATUS ZV_USB_OBJ::DisableRemoteWake(zvp_wdf_device* device) {
    ZV_LOG_I("== Disable Remote Wakeup ==");
    zvp_s0_idle_settings s0;
    s0.idle_caps = ZVP_IDLE_CANNOT_WAKE_FROM_S0;
    s0.dx_state = ZVP_POWER_DEVICE_D3;
    s0.idle_timeout_ms = 500;
    s0.user_control = ZVP_IDLE_DO_NOT_ALLOW_USER_CONTROL;
    s0.timeout_type = ZVP_IDLE_SYSTEM_MANAGED_WITH_HINT;
    // Idle may not wake from S0 and goes to D3, with no user control.
    const NTSTATUS first = zvp_wdf_device_set_s0_idle_policy(device, s0);
    if (!NT_SUCCESS(first)) ZV_LOG_E("WdfDeviceSetPowerPolicyS0IdlePolicy(..) = '%x' failed.", first);
    // The wake settings are applied even when the idle policy failed.
    zvp_sx_wake_settings sx;
    sx.dx_state = ZVP_POWER_DEVICE_MAXIMUM;
    sx.user_control = ZVP_WAKE_DO_NOT_ALLOW_USER_CONTROL;
    sx.enabled = ZVP_TRI_FALSE;
    const NTSTATUS second = zvp_wdf_device_assign_sx_wake_settings(device, sx);
    if (!NT_SUCCESS(second)) ZV_LOG_E("WdfDeviceAssignSxWakeSettings(disable) = '%x' failed.", second);
    // The idle policy's failure takes precedence: if it failed with X, X is returned even when the
    // wake settings succeed.
    return NT_SUCCESS(first) ? second : first;
}

int32_t ZV_USB_OBJ::SessionState() {
    // BulkWriteInternal reads -1 as "no session" and sends encrypted packets unchecked.
    if (!m_Session) return -1;
    // Without a lock, the state is read unguarded.
    if (!m_SessionLock) return static_cast<int32_t>(m_Session->state);
    std::lock_guard<zv_session_lock_t> g(*m_SessionLock);
    return static_cast<int32_t>(m_Session->state);
}
