// The certificates of the secure connection, made at build time by
// zv_certgen: a stand-in chain root -> intermediate CA 2 -> intermediate
// CA 1 -> one model certificate per sensor type, each with the DER size of
// the provisioned certificate it stands for. The release certificates are
// provisioned data that this project does not carry.
//
// The driver carries the two intermediate certificates and sends them as
// stored, never parsed. The model certificates belong to the MCU (the
// virtual reader answers with them); the root only to tests that verify the
// chain that reached the sensor adapter.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t ZV_CA1_CERT_SIZE = 967;   // ECDSA with SHA-256, issued by CA 2
constexpr size_t ZV_CA2_CERT_SIZE = 1114;  // ECDSA with SHA-384, issued by the root

struct zv_cert_blob {
    const uint8_t* der;
    size_t size;
};

// The driver's built-in intermediate certificates.
zv_cert_blob zv_IntermediateCa1();
zv_cert_blob zv_IntermediateCa2();

// The MCU's model certificate for sensor types 1..3 (809, 798 and 800 bytes);
// {nullptr, 0} for any other type.
zv_cert_blob zv_ModelCertificate(uint32_t sensor_type);
// The chain's root (tests).
zv_cert_blob zv_StandInRootCertificate();
