// Settling the pending-change mark when the unit comes up (pipeline
// initialisation, before the template-count synchronisation), and the
// reader-side removal that commit and settle share.
#pragma once
#include <cstdint>

#include "zvp_winbio_engine.h"

// Finishes what a crash or a failure left half done (zv_pending_mark.h): a
// pending delete removes the template again and flags the record still
// naming it; a pending enrollment that no record names has its template
// removed from the reader (the user enrolls that finger again). Each repair
// is logged ("Repaired: ..."); a change that cannot be settled now stays
// named for the next start. Never fails the initialisation.
void zv_engine_settle_pending(PWINBIO_PIPELINE pipeline);

// ZV_SC_CMD_ENROLL_REMOVE for one template identifier: the client's result
// (0 when the reader accepted it; a template already gone is accepted).
int32_t zv_engine_remove_template(PWINBIO_PIPELINE pipeline, const uint8_t template_id[32]);
