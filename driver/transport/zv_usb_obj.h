// ZV_USB_OBJ: the driver's handle on the USB function. It opens the USB
// target, finds the bulk IN and OUT pipes of interface 0, applies the idle
// and wake policy, runs the four transfer operations and carries the physical
// recovery actions (pipe reset, usb error recover, reopen, drain, ladder).
//
// Concurrency: m_IoLock (recursive) serialises single transfers, the
// recovery run from inside a transfer, the drain reads and the reopen. The
// protocol operations share process-wide buffers (zv_transport_shared.h):
// callers hold the command mutex around a whole exchange.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "zv_cmd_result.h"
#include "zv_session.h"
#include "zv_xact.h"
#include "zvp_status.h"
#include "zvp_usb.h"

struct zv_rx_fragment;
struct DEVICE_CONTEXT;

// Pool tags of the transfer memory objects ("usbw", "usrb", "nrdb").
constexpr uint32_t zv_pool_tag(const char (&t)[5]) {
    return static_cast<uint32_t>(t[0]) | static_cast<uint32_t>(t[1]) << 8 | static_cast<uint32_t>(t[2]) << 16 |
           static_cast<uint32_t>(t[3]) << 24;
}
constexpr uint32_t ZV_POOL_TAG_WRITE = zv_pool_tag("usbw");
constexpr uint32_t ZV_POOL_TAG_READ = zv_pool_tag("usrb");
constexpr uint32_t ZV_POOL_TAG_DRAIN = zv_pool_tag("nrdb");

// Seam for the device's product table: sensor and MCU type codes of a product
// id, logged by Init. Unset (the default) or unknown products give 0 and 0.
using zv_product_types_fn = void (*)(uint16_t pid, uint8_t* sensor_type, uint8_t* mcu_type);
void zv_SetProductTypesLookup(zv_product_types_fn fn);

// Takes one step up the recovery ladder of the context's USB object (level
// in m_LadderLevel: 0 nothing done, 1 pipe reset done, 2 port reset done,
// the ceiling). The retry worker calls it with the command lock and its power
// reference held. STATUS_INVALID_PARAMETER without a context or USB object.
NTSTATUS zv_EscalateLadder(DEVICE_CONTEXT* ctx);

class ZV_USB_OBJ {
public:
    ZV_USB_OBJ();
    ZV_USB_OBJ(const ZV_USB_OBJ&) = delete;
    ZV_USB_OBJ& operator=(const ZV_USB_OBJ&) = delete;

    // Virtual slots, in this order. They take fewer arguments than the
    // internal forms: no transaction context, no result record, and reads
    // always allow recovery.
    virtual NTSTATUS ProtocolWriteData(uint8_t cmd, const uint8_t* payload, uint16_t len);
    virtual NTSTATUS ProtocolReadData(uint8_t* buffer, uint16_t capacity, uint16_t* out_len, uint32_t timeout_s);
    virtual NTSTATUS BulkWrite(const uint8_t* buffer, uint16_t len);
    virtual NTSTATUS BulkRead(uint8_t* buffer, uint16_t len, uint32_t timeout_s, bool quiet);
    virtual ~ZV_USB_OBJ();

    NTSTATUS ProtocolWriteDataInternal(uint8_t cmd, const uint8_t* payload, uint16_t len, zv_xact_context_t* xact);
    NTSTATUS ProtocolReadDataInternal(uint8_t* buffer, uint16_t capacity, uint16_t* out_len, uint32_t timeout_s,
                                      bool transaction, zv_cmd_result_t* result, bool detail);
    NTSTATUS BulkWriteInternal(const uint8_t* buffer, uint16_t len, zv_xact_context_t* xact);
    // moved (optional, an addition to the operation's contract) receives the
    // bytes the device sent on success.
    NTSTATUS BulkReadInternal(uint8_t* buffer, uint16_t len, uint32_t timeout_s, bool quiet, bool no_recovery,
                              uint32_t* moved = nullptr);

    // One state-changing command as a transaction with a response contract
    // (the transaction gate): see zv_xact.h.
    NTSTATUS ProtocolTransact(uint8_t cmd, const uint8_t* payload, uint16_t payload_len, uint8_t* response,
                              uint16_t capacity, const zv_xact_contract_t* contract, uint16_t* out_len,
                              const uint8_t* expected, uint16_t expected_len, uint32_t timeout_s);

    // One encrypted packet of the MCU's answer: length, backoff, BCC, tag and
    // SeqNum checked before anything is decrypted into plaintext (capacity
    // bytes), then the fragment header. rx SeqNum is not advanced here: the
    // caller does it once the fragment is accepted. See zv_record_recv.cpp.
    NTSTATUS ReadAndDecryptFragment(uint32_t timeout_s, uint8_t* plaintext, uint32_t capacity, uint32_t* out_len,
                                    uint8_t* out_more, uint8_t* out_msg, uint8_t* out_idx, uint8_t* out_total,
                                    uint8_t* out_st, uint32_t* out_seq, bool no_recovery);

    NTSTATUS Init(zvp_wdf_device* device);
    NTSTATUS UsbCreate(zvp_wdf_device* device);
    NTSTATUS ResourceCreate();
    void ResourceRelease();
    void DeInit();
    NTSTATUS EnableRemoteWake(zvp_wdf_device* device);
    NTSTATUS DisableRemoteWake(zvp_wdf_device* device);

    // "usb error recover": stop both pipe targets, reset IN, OUT and the port,
    // restart the targets. Runs inside a transfer with m_IoLock held.
    NTSTATUS UsbErrorRecover();
    NTSTATUS ReOpen();
    // Success clears the stale-IN mark below.
    NTSTATUS DrainBulkInResidual();

    // An answer may still be on its way after a read that failed (a time-out,
    // or a read that gave up before the answer ended): the next command then
    // first discards what the IN pipe holds, so that a late answer is never
    // taken for the answer to a later command. The MCU's answers carry no
    // reference to their command that could be relied on instead.
    void NoteStaleInPossible() { m_StaleIn.store(true); }
    bool StaleInPossible() const { return m_StaleIn.load(); }
    // A caller's raw read took what the pipe held (in the bootloader a raw
    // write's answer is read by a separate raw read): nothing left to drain.
    void NoteStaleInConsumed() { m_StaleIn.store(false); }
    // Drains the IN pipe when marked; otherwise does nothing.
    NTSTATUS DiscardStaleIn();
    NTSTATUS LadderPipeReset();
    NTSTATUS LadderPortReset();

    // Set by bring-up.
    zv_transport_session_t* m_Session = nullptr;
    zv_session_lock_t* m_SessionLock = nullptr;
    // The device context's power epoch, set by bring-up; null reads as 0.
    // Transfers take a power reference (waiting for D0) while it is non-zero.
    const std::atomic<uint32_t>* m_PowerEpoch = nullptr;

    zvp_wdf_device* m_WdfDevice = nullptr;
    uint16_t m_Vid = 0;
    uint16_t m_Pid = 0;
    zvp_usb_device* m_UsbDevice = nullptr;
    zvp_usb_pipe* m_UsbInputPipe = nullptr;
    zvp_usb_pipe* m_UsbOutputPipe = nullptr;
    zvp_wdf_request* m_UsbRequest = nullptr;
    uint32_t m_InMaxPacketSize = 0;
    std::recursive_mutex m_IoLock;
    // Held around the session check and the write of an encrypted packet
    // (never across a read or a wait for D0), and by D0 exit while it retires
    // the session before a sleep. Taken before the session lock.
    std::mutex m_SendGate;

private:
    std::atomic<bool> m_StaleIn{false};
    // Session state under the session lock; -1 without a session.
    int32_t SessionState();
    NTSTATUS AcquirePower(bool* held);
    NTSTATUS PlaintextSend(uint8_t cmd, const uint8_t* payload, uint16_t len, zv_xact_context_t* xact);
    NTSTATUS PlaintextReceive(int32_t state, uint8_t* buffer, uint16_t capacity, uint16_t* out_len, uint32_t timeout_s);
    NTSTATUS ParsePlaintextResponse(uint32_t moved, int32_t state, uint8_t* buffer, uint16_t capacity,
                                    uint16_t* out_len);
    // Pipe abort + reset, and counting of a failed transfer outside a
    // transaction. Returns true when the counting ran the usb error recover,
    // with its status in *recover_status.
    bool HandleTransferFailure(zvp_usb_pipe* pipe, NTSTATUS* recover_status);
    // Receive path helpers (zv_record_recv.cpp, zv_protocol_read.cpp).
    NTSTATUS NoteReceiveFailure(NTSTATUS st, bool no_recovery);
    NTSTATUS OpenEncryptedPacket(const uint8_t* packet, uint64_t now, uint8_t* plaintext, uint32_t capacity,
                                 zv_rx_fragment* f, bool no_recovery);
    NTSTATUS ReceiveFragment(uint32_t timeout_s, uint8_t* plaintext, zv_rx_fragment* f, bool no_recovery);
    NTSTATUS EncryptedReceive(uint8_t* buffer, uint16_t capacity, uint16_t* out_len, uint32_t timeout_s,
                              bool transaction, zv_cmd_result_t* result, bool detail);
    NTSTATUS ReassembleMessage(uint8_t* plaintext, const zv_rx_fragment& first, uint32_t timeout_s, bool transaction);
    NTSTATUS DeliverResponse(uint8_t status, const uint8_t* payload, uint32_t length, uint8_t* buffer,
                             uint16_t capacity, uint16_t* out_len, bool transaction, zv_cmd_result_t* result,
                             bool detail, bool single);
    // Counts an anomaly under the session lock; returns the bucket it reached.
    uint32_t RegisterReceiveAnomaly(const char* text, uint64_t now, uint64_t* backoff);
    // Queues transport recovery on the device context, if there is one.
    void RequestReceiveRecovery(uint32_t reason);
    // The read half of ProtocolTransact (zv_protocol_transact.cpp).
    NTSTATUS TransactResponse(DEVICE_CONTEXT* ctx, long id, uint8_t cmd, uint8_t* rx, uint8_t* response,
                              uint16_t capacity, const zv_xact_contract_t& contract, uint16_t* out_len,
                              const uint8_t* expected, uint16_t expected_len, uint32_t timeout_s, uint32_t epoch0);
};
