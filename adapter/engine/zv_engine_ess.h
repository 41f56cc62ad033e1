// The engine entries in which the enhanced-sign-in-security library differs:
// the standard entries hand over to these when built with the enhanced
// switch (zv_enhanced.h). The MCU tags each template with its identity and
// finger (zv_mcu_tag.h) and never hands out an identifier; identify and
// verify run the authenticated identify.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zvp_winbio_engine.h"

// The challenge plain identify and verify put to the authenticated identify.
extern const uint8_t kZvEssChallenge[32];

HRESULT zv_ess_create_enrollment(PWINBIO_PIPELINE pipeline);
HRESULT zv_ess_create_enrollment_authenticated(PWINBIO_PIPELINE pipeline, uint8_t** nonce, size_t* nonce_size);
HRESULT zv_ess_identify_authenticated(PWINBIO_PIPELINE pipeline, const uint8_t* nonce, size_t nonce_size,
                                      WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE* subfactor,
                                      WINBIO_REJECT_DETAIL* reject_detail, uint8_t** authentication,
                                      size_t* authentication_size);
HRESULT zv_ess_identify(PWINBIO_PIPELINE pipeline, WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE* subfactor,
                        uint8_t** payload, size_t* payload_size, uint8_t** hash, size_t* hash_size,
                        WINBIO_REJECT_DETAIL* reject_detail);
HRESULT zv_ess_verify(PWINBIO_PIPELINE pipeline, WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE subfactor,
                      WINBIO_BOOLEAN* match, uint8_t** payload, size_t* payload_size, uint8_t** hash, size_t* hash_size,
                      WINBIO_REJECT_DETAIL* reject_detail);
HRESULT zv_ess_pipeline_init(PWINBIO_PIPELINE pipeline);
