// Firmware update from the embedded image. The MCU's version text decides:
// another chip is refused before any exchange; the embedded version needs
// nothing; another application is sent into its bootloader (the MCU
// restarts and comes back as a bootloader); a bootloader gets the download:
// the verification block, the begin packet, the data packets and the final
// packet, each answered before the next goes, then the MCU is told to leave
// the bootloader for the new application.
//
// A failed step ends the download at once (no packet is sent twice) and the
// MCU is still told to leave the bootloader. A bootloader left with a
// half-written image keeps its previous application (it reports the roll
// back); one that loses power mid-download comes back as a bootloader and the
// next bring-up downloads again from the start.
//
// The driver's process dying mid-download leaves the MCU as a lost power
// does, in its bootloader with the download pending, and the next bring-up
// (in any process) downloads from the start. A second driver process on the
// same reader cannot come between two packets: the command lock is the named,
// process-wide "fp-mutex", held for the whole download.
#include <atomic>
#include <cstring>

#include "zv_cmd_exchange.h"
#include "zv_cmd_func.h"
#include "zv_device_context.h"
#include "zv_fw_update.h"
#include "zv_log.h"
#include "zv_mutex_object.h"
#include "zv_settings.h"
#include "zv_usb_obj.h"
#include "zvp_clock.h"

namespace {

constexpr const char* kFunc = "ZV_CMD_FUNC::zv_FirmwareUpdate";
constexpr const char* kSupportedChip = "KX4210";
// Fixed pauses: the bootloader erases after the begin packet and programs
// after each data packet and the final one before it answers.
constexpr uint32_t kBeginPauseMs = 1500;
constexpr uint32_t kAfterBeginMs = 15;
constexpr uint32_t kDataPauseMs = 5;
constexpr uint32_t kFinalPauseMs = 200;
constexpr uint32_t kBeforeLeaveMs = 15;
constexpr uint32_t kAfterLeaveMs = 100;

// Downloads in this process since an application last reported the embedded
// version. Each ends with the MCU back on an application, whose next bring-up
// would send it into the bootloader again: a bootloader that refuses this
// image every time, or one that answers every packet and flashes nothing,
// would restart the reader for ever. Only the embedded version running
// proves a download took, so a completed download counts too. After this
// many, the running application stays.
constexpr uint32_t kMaxFailedDownloads = 3;
std::atomic<uint32_t> g_failed_downloads{0};

// Writes one command, pauses, reads the MCU's two-byte answer. The answer's
// bytes are not examined: it counts when the read succeeds, that is when the
// MCU's status says success.
NTSTATUS step(ZV_USB_OBJ* usb, uint8_t cmd, const uint8_t* payload, size_t len, uint32_t pause_ms) {
    NTSTATUS st = usb->ProtocolWriteData(cmd, payload, static_cast<uint16_t>(len));
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E_IN(kFunc, "'%s'.", "ProtocolWriteData fail.");
        return st;
    }
    if (pause_ms) zvp_sleep_ms(pause_ms);
    uint8_t answer[2] = {};
    uint16_t n = 0;
    st = usb->ProtocolReadData(answer, sizeof answer, &n, ZV_CMD_READ_TIMEOUT_S);
    if (!NT_SUCCESS(st)) ZV_LOG_E_IN(kFunc, "'%s'.", "ProtocolReadData Fail.");
    return st;
}

// The packets in order; the first failure ends them.
NTSTATUS send_image(ZV_USB_OBJ* usb, const zv_fw_container& fw, uint8_t* packet) {
    NTSTATUS st = step(usb, ZV_CMD_FW_VERIFY, fw.verify_block, fw.verify_block_size, 0);
    if (!NT_SUCCESS(st)) return st;
    const zv_fw_layout layout = zv_FwLayout(fw.image_size);
    ZV_LOG_I("FW length is %d (pack num: %d, remain: %d)", static_cast<int>(fw.image_size),
             static_cast<int>(layout.data_packets), static_cast<int>(layout.final_size));
    ZV_LOG_I("Start write firmware (%s) ...", fw.version);
    size_t len = zv_FwBuildBeginPacket(fw, zv_FwImageCrc32(fw), packet);
    st = step(usb, ZV_CMD_FW_PACKET, packet, len, kBeginPauseMs);
    if (!NT_SUCCESS(st)) return st;
    zvp_sleep_ms(kAfterBeginMs);
    for (uint32_t number = 1; number <= layout.data_packets; ++number) {
        len = zv_FwBuildDataPacket(fw, number, packet);
        st = step(usb, ZV_CMD_FW_PACKET, packet, len, kDataPauseMs);
        if (!NT_SUCCESS(st)) return st;
    }
    len = zv_FwBuildFinalPacket(fw, packet);
    return step(usb, ZV_CMD_FW_PACKET, packet, len, kFinalPauseMs);
}

// The download, under the command lock from its first line to its end: the
// transport's buffers allow one exchange at a time, and no other command
// (the anti-touch thread's, say) may come between two packets.
}  // namespace

NTSTATUS zv_FwDownload(ZV_USB_OBJ* usb, const zv_fw_container& fw, uint8_t* packet) {
    zv_command_lock_guard lock;
    ++g_failed_downloads;  // until the embedded version is seen running
    ZV_LOG_I("Current in bootloader mode");
    ZV_LOG_I("Verify ...");
    const NTSTATUS st = send_image(usb, fw, packet);
    if (!NT_SUCCESS(st)) {
        // The failure reported is the step's; leaving logs its own.
        zv_LeaveBootloader(usb);
        return st;
    }
    ZV_LOG_I("Update fw is done.");
    zvp_sleep_ms(kBeforeLeaveMs);
    const NTSTATUS left = zv_LeaveBootloader(usb);
    zvp_sleep_ms(kAfterLeaveMs);
    return NT_SUCCESS(left) ? 1 : left;
}

NTSTATUS zv_FirmwareUpdateFromVersion(const char* mcu_version, ZV_USB_OBJ* usb, bool bootloader_probed) {
    if (!mcu_version || !usb) return STATUS_INVALID_PARAMETER;
    ZV_LOG_ENTER("zv_FirmwareUpdate");
    uint8_t packet[ZV_FW_PACKET_BUFFER_SIZE] = {};
    if (!std::strstr(mcu_version, kSupportedChip)) {
        ZV_LOG_E_IN(kFunc, "Update fw: Unknow MCU.");
        return STATUS_INTERNAL_ERROR;
    }
    const zv_fw_container& fw = zv_EmbeddedFirmware();
    // A bootloader whose text also names "APP" is still the bootloader: the
    // switch to it would be refused (it has no session) and the download
    // would never run.
    if (!bootloader_probed && std::strstr(mcu_version, "APP")) {
        if (std::strncmp(mcu_version, fw.version, ZV_FW_VERSION_LEN) == 0) {
            ZV_LOG_I("Update fw: Update is not required.");
            g_failed_downloads.store(0);
            return 0;
        }
        if (const uint32_t failed = g_failed_downloads.load(); failed >= kMaxFailedDownloads) {
            ZV_LOG_W("Update fw: the last %u downloads failed; the running firmware stays.", failed);
            return 0;
        }
        ZV_CMD_FUNC::zv_SetBootloader(nullptr, usb, 1);
        ZV_LOG_E_IN(kFunc, "Change to bootlader mode ...");
        return 1;
    }
    if (bootloader_probed || std::strstr(mcu_version, "IAP")) return zv_FwDownload(usb, fw, packet);
    ZV_LOG_LEAVE("zv_FirmwareUpdate");
    return 0;
}

NTSTATUS ZV_CMD_FUNC::zv_FirmwareUpdate(void* /*context*/, ZV_USB_OBJ* usb) {
    return zv_FirmwareUpdateFromVersion(zv_GetVersionBlock().mcu_version, usb);
}

void zv_FwResetForTesting() { g_failed_downloads.store(0); }

bool zv_AutoFirmwareUpdateWanted(const DEVICE_CONTEXT* ctx) {
    if (!ctx || !ctx->m_Features || !ctx->m_Features->auto_fw) return false;
    uint32_t bypass = 0;  // absent reads as 0
    ReadRegKeyValue(ZV_SETTINGS_KEY, "FwCheckByPass", &bypass);
    return bypass == 0;
}

NTSTATUS zv_FirmwareUpdateInBootloader(DEVICE_CONTEXT* ctx) {
    if (!ctx || !ctx->m_UsbObj || !zv_AutoFirmwareUpdateWanted(ctx)) return 0;
    ZV_LOG_I("Bootloader on a product that updates itself: downloading the embedded firmware.");
    const NTSTATUS r = zv_FirmwareUpdateFromVersion(ctx->m_VersionInfo.mcu_version, ctx->m_UsbObj.get(), true);
    ZV_LOG_D("zv_FirmwareUpdate return 0x%x.", static_cast<unsigned>(r));
    return r;
}
