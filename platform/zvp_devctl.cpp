// Device handles and their calls: the published interfaces, open by GUID,
// synchronous and overlapped device-control calls, cancellation.
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "zvp_clock.h"
#include "zvp_devctl_channel.h"
#include "zvp_sync.h"

namespace {

// One registry entry: the token identifies it for withdrawal, and handles already opened hold
// their own reference to the channel, so withdrawal does not end them.
struct published {
    uint64_t token;
    zvp_guid guid;
    std::shared_ptr<zvp_devctl_channel> channel;
};

// Guards g_published and g_next_token; tokens start at 1 and grow by one per publish.
std::mutex g_m;
std::vector<published> g_published;
uint64_t g_next_token = 1;

bool same_guid(const zvp_guid& a, const zvp_guid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// m guards pending. Each call stays in pending until its result is collected, so cancel_io,
// overlapped_result and close can find it by pointer.
struct zvp_device_handle {
    std::shared_ptr<zvp_devctl_channel> channel;
    std::mutex m;
    std::vector<std::shared_ptr<zvp_devctl_call>> pending;  // submitted, result not collected
};

// ---- status mapping -----------------------------------------------------------------

int32_t zvp_error_from_ntstatus(NTSTATUS status) {
    const uint32_t s = static_cast<uint32_t>(status);
    if (s == 0) return ERROR_SUCCESS;
    // A status whose upper 16 bits equal 0x8007 returns its low 16 bits unchanged as the error
    // code.
    if ((s & 0xFFFF0000u) == 0x80070000u) return static_cast<int32_t>(s & 0xFFFFu);
    struct row {
        NTSTATUS status;
        int32_t error;
    };
    static const row kTable[] = {
        {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
        {STATUS_DEVICE_BUSY, 170 /* ERROR_BUSY */},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
        {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
        {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {STATUS_INTERNAL_ERROR, ERROR_INTERNAL_ERROR},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_INVALID_DEVICE_STATE, ERROR_INVALID_DEVICE_STATE},
        {STATUS_INVALID_BUFFER_SIZE, ERROR_INVALID_USER_BUFFER},
        {STATUS_DEVICE_REMOVED, ERROR_DEVICE_REMOVED},
    };
    for (const row& r : kTable)
        if (r.status == status) return r.error;
    // Unlisted statuses map to ERROR_SUCCESS when NT_SUCCESS holds and to ERROR_MR_MID_NOT_FOUND
    // otherwise.
    return NT_SUCCESS(status) ? ERROR_SUCCESS : ERROR_MR_MID_NOT_FOUND;
}

// ---- published interfaces -------------------------------------------------------------

uint64_t zvp_devctl_publish(const zvp_guid& interface_guid, std::shared_ptr<zvp_devctl_channel> channel) {
    std::lock_guard g(g_m);
    const uint64_t token = g_next_token++;
    g_published.push_back({token, interface_guid, std::move(channel)});
    return token;
}

void zvp_devctl_withdraw(uint64_t token) {
    std::lock_guard g(g_m);
    g_published.erase(
        std::remove_if(g_published.begin(), g_published.end(), [&](const published& p) { return p.token == token; }),
        g_published.end());
}

uint32_t zvp_device_interface_count(const zvp_guid& interface_guid) {
    std::lock_guard g(g_m);
    return static_cast<uint32_t>(std::count_if(g_published.begin(), g_published.end(),
                                               [&](const published& p) { return same_guid(p.guid, interface_guid); }));
}

int32_t zvp_device_open(const zvp_guid& interface_guid, uint32_t member_index, zvp_device_handle** out) {
    if (!out) return ERROR_INVALID_PARAMETER;
    *out = ZVP_INVALID_DEVICE_HANDLE;
    std::shared_ptr<zvp_devctl_channel> channel;
    {
        std::lock_guard g(g_m);
        uint32_t seen = 0;
        for (const published& p : g_published) {
            if (!same_guid(p.guid, interface_guid)) continue;
            // member_index counts only entries with a matching GUID, in publish order: with
            // [A(g1), B(g2), C(g2)], index 1 for g2 selects C.
            if (seen++ == member_index) {
                channel = p.channel;
                break;
            }
        }
    }
    if (!channel) return ERROR_FILE_NOT_FOUND;
    // The channel is copied under g_m and the handle built outside it; an index past the last
    // match leaves channel empty.
    auto* h = new zvp_device_handle;
    h->channel = std::move(channel);
    *out = h;
    return ERROR_SUCCESS;
}

void zvp_device_close(zvp_device_handle* handle) {
    if (!handle) return;
    std::vector<std::shared_ptr<zvp_devctl_call>> calls;
    {
        std::lock_guard g(handle->m);
        // The list is copied so cancel and wait run without handle->m held; waiting on each call
        // means every pending finish, including its writes to the overlapped record, has run
        // before the handle is deleted.
        calls = handle->pending;
    }
    for (const auto& c : calls) handle->channel->cancel(c);
    for (const auto& c : calls) c->wait();
    delete handle;
}

// ---- calls ----------------------------------------------------------------------------

void zvp_devctl_call::finish(NTSTATUS st, size_t info, const uint8_t* data) {
    std::lock_guard g(m);
    // Only the first completion counts; a later finish changes nothing.
    if (done) return;
    // Copies at most the caller's output length: info 100 with a 64-byte buffer copies 64 and
    // reports 64; with no buffer it reports 0.
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(info, output ? output_length : 0));
    // A status with both top bits set copies no data and reports 0 bytes; other statuses keep
    // their output.
    const bool error = (static_cast<uint32_t>(st) >> 30) == 3;
    if (!error && n && data) std::memcpy(output, data, n);
    status = st;
    information = error ? 0 : n;
    if (ov) {
        ov->status = status;
        ov->information = information;
        // The record and its event are updated before done is set and waiters are woken, so a
        // woken waiter sees the final values.
        if (ov->event) zvp_event_set(ov->event);
    }
    done = true;
    zvp_clock_notify_all(cv);
}

void zvp_devctl_call::wait() {
    std::unique_lock lk(m);
    zvp_clock_wait_until(lk, cv, ZVP_NO_DEADLINE, [&] { return done; });
}

namespace {

void forget(zvp_device_handle* h, const zvp_devctl_call* c) {
    std::lock_guard g(h->m);
    h->pending.erase(std::remove_if(h->pending.begin(), h->pending.end(), [&](const auto& p) { return p.get() == c; }),
                     h->pending.end());
}

int32_t result_of(zvp_devctl_call& c, uint32_t* bytes_returned) {
    std::lock_guard g(c.m);
    if (bytes_returned) *bytes_returned = c.information;
    return zvp_error_from_ntstatus(c.status);
}

}  // namespace

int32_t zvp_device_io_control(zvp_device_handle* handle, uint32_t code, const void* input, uint32_t input_length,
                              void* output, uint32_t output_length, uint32_t* bytes_returned, zvp_overlapped* ov) {
    if (bytes_returned) *bytes_returned = 0;
    if (!handle) return ERROR_INVALID_HANDLE;
    if (ov && ov->internal) return ERROR_INVALID_PARAMETER;  // still in use by another call
    auto call = std::make_shared<zvp_devctl_call>();
    call->code = code;
    call->input = input;
    call->input_length = input ? input_length : 0;
    call->output = output;
    call->output_length = output ? output_length : 0;
    call->ov = ov;
    if (ov) {
        ov->status = STATUS_SUCCESS;
        ov->information = 0;
        ov->internal = call.get();
        if (ov->event) zvp_event_reset(ov->event);
    }
    {
        std::lock_guard g(handle->m);
        // Registering before submit lets cancel_io and close find the call even if the channel has
        // not finished it.
        handle->pending.push_back(call);
    }
    handle->channel->submit(call);
    if (ov) {
        {
            std::lock_guard g(call->m);
            // A pending overlapped call stays in pending with ov->internal set; its result is
            // collected later by zvp_device_overlapped_result.
            if (!call->done) return ERROR_IO_PENDING;
        }
        // Completed during submit: the record holds the result and the call is collected at once.
        ov->internal = nullptr;
    } else {
        call->wait();
    }
    forget(handle, call.get());
    return result_of(*call, bytes_returned);
}

int32_t zvp_device_overlapped_result(zvp_device_handle* handle, zvp_overlapped* ov, uint32_t* bytes_returned,
                                     bool wait) {
    if (bytes_returned) *bytes_returned = 0;
    if (!handle) return ERROR_INVALID_HANDLE;
    if (!ov) return ERROR_INVALID_PARAMETER;
    if (!ov->internal) {
        // Completed at once (or collected already): the record holds the result.
        if (bytes_returned) *bytes_returned = ov->information;
        return zvp_error_from_ntstatus(ov->status);
    }
    std::shared_ptr<zvp_devctl_call> call;
    {
        std::lock_guard g(handle->m);
        for (const auto& p : handle->pending)
            if (p.get() == ov->internal) call = p;
    }
    // A record whose call is not pending on this handle, such as one from another handle, is
    // refused.
    if (!call) return ERROR_INVALID_PARAMETER;
    if (wait) {
        call->wait();
    } else {
        std::lock_guard g(call->m);
        // Without wait, an unfinished call stays pending and ov->internal keeps pointing at it.
        if (!call->done) return ERROR_IO_INCOMPLETE;
    }
    ov->internal = nullptr;
    forget(handle, call.get());
    return result_of(*call, bytes_returned);
}

// With ov null every unfinished pending call is targeted, otherwise only ov's. handle->m is taken
// before each call's m; any code holding both must keep that order. Results still arrive through
// finish and are collected as usual.
int32_t zvp_device_cancel_io(zvp_device_handle* handle, zvp_overlapped* ov) {
    if (!handle) return ERROR_INVALID_HANDLE;
    std::vector<std::shared_ptr<zvp_devctl_call>> targets;
    {
        std::lock_guard g(handle->m);
        for (const auto& p : handle->pending) {
            if (ov && p.get() != ov->internal) continue;
            std::lock_guard cg(p->m);
            if (!p->done) targets.push_back(p);
        }
    }
    // ERROR_NOT_FOUND when nothing unfinished matches, including a call that has already
    // completed.
    if (targets.empty()) return ERROR_NOT_FOUND;
    for (const auto& c : targets) {
        {
            std::lock_guard g(c->m);
            c->cancel_requested = true;
        }
        handle->channel->cancel(c);
    }
    return ERROR_SUCCESS;
}
