// The framework's enhanced-sign-in-security engine flow, for a unit whose
// adapter library is the enhanced one: an enrollment is opened with the
// authenticated create (the MCU hands out an enrollment nonce), and an
// identification carries a fresh nonce and comes back with the MCU's MAC.
#pragma once
#include <cstdint>
#include <vector>

#include "zvp_winbio_engine.h"

// Opens an enrollment through CreateEnrollmentAuthenticated. The nonce the
// adapter hands out is the caller's to keep (nonce may be null); the
// adapter's buffer is wiped and freed here.
HRESULT zvp_bio_enhanced_create_enrollment(PWINBIO_PIPELINE pipeline, std::vector<uint8_t>* nonce = nullptr);

// Identifies the accepted sample through IdentifyFeatureSetAuthenticated
// with a fresh 32-byte random nonce. The MCU's authentication (a MAC over the
// nonce and the matched template's tag) is copied to *authentication when
// given, with the nonce it answers.
struct zvp_bio_authentication {
    std::vector<uint8_t> nonce, mac;
};
HRESULT zvp_bio_enhanced_identify(PWINBIO_PIPELINE pipeline, WINBIO_IDENTITY* identity,
                                  WINBIO_BIOMETRIC_SUBTYPE* subfactor, WINBIO_REJECT_DETAIL* reject_detail,
                                  zvp_bio_authentication* authentication = nullptr);
