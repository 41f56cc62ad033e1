// The default queue and its device-control requests: delivery to the
// driver's callback, buffers with minimum sizes, completion once, the cancel
// routine and its race with completion, the stop callback and the purge at
// removal.
#include <algorithm>
#include <cstring>

#include "zvp_clock.h"
#include "zvp_wdf_internal.h"

namespace {

// Counts calls to zvp_wdf_request_complete that found the request already completed;
// zvp_wdf_request_double_completions reads it, and nothing in the shown code resets it.
std::atomic<uint64_t> g_double_completions{0};

// Drops the request from its queue's in-flight list (it is completed).
void forget_in_flight(zvp_wdf_io_request* r, std::shared_ptr<zvp_wdf_io_request>* keep) {
    // A request with no queue is in no list, so there is nothing to drop and no one to wake.
    if (!r->queue) return;
    zvp_wdf_device* d = r->queue->device;
    std::lock_guard g(d->m);
    auto& v = r->queue->in_flight;
    auto it = std::find_if(v.begin(), v.end(), [&](const auto& p) { return p.get() == r; });
    if (it != v.end()) {
        *keep = std::move(*it);
        v.erase(it);
    }
    // Wakes zvp_wdf_queue_purge, which waits on this cv for the in-flight list to become empty.
    zvp_clock_notify_all(d->cv);
}

// Requests the driver owns, for the stop callback (taken under device->m).
std::vector<std::shared_ptr<zvp_wdf_io_request>> in_flight_of(zvp_wdf_queue* q) {
    std::lock_guard g(q->device->m);
    // Returns a copy, so the stop callback and the cancels run without device->m held, and the
    // shared pointers keep each request alive meanwhile.
    return q->in_flight;
}

uint32_t stop_flags(zvp_wdf_io_request* r, uint32_t action) {
    std::lock_guard g(r->m);
    // The cancelable bit is read under the request's lock; for example, SUSPEND on a request with
    // an armed cancel routine gives SUSPEND | CANCELABLE.
    return action | (r->cancelable ? ZVP_WDF_REQUEST_STOP_REQUEST_CANCELABLE : 0u);
}

void show_to_stop_callback(zvp_wdf_queue* q, uint32_t action) {
    if (!q->config.io_stop) return;
    // The stop callback runs once for each request in the copied list, so a request completed
    // after the copy is taken can still be shown.
    for (const auto& r : in_flight_of(q)) q->config.io_stop(q, r.get(), stop_flags(r.get(), action));
}

NTSTATUS request_buffer(std::vector<uint8_t>& data, bool present, size_t minimum, void** buffer, size_t* out_length) {
    // Outputs are cleared first, so each failure leaves *buffer null and *out_length zero.
    if (buffer) *buffer = nullptr;
    if (out_length) *out_length = 0;
    if (!buffer) return STATUS_INVALID_PARAMETER;
    // A minimum of zero still refuses an absent or empty buffer; a 2-byte output with a minimum of
    // 4 fails.
    if (!present || data.empty() || data.size() < minimum) return STATUS_BUFFER_TOO_SMALL;
    *buffer = data.data();
    if (out_length) *out_length = data.size();
    return STATUS_SUCCESS;
}

}  // namespace

// ---- queue ------------------------------------------------------------------------

NTSTATUS zvp_wdf_queue_create(zvp_wdf_device* device, const zvp_wdf_queue_config& config, zvp_wdf_queue** out) {
    if (!out) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    // device_control is required because zvp_wdf_queue_deliver calls it without checking it.
    if (!device || !config.device_control) return STATUS_INVALID_PARAMETER;
    // The injected fault is taken before the lock; when it fires, device->queue is left untouched.
    NTSTATUS st = zvp_take_fault(device->fn, ZVP_FAULT_QUEUE_CREATE);
    if (!NT_SUCCESS(st)) return st;
    std::lock_guard g(device->m);
    // A device has one queue: a second create fails and leaves *out null.
    if (device->queue) return STATUS_INVALID_DEVICE_STATE;
    device->queue = std::make_unique<zvp_wdf_queue>();
    device->queue->device = device;
    device->queue->config = config;
    *out = device->queue.get();
    return STATUS_SUCCESS;
}

NTSTATUS zvp_wdf_queue_create_default(zvp_wdf_device* device, zvp_evt_io_device_control device_control,
                                      zvp_wdf_queue** out) {
    zvp_wdf_queue_config config;
    config.device_control = device_control;
    return zvp_wdf_queue_create(device, config, out);
}

zvp_wdf_queue* zvp_wdf_device_default_queue(zvp_wdf_device* device) {
    if (!device) return nullptr;
    std::lock_guard g(device->m);
    return device->queue.get();
}

zvp_wdf_device* zvp_wdf_queue_device(zvp_wdf_queue* queue) { return queue ? queue->device : nullptr; }

void zvp_wdf_queue_stop(zvp_wdf_queue* queue) {
    if (!queue) return;
    {
        std::lock_guard g(queue->device->m);
        // A queue that is already stopped returns here, so the stop callback sees one suspend for
        // each change from started to stopped.
        if (!queue->started) return;
        queue->started = false;
    }
    // This runs after device->m is released, because in_flight_of takes that lock itself.
    show_to_stop_callback(queue, ZVP_WDF_REQUEST_STOP_ACTION_SUSPEND);
}

void zvp_wdf_queue_start(zvp_wdf_queue* queue) {
    if (!queue) return;
    std::lock_guard g(queue->device->m);
    queue->started = true;
    // Wakes deliveries blocked in zvp_wdf_queue_deliver; starting a queue that is already started
    // only notifies again.
    zvp_clock_notify_all(queue->device->cv);
}

bool zvp_wdf_queue_is_started(zvp_wdf_queue* queue) {
    if (!queue) return false;
    std::lock_guard g(queue->device->m);
    return queue->started;
}

NTSTATUS zvp_wdf_queue_deliver(zvp_wdf_queue* q, const std::shared_ptr<zvp_wdf_io_request>& r) {
    if (!q || !r) return STATUS_INVALID_PARAMETER;
    zvp_wdf_device* d = q->device;
    auto cancelled = [&] {
        std::lock_guard g(r->m);  // device->m, then the request's: the one order
        return r->cancel_requested;
    };
    {
        std::unique_lock lk(d->m);
        ++d->in_waits;
        // Three conditions end the wait: the queue is started, the device is being removed, or the
        // request is cancelled.
        zvp_clock_wait_until(lk, d->cv, ZVP_NO_DEADLINE, [&] { return q->started || d->removing || cancelled(); });
        --d->in_waits;
        // The notify lets a thread waiting on cv for in_waits to change see the decrease.
        zvp_clock_notify_all(d->cv);
        // Removal is checked before start: the request is neither listed nor completed, and the
        // caller gets STATUS_DEVICE_REMOVED.
        if (d->removing) return STATUS_DEVICE_REMOVED;
        // Listed only when started and not cancelled, both checked under device->m, then the
        // request's lock.
        if (q->started && !cancelled()) q->in_flight.push_back(r);
    }
    // Cancelled before the driver saw it: the framework completes it.
    if (cancelled()) {
        zvp_wdf_request_complete(r.get(), STATUS_CANCELLED, 0);
        return STATUS_SUCCESS;
    }
    // A missing buffer is passed as length 0, and the output length comes before the input length.
    q->config.device_control(q, r.get(), r->has_output ? r->output.size() : 0, r->has_input ? r->input.size() : 0,
                             r->code);
    return STATUS_SUCCESS;
}

void zvp_wdf_queue_purge(zvp_wdf_queue* q) {
    if (!q) return;
    // The order is the stop callback with PURGE, then a cancel for each listed request, then the
    // wait until completions empty the list.
    show_to_stop_callback(q, ZVP_WDF_REQUEST_STOP_ACTION_PURGE);
    for (const auto& r : in_flight_of(q)) zvp_wdf_request_cancel(r.get());
    std::unique_lock lk(q->device->m);
    // Returns only when every listed request has been completed; a request that no routine or
    // driver completes keeps this waiting.
    zvp_clock_wait_until(lk, q->device->cv, ZVP_NO_DEADLINE, [&] { return q->in_flight.empty(); });
}

// ---- requests -------------------------------------------------------------------

std::shared_ptr<zvp_wdf_io_request> zvp_wdf_request_make(zvp_wdf_queue* queue, uint32_t code, const void* input,
                                                         size_t input_length, const void* output,
                                                         size_t output_length) {
    auto r = std::make_shared<zvp_wdf_io_request>();
    r->queue = queue;
    r->code = code;
    // A null pointer or a zero length both mean no buffer, and the buffer getters then return
    // STATUS_BUFFER_TOO_SMALL.
    r->has_input = input != nullptr && input_length > 0;
    r->has_output = output != nullptr && output_length > 0;
    if (r->has_input)
        r->input.assign(static_cast<const uint8_t*>(input), static_cast<const uint8_t*>(input) + input_length);
    if (r->has_output)
        r->output.assign(static_cast<const uint8_t*>(output), static_cast<const uint8_t*>(output) + output_length);
    return r;
}

zvp_wdf_queue* zvp_wdf_request_queue(zvp_wdf_io_request* request) { return request ? request->queue : nullptr; }

NTSTATUS zvp_wdf_request_input_buffer(zvp_wdf_io_request* request, size_t minimum, void** buffer, size_t* length) {
    if (!request) return STATUS_INVALID_PARAMETER;
    return request_buffer(request->input, request->has_input, minimum, buffer, length);
}

NTSTATUS zvp_wdf_request_output_buffer(zvp_wdf_io_request* request, size_t minimum, void** buffer, size_t* length) {
    if (!request) return STATUS_INVALID_PARAMETER;
    return request_buffer(request->output, request->has_output, minimum, buffer, length);
}

// The result is delivered before the request leaves the in-flight list, so a
// purge that sees the list empty knows every caller has its answer.
void zvp_wdf_request_complete(zvp_wdf_io_request* request, NTSTATUS status, size_t information) {
    if (!request) return;
    std::function<void(zvp_wdf_io_request&)> deliver;
    {
        std::lock_guard g(request->m);
        // Every call is counted, repeats included, for zvp_wdf_request_result_for_testing.
        ++request->completions;
        if (request->completed) {
            g_double_completions.fetch_add(1);
            // A repeat completion changes nothing: the first status, information and on_complete
            // stand.
            return;
        }
        request->completed = true;
        request->cancelable = false;
        // Cleared under the lock, so a later zvp_wdf_request_cancel, which returns early on
        // completed, never runs the routine.
        request->cancel_routine = nullptr;
        request->status = status;
        // Clamped to the output size: information 8 with a 4-byte output records 4, and no output
        // records 0.
        request->information = std::min(information, request->has_output ? request->output.size() : size_t{0});
        // on_complete is taken out under the lock and called outside it, so it runs at most once.
        deliver = std::move(request->on_complete);
        request->on_complete = nullptr;
    }
    if (deliver) deliver(*request);
    std::shared_ptr<zvp_wdf_io_request> keep;  // released after the lock below
    forget_in_flight(request, &keep);
    std::lock_guard g(request->m);
    // done is set last, after delivery and after leaving the list, so zvp_wdf_request_wait returns
    // only after both.
    request->done = true;
    zvp_clock_notify_all(request->cv);
}

NTSTATUS zvp_wdf_request_mark_cancelable(zvp_wdf_io_request* request, zvp_evt_request_cancel cancel) {
    if (!request || !cancel) return STATUS_INVALID_PARAMETER;
    std::lock_guard g(request->m);
    // cancel_claimed means zvp_wdf_request_cancel already took a routine, so marking the request
    // again is refused.
    if (request->completed || request->cancelable || request->cancel_claimed) return STATUS_INVALID_DEVICE_STATE;
    // When a cancel came before the mark, no routine is stored and the caller learns this from
    // STATUS_CANCELLED.
    if (request->cancel_requested) return STATUS_CANCELLED;
    request->cancelable = true;
    request->cancel_routine = cancel;
    return STATUS_SUCCESS;
}

NTSTATUS zvp_wdf_request_unmark_cancelable(zvp_wdf_io_request* request) {
    if (!request) return STATUS_INVALID_PARAMETER;
    std::lock_guard g(request->m);
    if (request->cancelable) {
        request->cancelable = false;
        request->cancel_routine = nullptr;
        return STATUS_SUCCESS;
    }
    // STATUS_CANCELLED tells the caller that zvp_wdf_request_cancel took the routine first.
    return request->cancel_claimed ? STATUS_CANCELLED : STATUS_INVALID_DEVICE_STATE;
}

bool zvp_wdf_request_is_canceled(zvp_wdf_io_request* request) {
    if (!request) return false;
    std::lock_guard g(request->m);
    return request->cancel_requested;
}

void zvp_wdf_request_cancel(zvp_wdf_io_request* request) {
    if (!request) return;
    zvp_evt_request_cancel routine = nullptr;
    {
        std::lock_guard g(request->m);
        // A completed request is left as it is, with no flag set and no routine run.
        if (request->completed) return;
        request->cancel_requested = true;
        // The routine is claimed under the lock, so only one of cancel and unmark gets it; it runs
        // outside the lock.
        if (request->cancelable) {
            request->cancelable = false;
            request->cancel_claimed = true;
            routine = request->cancel_routine;
            request->cancel_routine = nullptr;
        }
    }
    // Without a cancelable mark, only cancel_requested is set, which deliver and
    // zvp_wdf_request_is_canceled read.
    if (routine) routine(request);
}

void zvp_wdf_request_wait(zvp_wdf_io_request* request) {
    std::unique_lock lk(request->m);
    // done is set only at the end of zvp_wdf_request_complete.
    zvp_clock_wait_until(lk, request->cv, ZVP_NO_DEADLINE, [&] { return request->done; });
}

uint64_t zvp_wdf_request_double_completions() { return g_double_completions.load(); }

// ---- requests made by hand (tests, benchmarks) ----------------------------------

zvp_wdf_io_request* zvp_wdf_request_create_for_testing(zvp_wdf_queue* queue, uint32_t code, const void* input,
                                                       size_t input_length, size_t output_length) {
    // Owned by the caller, not by the queue: its completion is in no list.
    auto* r = new zvp_wdf_io_request;
    r->queue = queue;
    r->code = code;
    r->has_input = input != nullptr && input_length > 0;
    // No pointer is needed for output, because the output is allocated below as output_length zero
    // bytes.
    r->has_output = output_length > 0;
    if (r->has_input)
        r->input.assign(static_cast<const uint8_t*>(input), static_cast<const uint8_t*>(input) + input_length);
    r->output.assign(output_length, 0);
    return r;
}

zvp_wdf_request_result zvp_wdf_request_result_for_testing(zvp_wdf_io_request* request) {
    zvp_wdf_request_result out;
    if (!request) return out;
    std::lock_guard g(request->m);
    out.completed = request->completed;
    out.completions = request->completions;
    out.status = request->status;
    out.information = request->information;
    // The pointer is into the request's own output vector and stays valid until
    // zvp_wdf_request_delete_for_testing.
    out.output = request->output.data();
    return out;
}

void zvp_wdf_request_cancel_for_testing(zvp_wdf_io_request* request) { zvp_wdf_request_cancel(request); }

// This is the only release for requests made by zvp_wdf_request_create_for_testing.
void zvp_wdf_request_delete_for_testing(zvp_wdf_io_request* request) { delete request; }
