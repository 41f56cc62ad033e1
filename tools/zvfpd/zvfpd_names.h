// The names zvfpd is known by on D-Bus, shared by the daemon, its clients
// (zvfp, the PAM module) and their tests. The shape is the one Linux desktop
// clients expect of a reader service (a manager listing devices; per device:
// claim, enroll and verify with status signals) under this project's own
// bus name, so nothing mistakes zvfpd for another service.
#pragma once

#define ZVFPD_BUS_NAME "net.zerinfp.Daemon"
#define ZVFPD_MANAGER_PATH "/net/zerinfp/Daemon/Manager"
#define ZVFPD_MANAGER_INTERFACE "net.zerinfp.Daemon.Manager"
#define ZVFPD_DEVICE_PATH "/net/zerinfp/Daemon/Device/0"
#define ZVFPD_DEVICE_INTERFACE "net.zerinfp.Daemon.Device"
// Only on a virtual reader: places and lifts a named finger.
#define ZVFPD_VIRTUAL_INTERFACE "net.zerinfp.Daemon.VirtualReader"

// Named errors: a refusal always names one of these, and nothing changed.
#define ZVFPD_ERROR_PREFIX "net.zerinfp.Daemon.Error."
#define ZVFPD_E_PERMISSION_DENIED ZVFPD_ERROR_PREFIX "PermissionDenied"
#define ZVFPD_E_ALREADY_IN_USE ZVFPD_ERROR_PREFIX "AlreadyInUse"
#define ZVFPD_E_CLAIM_DEVICE ZVFPD_ERROR_PREFIX "ClaimDevice"
#define ZVFPD_E_NO_ACTION ZVFPD_ERROR_PREFIX "NoActionInProgress"
#define ZVFPD_E_INVALID_FINGERNAME ZVFPD_ERROR_PREFIX "InvalidFingername"
#define ZVFPD_E_NO_ENROLLED_PRINTS ZVFPD_ERROR_PREFIX "NoEnrolledPrints"
#define ZVFPD_E_ALREADY_ENROLLED ZVFPD_ERROR_PREFIX "FingerAlreadyEnrolled"
#define ZVFPD_E_NO_SUCH_USER ZVFPD_ERROR_PREFIX "NoSuchUser"
#define ZVFPD_E_INTERNAL ZVFPD_ERROR_PREFIX "Internal"

// Verify and enroll over any finger of the user.
#define ZVFPD_ANY_FINGER "any"

// The bus zvfpd and its clients use when this is set (tests, a private
// bus); the system bus otherwise.
#define ZVFPD_BUS_ADDRESS_ENV "ZVFPD_BUS_ADDRESS"
