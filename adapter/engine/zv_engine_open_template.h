// The template identifier the MCU handed out when a pipeline's enrollment
// opened, kept until that pipeline commits, discards or detaches. One entry
// per engine context: a process hosting several readers runs several
// enrollments at once, and each commit must send back its own identifier.
// The context keeps a fixed 32-byte layout, so the identifiers live beside it
// in a small table under a mutex. Nothing here outlives the process: a crash
// with an enrollment open loses only the identifier, and the MCU drops its
// uncommitted enrollment on its own.
#pragma once
#include <cstdint>

#include "zv_engine_context.h"
#include "zv_sc_cmd.h"

// Keeps `id` as the open enrollment's identifier of `ctx` (replacing any).
void zv_open_template_keep(const WINIBIO_ENGINE_CONTEXT* ctx, const uint8_t id[ZV_SC_ID_LEN]);
// Copies the identifier of `ctx` to `id`; all zeros (and false) when none is
// kept.
bool zv_open_template_get(const WINIBIO_ENGINE_CONTEXT* ctx, uint8_t id[ZV_SC_ID_LEN]);
// Wipes and forgets the identifier of `ctx`, if any.
void zv_open_template_drop(const WINIBIO_ENGINE_CONTEXT* ctx);
