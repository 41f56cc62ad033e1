// The storage adapter's export: the framework's storage interface table.
#pragma once
#include "zvp_winbio.h"

// Stores the table's address; "NULL pointer" and E_POINTER for a null output.
extern "C" __attribute__((visibility("default"))) HRESULT WbioQueryStorageInterface(
    WINBIO_STORAGE_INTERFACE** StorageInterface);
