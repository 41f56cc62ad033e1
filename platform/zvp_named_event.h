// Named events shared between processes of one system root.
//
// The maintenance service and the driver host are separate processes; they
// meet on events named like "Global\zerinfpSrvc_hEventSuspend". An event of
// this kind lives in a small shared file under <root>/.named/ and exists as
// long as some live process holds a handle to it: when the last handle closes
// (or the last holder dies) the name is gone and an open fails, as it does
// when the creator is not loaded. An event created without a name is private
// to the process, so one wait can cover named events and a private stop signal.
//
// Waits go through the platform clock. A set in the same process releases its
// waiters at once, within the virtual clock's accounting. A set from another
// process reaches this process through a watcher thread that is not a clock
// participant: the other process is outside this process's virtual time, so
// a waiter may time out in virtual time before a remote set is seen.
#pragma once
#include <cstdint>

#include "zvp_sync.h"

struct zvp_named_event;

// Creates the event, or opens it if it exists (its state and kind unchanged,
// *error = ERROR_ALREADY_EXISTS). name null or "" makes a private event.
zvp_named_event* zvp_named_event_create(const char* name, bool manual_reset, bool initial_state,
                                        int32_t* error = nullptr);
// Opens an existing event; ERROR_FILE_NOT_FOUND when no live process holds it.
zvp_named_event* zvp_named_event_open(const char* name, int32_t* error = nullptr);
void zvp_named_event_close(zvp_named_event* e);
void zvp_named_event_set(zvp_named_event* e);
void zvp_named_event_reset(zvp_named_event* e);
// A satisfied wait on an auto-reset event consumes the signal atomically, so
// one set releases exactly one waiter across every process.
zvp_wait_result zvp_named_event_wait(zvp_named_event* e, uint32_t timeout_ms);
// The lowest signalled index wins; returns ZVP_WAIT_OBJECT_0 + index or time-out.
zvp_wait_result zvp_named_event_wait_any(zvp_named_event* const* events, uint32_t n, uint32_t timeout_ms);
