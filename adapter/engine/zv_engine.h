// The engine adapter's entry points, as the framework calls them through the
// table WbioQueryEngineInterface returns. Every entry runs on the unit's
// pipeline thread, one at a time.
#pragma once
#include "zvp_winbio_engine.h"

// extern "C" with default visibility exports this name unmangled, even when the build hides other
// symbols.
extern "C" __attribute__((visibility("default"))) HRESULT WbioQueryEngineInterface(WINBIO_ENGINE_INTERFACE** table);

HRESULT EngineAdapterAttach(PWINBIO_PIPELINE pipeline);
HRESULT EngineAdapterDetach(PWINBIO_PIPELINE pipeline);
HRESULT EngineAdapterClearContext(PWINBIO_PIPELINE pipeline);
HRESULT EngineAdapterQueryPreferredFormat(PWINBIO_PIPELINE pipeline, WINBIO_REGISTERED_FORMAT* format,
                                          WINBIO_UUID* vendor_format);
HRESULT EngineAdapterQueryIndexVectorSize(PWINBIO_PIPELINE pipeline, size_t* size);
HRESULT EngineAdapterQuerySampleHint(PWINBIO_PIPELINE pipeline, size_t* hint);
HRESULT EngineAdapterAcceptSampleData(PWINBIO_PIPELINE pipeline, WINBIO_BIR* sample, size_t sample_size,
                                      WINBIO_BIR_PURPOSE purpose, WINBIO_REJECT_DETAIL* reject_detail);
HRESULT EngineAdapterVerifyFeatureSet(PWINBIO_PIPELINE pipeline, WINBIO_IDENTITY* identity,
                                      WINBIO_BIOMETRIC_SUBTYPE subfactor, WINBIO_BOOLEAN* match, uint8_t** payload,
                                      size_t* payload_size, uint8_t** hash, size_t* hash_size,
                                      WINBIO_REJECT_DETAIL* reject_detail);
HRESULT EngineAdapterIdentifyFeatureSet(PWINBIO_PIPELINE pipeline, WINBIO_IDENTITY* identity,
                                        WINBIO_BIOMETRIC_SUBTYPE* subfactor, uint8_t** payload, size_t* payload_size,
                                        uint8_t** hash, size_t* hash_size, WINBIO_REJECT_DETAIL* reject_detail);
// Discards an enrollment already open, then asks the MCU for a template identifier and keeps it in
// the context for the commit. MCU code 0x30 maps to WINBIO_E_DATABASE_FULL, and 0x51, 0x52 or any
// other failure to WINBIO_E_INVALID_DEVICE_STATE. Success resets the process-wide match-fail
// count. The enhanced build hands over to zv_ess_create_enrollment, which only checks capacity.
HRESULT EngineAdapterCreateEnrollment(PWINBIO_PIPELINE pipeline);
// A last accepted sample in state 7 (duplicate) discards the enrollment and returns
// WINBIO_E_DUPLICATE_ENROLLMENT, checked before the enrolling flag. Otherwise it returns
// WINBIO_I_MORE_DATA while ctx->remaining is nonzero, and S_OK at zero.
HRESULT EngineAdapterUpdateEnrollment(PWINBIO_PIPELINE pipeline, WINBIO_REJECT_DETAIL* reject_detail);
// A missing context gives E_POINTER here. While enrolling, the answer is always
// WINBIO_I_MORE_DATA.
HRESULT EngineAdapterGetEnrollmentStatus(PWINBIO_PIPELINE pipeline, WINBIO_REJECT_DETAIL* reject_detail);
// The identity reported is the first database record's, and duplicate is set only when the MCU's
// first answer byte is 0. MCU code -9 zeroes the identity and returns
// WINBIO_E_INVALID_DEVICE_STATE. Other failures return S_OK with no duplicate.
HRESULT EngineAdapterCheckForDuplicate(PWINBIO_PIPELINE pipeline, WINBIO_IDENTITY* identity,
                                       WINBIO_BIOMETRIC_SUBTYPE* subfactor, WINBIO_BOOLEAN* duplicate);
// Identity type NULL, subfactor 0, or a nonzero payload_size with a null payload returns
// E_INVALIDARG. The steps run in order: the database must hold no record for the identity and
// finger, then a pending mark is written under lock, then the MCU commits, then the record is
// added.
HRESULT EngineAdapterCommitEnrollment(PWINBIO_PIPELINE pipeline, WINBIO_IDENTITY* identity,
                                      WINBIO_BIOMETRIC_SUBTYPE subfactor, uint8_t* payload, size_t payload_size);
// Once a context exists it returns S_OK even when the MCU cancel fails. It clears enrolling and
// the kept identifier.
HRESULT EngineAdapterDiscardEnrollment(PWINBIO_PIPELINE pipeline);
HRESULT EngineAdapterNotifyPowerChange(PWINBIO_PIPELINE pipeline, uint32_t event);
HRESULT EngineAdapterPipelineInit(PWINBIO_PIPELINE pipeline);
HRESULT EngineAdapterActivate(PWINBIO_PIPELINE pipeline);
HRESULT EngineAdapterDeactivate(PWINBIO_PIPELINE pipeline);
HRESULT EngineAdapterQueryExtendedInfo(PWINBIO_PIPELINE pipeline, WINBIO_EXTENDED_ENGINE_INFO* info, size_t size);
HRESULT EngineAdapterIdentifyAll(PWINBIO_PIPELINE pipeline, size_t* presence_count, WINBIO_PRESENCE** presence);
// Only a selector of 0 is refused, and the value is not stored.
HRESULT EngineAdapterSetEnrollmentSelector(PWINBIO_PIPELINE pipeline, uint64_t selector);
// Size must cover the whole structure. The SubFactor is kept and reported by
// QueryExtendedEnrollmentStatus while enrolling.
HRESULT EngineAdapterSetEnrollmentParameters(PWINBIO_PIPELINE pipeline,
                                             WINBIO_EXTENDED_ENROLLMENT_PARAMETERS* parameters);
// size must reach 364 bytes in the enhanced build. The status starts with WINBIO_I_MORE_DATA while
// enrolling, otherwise WINBIO_E_INVALID_OPERATION.
HRESULT EngineAdapterQueryExtendedEnrollmentStatus(PWINBIO_PIPELINE pipeline, uint8_t* status, size_t size);
HRESULT EngineAdapterCreateKey(PWINBIO_PIPELINE pipeline, const uint8_t* key, size_t key_size, uint8_t* key_id,
                               size_t key_id_size, size_t* result_size);
HRESULT EngineAdapterIdentifyFeatureSetSecure(PWINBIO_PIPELINE pipeline, const uint8_t* nonce, size_t nonce_size,
                                              const uint8_t* key_id, size_t key_id_size, WINBIO_IDENTITY* identity,
                                              WINBIO_BIOMETRIC_SUBTYPE* subfactor, WINBIO_REJECT_DETAIL* reject_detail,
                                              uint8_t** authorization, size_t* authorization_size);
// The nonce is a zero-filled heap buffer of ZV_SC_ID_LEN bytes that the MCU fills. On failure it
// is wiped and freed and nothing is handed out.
HRESULT EngineAdapterCreateEnrollmentAuthenticated(PWINBIO_PIPELINE pipeline, uint8_t** nonce, size_t* nonce_size);
HRESULT EngineAdapterIdentifyFeatureSetAuthenticated(PWINBIO_PIPELINE pipeline, const uint8_t* nonce, size_t nonce_size,
                                                     WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE* subfactor,
                                                     WINBIO_REJECT_DETAIL* reject_detail, uint8_t** authentication,
                                                     size_t* authentication_size);

// Deletes every record of the host database (and, through the storage
// adapter, its template on the MCU): the MCU has none, so the records name
// templates that no longer exist.
void ClearOrphanHostRecords(PWINBIO_PIPELINE pipeline);
